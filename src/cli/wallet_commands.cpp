// The wallet sub-commands: each calls one operation of the mailbox wallet
// layer and prints its result.
#include "cli/commands.h"
#include "cli/output.h"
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

void runSetup(Runtime& rt, Args args) {
  FlagSet fs("wallet setup");
  auto f = SetupFlags::define(fs);
  parseFlags(fs, args);
  out(mw::SetupWallet(rt.client, rt.ctx, !*f.noForward));
}

void runLimits(Runtime& rt, Args args) {
  FlagSet fs("wallet limits");
  auto f = LimitsFlags::define(fs);
  parseFlags(fs, args);
  auto w = mw::OpenWallet(rt.client);
  if (!w) die(w.error());
  // A flag left at 0 leaves its limit as it is; the file is written back either way.
  if (*f.perPayment != 0) (*w)->S.Limits.PerPayment = *f.perPayment;
  if (*f.perDay != 0) (*w)->S.Limits.PerDay = *f.perDay;
  wallet::Limits limits = (*w)->S.Limits;
  out(limits, (*w)->Save());
}

void runPay(Runtime& rt, Args args) {
  if (args.size() != 1) usage();
  out(mw::PayInvoice(rt.client, rt.ctx, args[0]));
}

void runBalance(Runtime& rt, Args) { out(mw::WalletBalance(rt.client, rt.ctx)); }

void runRestore(Runtime& rt, Args) {
  auto r = mw::RestoreWallet(rt.client, rt.ctx);
  if (!r) dieWithBody(r.error());
  out(Result<RestoreOut>(RestoreOut{r->balance, r->restored}));
}

template <class F>
void defineOnly(FlagSet& fs) {
  F::define(fs);
}

void runWallet(Runtime& rt, Args args) {
  if (args.empty()) usage();
  const Command* sub = findCommand(walletCommands(), args[0]);
  if (sub == nullptr) usage();
  sub->run(rt, args.subspan(1));
}

}  // namespace

std::span<const Command> walletCommands() {
  static const Command table[] = {
      {"setup", "wallet setup", defineOnly<SetupFlags>, runSetup},
      {"balance", "", nullptr, runBalance},
      {"pay", "", nullptr, runPay},
      {"limits", "wallet limits", defineOnly<LimitsFlags>, runLimits},
      {"restore", "", nullptr, runRestore},
  };
  return table;
}

extern const Command kWalletCommand = {"wallet", "", nullptr, runWallet};

}  // namespace qb::cli
