// The mail commands: each checks its arguments, calls one operation of the
// account and prints what comes back; the dispatcher has parsed their flags.
#include <chrono>
#include <cstdint>
#include <iterator>
#include <limits>

#include "cli/handlers.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/terminal_text.h"
#include "ops/options.h"

namespace qb::cli {

namespace {

using json::field;

struct AliasesOut {
  std::optional<std::vector<mail::Alias>> Aliases;
  static constexpr auto json_fields() { return std::tuple{field("aliases", &AliasesOut::Aliases)}; }
};

struct MessagesOut {
  std::optional<std::vector<mail::Message>> Messages;
  static constexpr auto json_fields() { return std::tuple{field("messages", &MessagesOut::Messages)}; }
};

struct OkOut {
  bool OK = true;
  static constexpr auto json_fields() { return std::tuple{field("ok", &OkOut::OK)}; }
};

// Whole seconds to a duration, clamped instead of overflowing.
std::chrono::nanoseconds secondsToDuration(std::int64_t s) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (s > kMax) return std::chrono::nanoseconds::max();
  if (s < -kMax) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(s * 1'000'000'000);
}

// The whole input, unchanged; a read error ends it, and what was read is the body.
std::string readAll(std::istream& in) { return std::string(std::istreambuf_iterator<char>(in), {}); }

// ---- init, whoami, aliases, outbox, invoice, rm, lightning: no flags

// The flags decide how a new key file is written, which happens before
// this runs (openAccountKey).
int runInit(Runtime& rt, const InitFlags&, Args args) {
  std::string name = args.empty() ? "" : args[0];
  // The miner runs inside the request's authorization header; the display
  // goes down with the request.
  std::shared_ptr<nostr::MineProgress> progress;
  if (rt.io.statusFd >= 0) progress = std::make_shared<MiningDisplay>(rt.io.statusFd);
  auto r = rt.account->CreateMailbox(
      rt.ctx, name, [&rt] { rt.io.err << "mining proof of work...\n"
                                      << std::flush; }, std::move(progress));
  return out(rt.io, r);
}

int runWhoami(Runtime& rt, Args) { return out(rt.io, rt.account->Mailbox(rt.ctx)); }

int runAliases(Runtime& rt, Args) {
  auto r = rt.account->Aliases(rt.ctx);
  if (!r) return dieWithBody(rt.io, r.error());
  return out(rt.io, Result<AliasesOut>(AliasesOut{std::move(*r)}));
}

int runOutbox(Runtime& rt, Args) { return out(rt.io, rt.account->client().Outbox(rt.ctx)); }

int runInvoice(Runtime& rt, Args args) {
  if (args.size() != 1) return usage(rt.io);
  return out(rt.io, rt.account->client().InvoiceStatus(rt.ctx, args[0]));
}

int runRm(Runtime& rt, Args args) {
  if (args.size() != 1) return usage(rt.io);
  OkOut result;  // built before the call, printed only on success
  return out(rt.io, result, rt.account->DeleteMessage(rt.ctx, args[0]));
}

int runLightning(Runtime& rt, Args args) {
  std::string address = args.empty() ? "" : args[0];
  return out(rt.io, rt.account->client().SetLightning(rt.ctx, address));
}

// ---- alias

struct AliasFlags {
  FlagRef<std::int64_t> ttl;
  FlagRef<std::string> from, label;
  static AliasFlags define(FlagSet& fs) {
    return {fs.intFlag(ops::kAliasTtl), fs.stringFlag(ops::kAliasFrom), fs.stringFlag(ops::kAliasLabel)};
  }
};

int runAlias(Runtime& rt, const AliasFlags& f, Args) {
  return out(rt.io, rt.account->CreateAlias(rt.ctx, {*f.ttl, *f.from, *f.label}));
}

// ---- ls

struct LsFlags {
  FlagRef<std::string> after;
  FlagRef<std::uint64_t> limit;
  FlagRef<std::string> from, to, subject;
  static LsFlags define(FlagSet& fs) {
    return {fs.stringFlag(ops::kListAfter), fs.uintFlag(ops::kListLimit), fs.stringFlag(ops::kWaitFrom),
            fs.stringFlag(ops::kWaitTo), fs.stringFlag(ops::kWaitSubject)};
  }
};

int runLs(Runtime& rt, const LsFlags& f, Args) {
  // Beyond the largest signed count any limit means all.
  const std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto limit = static_cast<std::int64_t>(std::min(*f.limit, kMax));
  ops::WaitRequest filters;
  filters.from = *f.from;
  filters.to = *f.to;
  filters.subject = *f.subject;
  auto r = rt.account->Messages(rt.ctx, *f.after, limit, filters);
  if (!r) return dieWithBody(rt.io, r.error());
  return out(rt.io, Result<MessagesOut>(MessagesOut{std::move(*r)}));
}

// ---- read

struct ReadFlags {
  FlagRef<bool> html;
  static ReadFlags define(FlagSet& fs) { return {fs.boolFlag(ops::kReadHtml)}; }
};

int runRead(Runtime& rt, const ReadFlags& f, Args args) {
  if (args.size() != 1) return usage(rt.io);
  return out(rt.io, rt.account->Message(rt.ctx, args[0], *f.html));
}

// ---- wait, code and link

struct WaitFlags {
  FlagRef<std::int64_t> timeout;
  FlagRef<std::string> after, from, to, subject;
  static WaitFlags define(FlagSet& fs) {
    return {fs.secondsFlag(ops::kWaitTimeout), fs.stringFlag(ops::kWaitAfter), fs.stringFlag(ops::kWaitFrom),
            fs.stringFlag(ops::kWaitTo), fs.stringFlag(ops::kWaitSubject)};
  }
};

// code's flags: the wait's and the form of the code.
struct CodeFlags : WaitFlags {
  FlagRef<std::string> pattern;
  static CodeFlags define(FlagSet& fs) { return {WaitFlags::define(fs), fs.stringFlag(ops::kCodePattern)}; }
};

// link's flags: the wait's and which link.
struct LinkFlags : WaitFlags {
  FlagRef<std::string> match;
  static LinkFlags define(FlagSet& fs) { return {WaitFlags::define(fs), fs.stringFlag(ops::kLinkMatch)}; }
};

ops::WaitRequest waitRequest(const WaitFlags& f) {
  return {*f.after, secondsToDuration(*f.timeout), *f.from, *f.to, *f.subject};
}

// Runs wait(request, progress) with the countdown on a terminal and ends
// the run: the error line alone when it fails (no service body for these),
// else what show prints.
template <class Wait, class Show>
int waitAndShow(Runtime& rt, ops::WaitRequest req, Wait wait, Show show) {
  std::optional<WaitDisplay> display;
  mail::WaitProgress progress;
  if (rt.io.statusFd >= 0) {
    display.emplace(rt.io.statusFd);
    progress = [&display](std::chrono::nanoseconds left) { display->polling(left); };
  }
  auto r = wait(req, progress);
  display.reset();  // the countdown goes before anything else is written
  if (!r) return die(rt.io, r.error());
  return show(*r);
}

int runWait(Runtime& rt, const WaitFlags& f, Args) {
  return waitAndShow(
      rt, waitRequest(f), [&](auto& req, auto& p) { return rt.account->WaitForMessage(rt.ctx, req, p); },
      [&](const mail::Message& m) { return out(rt.io, Result<mail::Message>(m)); });
}

// code and link print one line of text chosen by the sender, escaped so it
// cannot act on the terminal.
int printLine(IO& io, const std::string& line) {
  io.out << escapeForTerminal(line) << '\n';
  return 0;
}

int runCode(Runtime& rt, const CodeFlags& f, Args) {
  ops::WaitRequest req = waitRequest(f);
  req.codePattern = *f.pattern;
  return waitAndShow(
      rt, std::move(req), [&](auto& req, auto& p) { return rt.account->WaitForCode(rt.ctx, req, p); },
      [&](const ops::CodeFound& c) { return printLine(rt.io, c.Code); });
}

int runLink(Runtime& rt, const LinkFlags& f, Args) {
  ops::WaitRequest req = waitRequest(f);
  req.linkMatch = *f.match;
  return waitAndShow(
      rt, std::move(req), [&](auto& req, auto& p) { return rt.account->WaitForLink(rt.ctx, req, p); },
      [&](const ops::LinkFound& l) { return printLine(rt.io, l.Link); });
}

// ---- send

struct SendFlags {
  FlagRef<multi> to;
  FlagRef<std::string> subject, text, name, replyTo, paymentID;
  FlagRef<bool> pay;
  static SendFlags define(FlagSet& fs) {
    return {fs.multiFlag(ops::kSendTo),    fs.stringFlag(ops::kSendSubject), fs.stringFlag(ops::kSendText),
            fs.stringFlag(ops::kSendName), fs.stringFlag(ops::kSendReplyTo), fs.stringFlag(ops::kPaymentId),
            fs.boolFlag(ops::kSendPay)};
  }
};

int runSend(Runtime& rt, const SendFlags& f, Args) {
  // Someone who forgot --text would otherwise face a command that seems to hang.
  if (f.text->empty() && rt.io.inIsTerminal && rt.io.errIsTerminal())
    rt.io.err << "quillbox: reading the message body; end it with Ctrl-D\n" << std::flush;
  std::string body = f.text->empty() ? readAll(rt.io.in) : *f.text;
  std::optional<std::vector<std::string>> to;
  if (!f.to->empty()) to = *f.to;
  const ops::SendRequest req{to, *f.subject, body, *f.name, *f.replyTo, *f.paymentID};
  if (!*f.pay) {
    auto r = rt.account->Send(rt.ctx, req);
    if (!r) return dieWithBody(rt.io, r.error());
    return out(rt.io, r);
  }
  if (!f.paymentID->empty()) return usage(rt.io, "send takes --pay or --payment-id, not both");
  auto r = rt.account->SendPaying(rt.ctx, req);
  if (!r) return dieWithBody(rt.io, r.error());
  if (r->payment && rt.io.errIsTerminal())
    rt.io.err << "quillbox: paid " << ops::satsText(static_cast<std::int64_t>(r->payment->Amount)) << " (fee "
              << ops::satsText(static_cast<std::int64_t>(r->payment->Fee)) << ") from the wallet, payment id "
              << escapeForTerminal(r->paymentID) << "\n";
  return out(rt.io, Result<std::optional<mail::SendResult>>(std::move(r->sent)));
}

// ---- storage

struct StorageFlags {
  FlagRef<std::int64_t> days, months;
  FlagRef<std::string> paymentID;
  static StorageFlags define(FlagSet& fs) {
    return {fs.intFlag("days", 0, "buy this retention tier in days (omit to show the current plan)"),
            fs.intFlag("months", 1, "how many 30-day periods to buy"), fs.stringFlag(ops::kPaymentId)};
  }
};

int runStorage(Runtime& rt, const StorageFlags& f, Args) {
  const mail::Client& client = rt.account->client();
  if (*f.days != 0) return out(rt.io, client.BuyStorage(rt.ctx, *f.days, *f.months, *f.paymentID));
  return out(rt.io, client.Storage(rt.ctx));
}

}  // namespace

std::span<const Command> mailCommands() {
  static const Command table[] = {
      {"init", "[name]", "create the mailbox (and a key file when there is none)", handler<runInit>()},
      {"whoami", "", "show the mailbox", handler<runWhoami>()},
      {"alias", "", "create a short-lived address", handler<runAlias>()},
      {"aliases", "", "list the aliases", handler<runAliases>()},
      {"ls", "", "list messages, newest first", handler<runLs>()},
      {"read", "<id>", "show one message", handler<runRead>()},
      {"wait", "", "wait for the next new message and show it", handler<runWait>()},
      {"code", "", "wait for the next message with a one-time code and print the code", handler<runCode>()},
      {"link", "", "wait for the next message with a link and print its action link (else its first)",
       handler<runLink>()},
      {"send", "", "send mail (the body from standard input unless --text is given)", handler<runSend>()},
      {"outbox", "", "show mail still queued and recent bounces", handler<runOutbox>()},
      {"invoice", "<id>", "show the state of an invoice from a 402 answer", handler<runInvoice>()},
      {"storage", "[--days 30 --months 1]", "show the storage plan, or buy a retention tier", handler<runStorage>()},
      {"rm", "<id>", "delete a message", handler<runRm>()},
      {"lightning", "[addr]", "forward Lightning payments to this address (none: stop forwarding)",
       handler<runLightning>()},
  };
  return table;
}

}  // namespace qb::cli
