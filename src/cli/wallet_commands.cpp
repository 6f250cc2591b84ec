// The wallet sub-commands: each calls one operation of the mailbox wallet
// layer and prints its result.
#include "cli/handlers.h"
#include "cli/output.h"
#include "cli/terminal_text.h"
#include "mailbox_wallet/mailbox_wallet.h"

namespace qb::cli {

namespace mw = qb::mailbox_wallet;

namespace {

struct SetupFlags {
  FlagRef<bool> noForward;
  static SetupFlags define(FlagSet& fs) {
    return {fs.boolFlag("no-forward", false, "do not point your mailbox addresses at this wallet")};
  }
};

struct LimitsFlags {
  FlagRef<std::uint64_t> perPayment, perDay;
  static LimitsFlags define(FlagSet& fs) {
    return {fs.uintFlag("per-payment", 0, "max sats per payment"), fs.uintFlag("per-day", 0, "max sats per 24 h")};
  }
};

struct RestoreOut {
  std::uint64_t Balance = 0;
  std::uint64_t Restored = 0;
  static constexpr auto json_fields() {
    return std::tuple{json::field("balance_sats", &RestoreOut::Balance),
                      json::field("restored_sats", &RestoreOut::Restored)};
  }
};

int runSetup(Runtime& rt, Args args) {
  FlagSet fs("wallet setup");
  auto f = SetupFlags::define(fs);
  if (auto end = parseFlags(rt.io, fs, args)) return *end;
  return out(rt.io, mw::SetupWallet(*rt.client, rt.config.wallet, rt.ctx, !*f.noForward));
}

int runLimits(Runtime& rt, Args args) {
  FlagSet fs("wallet limits");
  auto f = LimitsFlags::define(fs);
  if (auto end = parseFlags(rt.io, fs, args)) return *end;
  auto w = mw::OpenWallet(*rt.client, rt.config.wallet);
  if (!w) return die(rt.io, w.error());
  // A flag left at 0 leaves its limit as it is; the file is written back either way.
  wallet::Limits limits = (*w)->state().Limits;
  if (*f.perPayment != 0) limits.PerPayment = *f.perPayment;
  if (*f.perDay != 0) limits.PerDay = *f.perDay;
  return out(rt.io, limits, (*w)->SetLimits(limits));
}

int runPay(Runtime& rt, Args args) {
  if (args.size() != 1) return usage(rt.io);
  auto r = mw::PayInvoice(*rt.client, rt.config.wallet, rt.ctx, args[0]);
  if (r && !r->Warning.empty()) rt.io.err << "quillbox: warning: " << escapeForTerminal(r->Warning) << '\n';
  return out(rt.io, r);
}

int runBalance(Runtime& rt, Args) { return out(rt.io, mw::WalletBalance(*rt.client, rt.config.wallet, rt.ctx)); }

int runRestore(Runtime& rt, Args) {
  auto r = mw::RestoreWallet(*rt.client, rt.config.wallet, rt.ctx);
  if (!r) return dieWithBody(rt.io, r.error());
  return out(rt.io, Result<RestoreOut>(RestoreOut{r->balance, r->restored}));
}

template <class F>
void defineOnly(FlagSet& fs) {
  F::define(fs);
}

int runWallet(Runtime& rt, Args args) {
  if (args.empty()) return usage(rt.io);
  const Command* sub = findCommand(walletCommands(), args[0]);
  if (sub == nullptr) return usage(rt.io);
  return sub->run(rt, args.subspan(1));
}

}  // namespace

std::span<const Command> walletCommands() {
  static const Command table[] = {
      {"setup", "", "create the wallet and point a Lightning address at it", "wallet setup",
       defineOnly<SetupFlags>, runSetup},
      {"balance", "", "collect incoming payments and show the balance", "", nullptr, runBalance},
      {"pay", "<bolt11>", "pay a Lightning invoice from the wallet", "", nullptr, runPay},
      {"limits", "", "show the spending limits, or set them", "wallet limits", defineOnly<LimitsFlags>, runLimits},
      {"restore", "", "rebuild the wallet from the account key", "", nullptr, runRestore},
  };
  return table;
}

extern const Command kWalletCommand = {.word = "wallet",
                                       .summary = "the optional ecash wallet",
                                       .run = runWallet,
                                       .subcommands = walletCommands};

}  // namespace qb::cli
