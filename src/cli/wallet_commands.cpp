// The wallet sub-commands: each calls one operation of the account and
// prints its result.
#include <cctype>
#include <charconv>
#include <iterator>
#include <optional>

#include "base/qr.h"
#include "cashu/p2pk.h"
#include "cli/handlers.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/terminal_text.h"
#include "ops/account.h"
#include "ops/duration.h"

namespace qb::cli {

namespace mw = qb::mailbox_wallet;

namespace {

// "1 sat", "21 sats".
std::string sats(std::uint64_t n) { return ops::satsText(static_cast<std::int64_t>(n)); }

// define registers the options on the command's FlagSet and returns the references as a braced
// list, so the list must follow the order of the fields. The handler then reads each parsed value
// with *. The other flag structs here work the same way.
struct SetupFlags {
  FlagRef<bool> noForward;
  static SetupFlags define(FlagSet& fs) {
    return {fs.boolFlag("no-forward", false, "do not point your mailbox addresses at this wallet")};
  }
};

// Both references have the same type, so swapping them in define would still compile and would
// exchange the two limits without notice.
struct LimitsFlags {
  FlagRef<std::uint64_t> perPayment, perDay;
  static LimitsFlags define(FlagSet& fs) { return {fs.uintFlag(ops::kPerPayment), fs.uintFlag(ops::kPerDay)}; }
};

struct SendFlags {
  FlagRef<std::string> memo;
  FlagRef<bool> v3, reclaim;
  // Repeatable in form only: an occurrence, even an empty one, is told
  // from none, so that `--lock ""` (an empty variable) is refused, never
  // taken for a bearer token, and --refund-after is refused without --lock.
  FlagRef<multi> lock;
  FlagRef<multi> refundAfter;
  static SendFlags define(FlagSet& fs) {
    return {fs.stringFlag(ops::kTokenMemo),
            fs.boolFlag("v3", false, "write the older JSON token form (cashuA) instead of cashuB"),
            fs.boolFlag("reclaim", false,
                        "take back every sent token nobody has claimed (no amount); a locked one once its refund "
                        "time has come"),
            fs.multiFlag("lock",
                         "lock the token to a recipient: an npub, npub...@domain, or a key in hex; only that key "
                         "can take it in"),
            fs.multiFlag("refund-after",
                         "with --lock: when you may take an unclaimed token back (\"7d\", \"48h\"; default 7d)")};
  }
};

struct ReceiveFlags {
  FlagRef<bool> mintSwap;
  static ReceiveFlags define(FlagSet& fs) {
    return {fs.boolFlag("mint-swap", false,
                        "a token of another mint: melt it there into an invoice of this wallet's mint (fees shown "
                        "first)")};
  }
};

struct InvoiceFlags {
  FlagRef<std::string> timeout;
  static InvoiceFlags define(FlagSet& fs) { return {fs.stringFlag(ops::kInvoiceTimeout)}; }
};

// A whole, positive number of sats, written in decimal digits only.
std::optional<std::uint64_t> parseSats(std::string_view text) {
  // For an unsigned type from_chars takes digits only: no leading space, no plus and no minus
  // sign. "21" gives 21; "21x" stops at the x, so end is not the end of the text; an empty text
  // and a number past 64 bits come back with an error code. Zero parses well and is refused by the
  // last test.
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) return std::nullopt;
  return v;
}

// An amount argument that is not a whole, positive number of sats is a usage
// error, whichever command it was given to.
int badAmount(IO& io) {
  io.err << "quillbox: the amount must be a whole number of sats, at least 1\n";
  return 2;
}

// The invoice on standard output first, alone on its line, so that it can be
// copied or piped to a payer while the command waits; the QR code for a
// phone on a terminal; then, once paid and minted, the result as JSON.
int runInvoice(Runtime& rt, const InvoiceFlags& f, Args args) {
  // Everything the user typed is checked before the account is called, so a mistyped timeout never
  // leads to an invoice.
  if (args.size() != 1) return usage(rt.io);
  auto amount = parseSats(args[0]);
  if (!amount) return badAmount(rt.io);
  auto timeout = ops::parseDuration(*f.timeout);
  if (!timeout) {
    rt.io.err << "quillbox: --timeout: not a duration (e.g. 90s, 10m, 1h)\n";
    return 2;
  }
  // Declared before the callbacks because both hold a reference to it. It stays empty until an
  // invoice has been shown with a status descriptor at hand, and until then the progress callback
  // does nothing.
  std::optional<WaitDisplay> display;
  ops::FundOptions fund;
  fund.wait.timeout = *timeout;
  fund.wait.progress = [&display](std::chrono::nanoseconds left) {
    if (display) display->polling(left);
  };
  fund.shown = [&rt, &display](const ops::PendingInvoice& inv) {
    const std::string& bolt11 = inv.bolt11();
    // A pipe gets the invoice byte for byte; only a terminal gets the escaped form.
    rt.io.out << (rt.io.outIsTerminal ? escapeForTerminal(bolt11) : bolt11) << '\n';
    // Without the flush, a program reading from a pipe might not see the invoice until the wait is
    // over.
    rt.io.out.flush();
    if (rt.io.statusFd >= 0) {
      // An invoice is bech32 text, which means the same in all upper case, and upper case fits the
      // compact alphanumeric mode of a QR code. The copy leaves the printed invoice as it was. The
      // cast to unsigned char matters because toupper is undefined for negative values.
      std::string upper = bolt11;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // When no code can be made the step is skipped: the invoice is already on standard output
      // and the wait goes on.
      if (auto qr = encodeQr(upper)) rt.io.err << renderQr(*qr);
      rt.io.err.flush();
      // Started after the QR code is flushed, so the countdown is not drawn into the middle of it.
      display.emplace(rt.io.statusFd, "payment");
    }
  };
  auto funded = rt.account->FundByInvoice(rt.ctx, *amount, fund);
  display.reset();  // the countdown goes before anything else is written
  if (!funded) return die(rt.io, funded.error());
  return out(rt.io, funded);
}

int runSetup(Runtime& rt, const SetupFlags& f, Args) {
  // The option is worded as a refusal and the account takes the opposite, hence the negation: with
  // no option given, SetupWallet receives true.
  return out(rt.io, rt.account->SetupWallet(rt.ctx, !*f.noForward));
}

int runLimits(Runtime& rt, const LimitsFlags& f, Args) {
  // A flag left at 0 leaves its limit as it is.
  ops::LimitsChange change;
  // Only limits that were given are put into the change. With --per-day style input for one limit
  // alone, the other member stays unset; with neither, SetLimits gets an empty change and its
  // result is printed, which is how the command shows the limits.
  if (*f.perPayment != 0) change.perPayment = *f.perPayment;
  if (*f.perDay != 0) change.perDay = *f.perDay;
  auto limits = rt.account->SetLimits(change);
  if (!limits) return die(rt.io, limits.error());
  return out(rt.io, limits);
}

int runPay(Runtime& rt, Args args) {
  if (args.size() != 1) return usage(rt.io);
  auto r = rt.account->PayInvoice(rt.ctx, args[0]);
  // The warning goes to standard error so that standard output holds the result alone. A failed
  // payment has no Warning to read, so r is tested first and the failure is left to out.
  if (r && !r->Warning.empty()) rt.io.err << "quillbox: warning: " << escapeForTerminal(r->Warning) << '\n';
  return out(rt.io, r);
}

int runSend(Runtime& rt, const SendFlags& f, Args rest) {
  // Taking tokens back is a separate operation that creates none, so an option meant for a new
  // token is refused here rather than ignored. The lists are tested for occurrences, so even
  // --lock "" counts as given.
  if (*f.reclaim) {
    if (!rest.empty() || !f.memo->empty() || *f.v3 || !f.lock->empty() || !f.refundAfter->empty())
      return usage(rt.io, "wallet send --reclaim takes no amount, --memo, --v3, --lock or --refund-after");
    return out(rt.io, rt.account->ReclaimSent(rt.ctx));
  }
  if (rest.size() != 1) return usage(rt.io);
  auto amount = parseSats(rest[0]);
  if (!amount) return badAmount(rt.io);
  if (f.lock->size() > 1) return usage(rt.io, "--lock is given once");
  if (f.refundAfter->size() > 1) return usage(rt.io, "--refund-after is given once");
  // front() is valid only because the list was just found not to be empty. With an unset shell
  // variable, --lock "$KEY" gives a list of one empty string: size 1, front empty, refused here.
  if (!f.lock->empty() && f.lock->front().empty())
    return usage(rt.io,
                 "--lock is empty: give the recipient (an npub, npub...@domain or a key in hex), or leave "
                 "--lock out for a token anyone can take in");
  if (!f.refundAfter->empty() && f.lock->empty()) return usage(rt.io, "--refund-after goes with --lock");
  // The default and the parsed value travel on as bare tick counts, so both must be in the unit of
  // parseDuration's result; the type no longer tells them apart.
  std::int64_t refundAfter = wallet::kDefaultRefundAfter;
  if (!f.refundAfter->empty()) {
    auto d = ops::parseDuration(f.refundAfter->front());
    if (!d) return usage(rt.io, "--refund-after must be a positive duration");
    refundAfter = d->count();
  }
  // The values are given by position: token version, lock, refund time. An empty lock string
  // stands for no lock, and the refund time is then just the default.
  mailbox_wallet::SendOptions so{*f.v3 ? cashu::TokenVersion::V3 : cashu::TokenVersion::V4,
                                 f.lock->empty() ? std::string() : f.lock->front(), refundAfter};
  auto r = rt.account->SendToken(rt.ctx, *amount, *f.memo, so);
  if (!r) return dieWithBody(rt.io, r.error());
  // The token is alone on standard output and the explanation goes to standard error, so
  // redirecting the output of the command saves only the token.
  rt.io.out << r->Token << '\n';
  // The result decides which text is shown, not the option, so the user reads what the token
  // really is.
  if (!r->LockedTo.empty()) {
    rt.io.err << qb::sprintf(
        "quillbox: a token of %s (fee %s) that only %s can take in; balance %s. If it is "
        "not taken in by %s, quillbox wallet send --reclaim takes it back.\n",
        sats(r->Amount).c_str(), sats(r->Fee).c_str(), cashu::LockKeyNpub(r->LockedTo).c_str(),
        sats(r->Balance).c_str(), Time::fromUnix(r->Locktime).format().c_str());
    return 0;
  }
  rt.io.err << qb::sprintf(
      "quillbox: a token of %s (fee %s); balance %s. Until the receiver takes it in, "
      "quillbox wallet send --reclaim takes it back.\n",
      sats(r->Amount).c_str(), sats(r->Fee).c_str(), sats(r->Balance).c_str());
  return 0;
}

int runReceive(Runtime& rt, const ReceiveFlags& f, Args args) {
  if (args.size() > 1) return usage(rt.io);
  std::string text;
  if (args.empty() || args[0] == "-") {
    // One token at most; anything longer is refused unread.
    std::istreambuf_iterator<char> it(rt.io.in), end;
    // The loop ends one character past the limit: were the limit 4, it would stop at 5. That extra
    // character is what shows the text to be too long, and endless input cannot fill memory. A
    // newline at the end of the input is kept in the text.
    for (; it != end && text.size() <= cashu::kMaxTokenText; ++it) text.push_back(*it);
  } else {
    text = args[0];
  }
  mw::ReceiveOptions opts{.mintSwap = *f.mintSwap};
  // Runs inside ReceiveToken, so it must be set before that call. The mint's address comes from
  // outside and is therefore escaped, and the flush puts the fees on screen at once.
  opts.onPlan = [&rt](const wallet::MintSwapPlan& plan) {
    rt.io.err << qb::sprintf(
        "quillbox: moving %s from the mint %s: input fee %s, Lightning fee reserve %s; %s arrive\n",
        sats(plan.Value).c_str(), escapeForTerminal(plan.ForeignMint).c_str(), sats(plan.InputFee).c_str(),
        sats(plan.FeeReserve).c_str(), sats(plan.Amount).c_str());
    rt.io.err.flush();
  };
  auto r = rt.account->ReceiveToken(rt.ctx, text, opts);
  if (r && rt.io.outIsTerminal) {
    // The sender wrote these.
    r->Mint = escapeForTerminal(r->Mint);
    // Changed in the result itself, before out prints it. Piped output keeps the original strings
    // for the program that reads them.
    r->Memo = escapeForTerminal(r->Memo);
  }
  return out(rt.io, r);
}

int runForget(Runtime& rt, Args args) {
  if (args.size() != 1) return usage(rt.io);
  return out(rt.io, rt.account->ForgetQuote(rt.ctx, args[0]));
}

int runBalance(Runtime& rt, Args) { return out(rt.io, rt.account->WalletBalance(rt.ctx)); }

int runRestore(Runtime& rt, Args) { return out(rt.io, rt.account->RestoreWallet(rt.ctx)); }

std::span<const Command> walletCommands() {
  // Static, because the returned span only points at the table and must stay valid after the
  // return. Being local to the function, it is also built on first use, in time for the
  // initializer of kWalletCommand.
  static const Command table[] = {
      {"setup", "", "create the wallet and point a Lightning address at it", handler<runSetup>()},
      {"balance", "", "collect incoming payments and show the balance", handler<runBalance>()},
      {"pay", "<bolt11>", "pay a Lightning invoice from the wallet", handler<runPay>()},
      {"send", "<amount>",
       "print an ecash token of <amount> sats (--lock: for one recipient only; --reclaim: take back unclaimed "
       "tokens)",
       handler<runSend>()},
      {"receive", "[token]",
       "take in an ecash token of the wallet's mint, also one locked to your key (from standard input without one)",
       handler<runReceive>()},
      {"limits", "", "show the spending limits, or set them", handler<runLimits>()},
      {"restore", "", "rebuild the wallet from the account key", handler<runRestore>()},
      {"invoice", "<amount>", "fund the wallet: show an invoice, wait until it is paid, mint", handler<runInvoice>()},
      {"forget", "<quote>", "stop asking about a paid quote the mint will not issue (wallet balance names it)",
       handler<runForget>()},
  };
  return table;
}

}  // namespace

// A const object at namespace scope is private to its source file by default; extern makes it
// visible to the rest of the program.
extern const Command kWalletCommand = {
    .word = "wallet", .summary = "the optional ecash wallet", .subcommands = walletCommands, .usesWallet = true};

}  // namespace qb::cli
