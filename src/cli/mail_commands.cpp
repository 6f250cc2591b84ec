// The mail commands: each parses its flags, checks its arguments, calls one
// operation of the client and prints what comes back.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "cli/commands.h"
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

std::string readAllStdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of input, or a read error: whatever was read is the body
  }
  return out;
}

// ---- init, whoami, aliases, outbox, invoice, rm, lightning: no flags

void runInit(Runtime& rt, Args args) {
  std::string name = args.empty() ? "" : args[0];
  writeErr("mining proof of work...\n");
  // The miner runs inside the request's authorization header; the scope lends
  // it the display for exactly this call.
  std::optional<nostr::ScopedMineProgress> progress;
  if (stderrIsTerminal()) progress.emplace(std::make_shared<MiningDisplay>());
  auto r = rt.client.CreateMailbox(rt.ctx, name);
  progress.reset();
  out(r);
}

void runWhoami(Runtime& rt, Args) { out(rt.client.Mailbox(rt.ctx)); }

void runAliases(Runtime& rt, Args) {
  auto r = rt.client.Aliases(rt.ctx);
  if (!r) dieWithBody(r.error());
  out(Result<AliasesOut>(AliasesOut{std::move(*r)}));
}

void runOutbox(Runtime& rt, Args) { out(rt.client.Outbox(rt.ctx)); }

void runInvoice(Runtime& rt, Args args) {
  if (args.size() != 1) usage();
  out(rt.client.InvoiceStatus(rt.ctx, args[0]));
}

void runRm(Runtime& rt, Args args) {
  if (args.size() != 1) usage();
  OkOut result;  // built before the call, printed only on success
  out(result, rt.client.DeleteMessage(rt.ctx, args[0]));
}

void runLightning(Runtime& rt, Args args) {
  std::string address = args.empty() ? "" : args[0];
  out(rt.client.SetLightning(rt.ctx, address));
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

void runAlias(Runtime& rt, Args args) {
  FlagSet fs("alias");
  auto f = AliasFlags::define(fs);
  parseFlags(fs, args);
  out(rt.client.CreateAlias(rt.ctx, *f.ttl, *f.from, *f.label));
}

// ---- ls

struct LsFlags {
  FlagRef<std::string> after;
  static LsFlags define(FlagSet& fs) { return {fs.stringFlag("after", "", "only messages newer than this id")}; }
};

void runLs(Runtime& rt, Args args) {
  FlagSet fs("ls");
  auto f = LsFlags::define(fs);
  parseFlags(fs, args);
  auto r = rt.client.Messages(rt.ctx, *f.after, 0, 0);
  if (!r) dieWithBody(r.error());
  out(Result<MessagesOut>(MessagesOut{std::move(*r)}));
}

// ---- read

struct ReadFlags {
  FlagRef<bool> html;
  static ReadFlags define(FlagSet& fs) { return {fs.boolFlag("html", false, "include the HTML body")}; }
};

void runRead(Runtime& rt, Args args) {
  FlagSet fs("read");
  auto f = ReadFlags::define(fs);
  auto rest = parseFlags(fs, args);
  if (rest.size() != 1) usage();
  out(rt.client.Message(rt.ctx, rest[0], *f.html));
}

// ---- wait and code

struct WaitFlags {
  FlagRef<std::int64_t> timeout;
  FlagRef<std::string> after, from, to, subject;
  static WaitFlags define(FlagSet& fs) {
    return {fs.intFlag("timeout", 120, "seconds to wait"),
            fs.stringFlag("after", "", "wait for mail newer than this id (default: newest now)"),
            fs.stringFlag("from", "", "only mail whose sender or envelope sender contains this text"),
            fs.stringFlag("to", "", "only mail whose recipient contains this text"),
            fs.stringFlag("subject", "", "only mail whose subject contains this text")};
  }
};

mail::Message waitFor(Runtime& rt, const char* name, Args args, bool codesOnly) {
  FlagSet fs(name);
  auto f = WaitFlags::define(fs);
  parseFlags(fs, args);
  mail::Filter filter{*f.from, *f.to, *f.subject, codesOnly};
  std::optional<WaitDisplay> display;
  mail::WaitProgress progress;
  if (stderrIsTerminal()) {
    display.emplace();
    progress = [&display](std::chrono::nanoseconds left) { display->polling(left); };
  }
  auto r = rt.client.WaitFor(rt.ctx, *f.after, secondsToDuration(*f.timeout), filter, progress);
  display.reset();  // the countdown goes before anything else is written
  if (!r) die(r.error());  // no service body here, only the error line
  return std::move(*r);
}

void runWait(Runtime& rt, Args args) { out(Result<mail::Message>(waitFor(rt, "wait", args, false))); }

void runCode(Runtime& rt, Args args) {
  auto m = waitFor(rt, "code", args, true);
  if (!m.Codes || m.Codes->empty()) die(Error("message " + m.ID + " carries no code"));
  writeOut(escapeForTerminal(m.Codes->front()) + "\n");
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

void runSend(Runtime& rt, Args args) {
  FlagSet fs("send");
  auto f = SendFlags::define(fs);
  parseFlags(fs, args);
  std::string body = f.text->empty() ? readAllStdin() : *f.text;
  std::optional<std::vector<std::string>> to;
  if (!f.to->empty()) to = *f.to;
  auto r = rt.client.Send(rt.ctx, to, *f.subject, body, *f.name, *f.replyTo, "", *f.paymentID);
  if (r.error) dieWithBody(*r.error);
  if (!r.result || r.result->MessageID.empty()) {
    writeOut("null\n");
    return;
  }
  out(Result<mail::SendResult>(std::move(*r.result)));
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

void runStorage(Runtime& rt, Args args) {
  FlagSet fs("storage");
  auto f = StorageFlags::define(fs);
  parseFlags(fs, args);
  if (*f.days != 0) out(rt.client.BuyStorage(rt.ctx, *f.days, *f.months, *f.paymentID));
  else out(rt.client.Storage(rt.ctx));
}

template <class F>
void defineOnly(FlagSet& fs) {
  F::define(fs);
}

}  // namespace

extern const Command kWalletCommand;
extern const Command kMcpCommand;

std::span<const Command> commands() {
  static const Command table[] = {
      {"init", "", nullptr, runInit},
      {"whoami", "", nullptr, runWhoami},
      {"alias", "alias", defineOnly<AliasFlags>, runAlias},
      {"aliases", "", nullptr, runAliases},
      {"ls", "ls", defineOnly<LsFlags>, runLs},
      {"read", "read", defineOnly<ReadFlags>, runRead},
      {"wait", "wait", defineOnly<WaitFlags>, runWait},
      {"code", "code", defineOnly<WaitFlags>, runCode},
      {"send", "send", defineOnly<SendFlags>, runSend},
      {"outbox", "", nullptr, runOutbox},
      {"invoice", "", nullptr, runInvoice},
      {"storage", "storage", defineOnly<StorageFlags>, runStorage},
      {"rm", "", nullptr, runRm},
      {"lightning", "", nullptr, runLightning},
      kWalletCommand,
      kMcpCommand,
  };
  return table;
}

}  // namespace qb::cli
