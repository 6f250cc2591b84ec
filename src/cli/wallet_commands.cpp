// The wallet sub-commands.
#include "cli/commands.h"
#include "cli/output.h"

namespace qb::cli {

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

[[noreturn]] void notYet() { die(Error("the wallet is not available in this build yet")); }

void runSetup(Runtime&, Args args) {
  FlagSet fs("wallet setup");
  SetupFlags::define(fs);
  parseFlags(fs, args);
  notYet();
}

void runLimits(Runtime&, Args args) {
  FlagSet fs("wallet limits");
  LimitsFlags::define(fs);
  parseFlags(fs, args);
  notYet();
}

void runPay(Runtime&, Args args) {
  if (args.size() != 1) usage();
  notYet();
}

void runBalance(Runtime&, Args) { notYet(); }
void runRestore(Runtime&, Args) { notYet(); }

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
