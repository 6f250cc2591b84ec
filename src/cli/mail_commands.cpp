// The mail commands: each parses its flags, checks its arguments, calls one
// operation of the client and prints what comes back.
#include <chrono>
#include <iterator>
#include <cstdint>
#include <limits>
#include <variant>

#include "cli/handlers.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/terminal_text.h"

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

int runInit(Runtime& rt, Args args) {
  std::string name = args.empty() ? "" : args[0];
  rt.io.err << "mining proof of work...\n" << std::flush;
  // The miner runs inside the request's authorization header; the display
  // goes down with the request.
  std::shared_ptr<nostr::MineProgress> progress;
  if (rt.io.statusFd >= 0) progress = std::make_shared<MiningDisplay>(rt.io.statusFd);
  auto r = rt.client->CreateMailbox(rt.ctx, name, std::move(progress));
  return out(rt.io, r);
}

int runWhoami(Runtime& rt, Args) { return out(rt.io, rt.client->Mailbox(rt.ctx)); }

int runAliases(Runtime& rt, Args) {
  auto r = rt.client->Aliases(rt.ctx);
  if (!r) return dieWithBody(rt.io, r.error());
  return out(rt.io, Result<AliasesOut>(AliasesOut{std::move(*r)}));
}

int runOutbox(Runtime& rt, Args) { return out(rt.io, rt.client->Outbox(rt.ctx)); }

int runInvoice(Runtime& rt, Args args) {
  if (args.size() != 1) return usage(rt.io);
  return out(rt.io, rt.client->InvoiceStatus(rt.ctx, args[0]));
}

int runRm(Runtime& rt, Args args) {
  if (args.size() != 1) return usage(rt.io);
  OkOut result;  // built before the call, printed only on success
  return out(rt.io, result, rt.client->DeleteMessage(rt.ctx, args[0]));
}

int runLightning(Runtime& rt, Args args) {
  std::string address = args.empty() ? "" : args[0];
  return out(rt.io, rt.client->SetLightning(rt.ctx, address));
}

// ---- alias

struct AliasFlags {
  FlagRef<std::int64_t> ttl;
  FlagRef<std::string> from, label;
  static AliasFlags define(FlagSet& fs) {
    return {fs.intFlag("ttl", 24, "hours until the address stops accepting mail"),
            fs.stringFlag("from", "", "only accept mail from this sender domain (comma-separated)"),
            fs.stringFlag("label", "", "note to self")};
  }
};

int runAlias(Runtime& rt, Args args) {
  FlagSet fs("alias");
  auto f = AliasFlags::define(fs);
  if (auto end = parseFlags(rt.io, fs, args)) return *end;
  return out(rt.io, rt.client->CreateAlias(rt.ctx, *f.ttl, *f.from, *f.label));
}

// ---- ls

struct LsFlags {
  FlagRef<std::string> after;
  FlagRef<std::uint64_t> limit;
  static LsFlags define(FlagSet& fs) {
    return {fs.stringFlag("after", "", "only messages newer than this id"),
            fs.uintFlag("limit", 0, "at most this many messages, the newest (0: all)")};
  }
};

int runLs(Runtime& rt, Args args) {
  FlagSet fs("ls");
  auto f = LsFlags::define(fs);
  if (auto end = parseFlags(rt.io, fs, args)) return *end;
  // Beyond the largest signed count any limit means all.
  const std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto limit = static_cast<std::int64_t>(std::min(*f.limit, kMax));
  auto r = rt.client->Messages(rt.ctx, *f.after, limit, 0);
  if (!r) return dieWithBody(rt.io, r.error());
  return out(rt.io, Result<MessagesOut>(MessagesOut{std::move(*r)}));
}

// ---- read

struct ReadFlags {
  FlagRef<bool> html;
  static ReadFlags define(FlagSet& fs) { return {fs.boolFlag("html", false, "include the HTML body")}; }
};

int runRead(Runtime& rt, Args args) {
  FlagSet fs("read");
  auto f = ReadFlags::define(fs);
  if (auto end = parseFlags(rt.io, fs, args)) return *end;
  if (fs.args().size() != 1) return usage(rt.io);
  return out(rt.io, rt.client->Message(rt.ctx, fs.args()[0], *f.html));
}

// ---- wait, code and link

struct WaitFlags {
  FlagRef<std::int64_t> timeout;
  FlagRef<std::string> after, from, to, subject;
  static WaitFlags define(FlagSet& fs) {
    return {fs.secondsFlag("timeout", 120, "seconds to wait"),
            fs.stringFlag("after", "", "wait for mail newer than this id (default: newest now)"),
            fs.stringFlag("from", "", "only mail whose sender or envelope sender contains this text"),
            fs.stringFlag("to", "", "only mail whose recipient contains this text"),
            fs.stringFlag("subject", "", "only mail whose subject contains this text")};
  }
};

enum class Carrying { Anything, Codes, Links };

// The next matching message, or the status the run ends with.
std::variant<mail::Message, int> waitFor(Runtime& rt, const char* name, Args args, Carrying carrying) {
  FlagSet fs(name);
  auto f = WaitFlags::define(fs);
  if (auto end = parseFlags(rt.io, fs, args)) return *end;
  mail::Filter filter{*f.from, *f.to, *f.subject, carrying == Carrying::Codes};
  filter.LinksOnly = carrying == Carrying::Links;
  std::optional<WaitDisplay> display;
  mail::WaitProgress progress;
  if (rt.io.statusFd >= 0) {
    display.emplace(rt.io.statusFd);
    progress = [&display](std::chrono::nanoseconds left) { display->polling(left); };
  }
  auto r = rt.client->WaitFor(rt.ctx, *f.after, secondsToDuration(*f.timeout), filter, progress);
  display.reset();  // the countdown goes before anything else is written
  if (!r) return die(rt.io, r.error());  // no service body here, only the error line
  return std::move(*r);
}

int runWait(Runtime& rt, Args args) {
  auto m = waitFor(rt, "wait", args, Carrying::Anything);
  if (auto* status = std::get_if<int>(&m)) return *status;
  return out(rt.io, Result<mail::Message>(std::move(std::get<mail::Message>(m))));
}

// code and link print one line of text chosen by the sender, escaped so it
// cannot act on the terminal.
int runCode(Runtime& rt, Args args) {
  auto m = waitFor(rt, "code", args, Carrying::Codes);
  if (auto* status = std::get_if<int>(&m)) return *status;
  const auto& msg = std::get<mail::Message>(m);
  if (!msg.Codes || msg.Codes->empty()) return die(rt.io, Error("message " + msg.ID + " carries no code"));
  rt.io.out << escapeForTerminal(msg.Codes->front()) << '\n';
  return 0;
}

int runLink(Runtime& rt, Args args) {
  auto m = waitFor(rt, "link", args, Carrying::Links);
  if (auto* status = std::get_if<int>(&m)) return *status;
  const auto& msg = std::get<mail::Message>(m);
  if (!msg.Links || msg.Links->empty()) return die(rt.io, Error("message " + msg.ID + " carries no link"));
  rt.io.out << escapeForTerminal(msg.Links->front().URL) << '\n';
  return 0;
}

// ---- send

struct SendFlags {
  FlagRef<multi> to;
  FlagRef<std::string> subject, text, name, replyTo, paymentID;
  static SendFlags define(FlagSet& fs) {
    return {fs.multiFlag("to", "recipient (repeatable)"),
            fs.stringFlag("subject", "", "subject"),
            fs.stringFlag("text", "", "body (default: read stdin)"),
            fs.stringFlag("name", "", "display name"),
            fs.stringFlag("reply-to", "", "Reply-To address"),
            fs.stringFlag("payment-id", "", "invoice id from the 402 response, after paying")};
  }
};

int runSend(Runtime& rt, Args args) {
  FlagSet fs("send");
  auto f = SendFlags::define(fs);
  if (auto end = parseFlags(rt.io, fs, args)) return *end;
  // Someone who forgot --text would otherwise face a command that seems to hang.
  if (f.text->empty() && rt.io.inIsTerminal && rt.io.errIsTerminal())
    rt.io.err << "quillbox: reading the message body; end it with Ctrl-D\n" << std::flush;
  std::string body = f.text->empty() ? readAll(rt.io.in) : *f.text;
  std::optional<std::vector<std::string>> to;
  if (!f.to->empty()) to = *f.to;
  auto r = rt.client->Send(rt.ctx, to, *f.subject, body, *f.name, *f.replyTo, "", *f.paymentID);
  if (r.error) return dieWithBody(rt.io, *r.error);
  if (!r.result || r.result->MessageID.empty()) {
    rt.io.out << "null\n";
    return 0;
  }
  return out(rt.io, Result<mail::SendResult>(std::move(*r.result)));
}

// ---- storage

struct StorageFlags {
  FlagRef<std::int64_t> days, months;
  FlagRef<std::string> paymentID;
  static StorageFlags define(FlagSet& fs) {
    return {fs.intFlag("days", 0, "buy this retention tier in days (omit to show the current plan)"),
            fs.intFlag("months", 1, "how many 30-day periods to buy"),
            fs.stringFlag("payment-id", "", "invoice id from the 402 response, after paying")};
  }
};

int runStorage(Runtime& rt, Args args) {
  FlagSet fs("storage");
  auto f = StorageFlags::define(fs);
  if (auto end = parseFlags(rt.io, fs, args)) return *end;
  if (*f.days != 0) return out(rt.io, rt.client->BuyStorage(rt.ctx, *f.days, *f.months, *f.paymentID));
  return out(rt.io, rt.client->Storage(rt.ctx));
}

template <class F>
void defineOnly(FlagSet& fs) {
  F::define(fs);
}

}  // namespace

std::span<const Command> mailCommands() {
  static const Command table[] = {
      {"init", "[name]", "create the mailbox (and a key file when there is none)", "", nullptr, runInit},
      {"whoami", "", "show the mailbox", "", nullptr, runWhoami},
      {"alias", "", "create a short-lived address", "alias", defineOnly<AliasFlags>, runAlias},
      {"aliases", "", "list the aliases", "", nullptr, runAliases},
      {"ls", "", "list messages, newest first", "ls", defineOnly<LsFlags>, runLs},
      {"read", "<id>", "show one message", "read", defineOnly<ReadFlags>, runRead},
      {"wait", "", "wait for the next new message and show it", "wait", defineOnly<WaitFlags>, runWait},
      {"code", "", "wait for the next message with a one-time code and print the code", "code",
       defineOnly<WaitFlags>, runCode},
      {"link", "", "wait for the next message with a link and print its first link", "link",
       defineOnly<WaitFlags>, runLink},
      {"send", "", "send mail (the body from standard input unless --text is given)", "send",
       defineOnly<SendFlags>, runSend},
      {"outbox", "", "show mail still queued and recent bounces", "", nullptr, runOutbox},
      {"invoice", "<id>", "show the state of an invoice from a 402 answer", "", nullptr, runInvoice},
      {"storage", "[--days 30 --months 1]", "show the storage plan, or buy a retention tier", "storage",
       defineOnly<StorageFlags>, runStorage},
      {"rm", "<id>", "delete a message", "", nullptr, runRm},
      {"lightning", "<addr>", "forward Lightning payments to this address", "", nullptr, runLightning},
  };
  return table;
}

}  // namespace qb::cli
