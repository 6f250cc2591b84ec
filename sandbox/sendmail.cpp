/*
 * Reads one message from a stream, completes its headers and delivers it over SMTP. runSendmail()
 * drives everything: parseArgs() fills the options, readHeaders() and addressesOf() take the
 * message apart, findSandbox() and connectTo() locate and open the server, and Client carries the
 * dialogue. Arguments and recipients are checked before a connection is made, so usage errors need
 * no running sandbox. A failed step becomes a line on the error stream and an exit status.
 */
#include "sendmail.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "mail_text.h"
#include "primitives.h"

namespace sandbox {

namespace {

constexpr int kTimeoutMs = 30000;

// An empty string means the option was not given. The name only matters when the message has no
// From field of its own.
struct Options {
  bool from_headers = false;  // -t
  bool dot_ends = true;       // without -i / -oi a line "." ends the message
  std::string from, full_name, smtp;
  std::vector<std::string> recipients;
};

// Text from a peer, safe for a terminal.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  return out;
}

// Returns the complaint about the first bad argument, or nullopt when all were accepted; o may be
// partly filled on an error.
std::optional<std::string> parseArgs(const std::vector<std::string>& args, Options& o) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option's value is either attached ("-fa@x") or the next word ("-f a@x"), which is then
    // consumed by advancing i. The reference a still names the option afterwards, so error texts
    // stay right.
    auto value = [&](std::size_t prefix) -> std::optional<std::string> {
      if (a.size() > prefix) return a.substr(prefix);
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    if (a == "--") {
      o.recipients.insert(o.recipients.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return std::nullopt;
    }
    if (a.starts_with("--smtp")) {
      auto v = a.starts_with("--smtp=") ? std::optional(a.substr(7)) : value(6);
      // A longer word such as "--smtpx" also gets this far, with "x" as its value; the test for
      // '=' turns it away.
      if (!v || (a.size() > 6 && a[6] != '=')) return "unknown option " + a;
      o.smtp = *v;
    } else if (a == "-t") {
      o.from_headers = true;
    } else if (a == "-i" || a == "-oi") {
      o.dot_ends = false;
    } else if (a.starts_with("-f") || a.starts_with("-r")) {
      auto v = value(2);
      if (!v) return "option " + a.substr(0, 2) + " needs an address";
      o.from = *v;
    } else if (a.starts_with("-F")) {
      auto v = value(2);
      if (!v) return "option -F needs a name";
      o.full_name = *v;
    } else if (a.starts_with("-B") || a.starts_with("-N") || a.starts_with("-R") || a.starts_with("-V") ||
               a.starts_with("-L")) {
      // Body type, DSN requests, log label: accepted and left to the server's defaults.
      if (!value(2)) return "option " + a.substr(0, 2) + " needs a value";
    } else if (a.starts_with("-o") || a == "-bm" || a == "-v" || a == "-U" || a == "-G") {
      // Queue and delivery-mode options mean nothing here.
    } else if (a.starts_with("-b")) {
      return "mode " + a + " is not supported (only -bm, sending one message)";
    } else if (a.starts_with("-") && a.size() > 1) {
      return "unknown option " + a;
    } else {
      o.recipients.push_back(a);
    }
  }
  return std::nullopt;
}

// Header fields unfolded, in order, and the offset of the body.
struct Header {
  std::string name, value;         // name as written
  std::size_t begin = 0, end = 0;  // the raw lines in the message
};
// Walks the lines from the top. Each entry's begin and end cover its raw lines with their
// continuations, so the caller can copy or leave out a field unchanged. body_at ends up after the
// blank line, at the first line that is no header, or at the end of the message.
std::vector<Header> readHeaders(const std::string& msg, std::size_t& body_at) {
  std::vector<Header> out;
  std::size_t pos = 0;
  body_at = msg.size();
  while (pos < msg.size()) {
    std::size_t eol = msg.find('\n', pos);
    if (eol == std::string::npos) eol = msg.size();
    std::string_view line(msg.data() + pos, eol - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      body_at = std::min(msg.size(), eol + 1);
      return out;
    }
    // A continuation line belongs to the field before it; its first blank or tab becomes one space
    // in the value.
    if ((line.front() == ' ' || line.front() == '\t') && !out.empty()) {
      out.back().value += " " + std::string(line.substr(1));
      out.back().end = std::min(msg.size(), eol + 1);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      out.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)), pos,
                     std::min(msg.size(), eol + 1)});
    } else {
      // Not a header: the body starts here, without a separating line.
      body_at = pos;
      return out;
    }
    pos = eol + 1;
  }
  return out;
}

// The addresses of an address-list header: split at commas outside quotes
// and angle brackets; group names and empty groups left out.
std::vector<std::string> addressesOf(const std::string& value) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  int angle = 0;
  // Turns the collected text into an address and starts the next one. In "Team: a@x, b@y;" the
  // first item loses "Team:" and the second its semicolon. A colon behind '<' is part of the
  // address and stays. Items without '@' are dropped, which also covers empty ones.
  auto take = [&] {
    std::string item = cur;
    if (auto colon = item.find(':'); colon != std::string::npos && item.find('<') > colon && !quoted) {
      item = item.substr(colon + 1);  // "Team: a@x" (a group)
    }
    std::erase(item, ';');
    const std::string a = bareAddress(item);
    if (a.find('@') != std::string::npos) out.push_back(a);
    cur.clear();
  };
  for (char c : value) {
    if (c == '"') quoted = !quoted;
    if (!quoted && c == '<') ++angle;
    if (!quoted && c == '>' && angle > 0) --angle;
    // A comma inside quotes or angle brackets is part of the item, as in "Doe, Jane" <j@x>.
    if (c == ',' && !quoted && angle == 0) {
      take();
    } else {
      cur.push_back(c);
    }
  }
  // No comma follows the last address, so it is taken here.
  take();
  return out;
}

// One SMTP connection. It owns the descriptor and closes it at the end of its life; buf_ keeps
// bytes received beyond the current line for the next reply.
class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // The kernel may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error return instead of a SIGPIPE that would end the process.
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The last line of a (multi-line) reply; empty when the connection ended.
  std::string reply() {
    for (;;) {
      const auto lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        if (line.ends_with('\r')) line.pop_back();
        // A dash after the code marks a line with more to follow: "250-SIZE" is skipped and "250
        // OK" is returned.
        if (line.size() >= 4 && line[3] == '-') continue;
        return line;
      }
      pollfd p{fd_, POLLIN, 0};
      // The timeout applies to each wait for data, not to the reply as a whole. Timeout, error and
      // end of connection all come back as an empty string.
      if (::poll(&p, 1, kTimeoutMs) <= 0) return "";
      char tmp[4096];
      const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  std::string command(const std::string& line) { return send(line + "\r\n") ? reply() : ""; }

 private:
  int fd_;
  std::string buf_;
};

int connectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  // A name can resolve to several addresses, for instance IPv6 and IPv4; they are tried in order
  // until one connects. -1 means none did.
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

// HOST:PORT of the running sandbox's SMTP door, or why it is unknown.
std::optional<std::string> findSandbox(const Options& o, std::string& why) {
  if (!o.smtp.empty()) return o.smtp;
  if (const char* env = std::getenv("QUILLBOX_SANDBOX_SMTP"); env && *env) return std::string(env);
  const char* url = std::getenv("QUILLBOX_URL");
  if (!url || !*url) {
    why = "no sandbox named: give --smtp HOST:PORT or set QUILLBOX_SANDBOX_SMTP (or QUILLBOX_URL)";
    return std::nullopt;
  }
  httplib::Client cli(url);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(5);
  auto res = cli.Get("/_control/smtp");
  if (!res || res->status != 200) {
    why = "the sandbox at QUILLBOX_URL does not answer";
    return std::nullopt;
  }
  // Parsing without exceptions yields a discarded value for bad JSON, which then fails the
  // is_object() test.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (!j.is_object() || !j.contains("port") || !j["port"].is_number_integer()) {
    why = "the sandbox at QUILLBOX_URL names no SMTP port";
    return std::nullopt;
  }
  return "127.0.0.1:" + std::to_string(j["port"].get<int>());
}

bool hasEightBit(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

int runSendmail(const std::vector<std::string>& args, std::istream& in, std::ostream& err) {
  const std::string me = "quillbox-sandbox sendmail: ";
  Options o;
  if (auto bad = parseArgs(args, o)) {
    err << me << *bad
        << "\nusage: quillbox-sandbox sendmail [--smtp HOST:PORT] [-t] [-i] [-f FROM] [-F NAME] [RCPT...]\n";
    return kExUsage;
  }

  // The message: to end of input, or to a line "." unless -i.
  std::string msg, line;
  // Line ends are reduced to a bare LF here, so the header code can rely on it; CRLF is put back
  // when the message is sent.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (o.dot_ends && line == ".") break;
    msg += line + "\n";
  }
  std::size_t body_at = 0;
  std::vector<Header> headers = readHeaders(msg, body_at);
  std::string from_header;
  bool has_date = false;
  std::string kept;  // the header block, Bcc left out
  std::size_t pos = 0;
  for (const auto& h : headers) {
    const std::string name = toLowerAscii(h.name);
    if (name == "from" && from_header.empty()) from_header = h.value;
    if (name == "date") has_date = true;
    // Addresses from the headers are added to those on the command line. Without -t the fields are
    // left to the message, but Bcc is still removed.
    if (o.from_headers && (name == "to" || name == "cc" || name == "bcc")) {
      for (auto& a : addressesOf(h.value)) o.recipients.push_back(std::move(a));
    }
    kept += msg.substr(pos, h.begin - pos);
    if (name != "bcc") kept += msg.substr(h.begin, h.end - h.begin);
    pos = h.end;
  }
  // The envelope sender is the -f address, else the one in From, else the user name at localhost.
  std::string envelope = o.from;
  if (envelope.empty()) envelope = bareAddress(from_header);
  if (envelope.empty()) {
    const char* user = std::getenv("USER");
    envelope = std::string(user && *user ? user : "sendmail") + "@localhost";
  }
  if (from_header.empty()) {
    kept = "From: " + (o.full_name.empty() ? envelope : "\"" + o.full_name + "\" <" + envelope + ">") + "\n" + kept;
  }
  if (!has_date) kept = "Date: " + rfc5322Date(nowSeconds()) + "\n" + kept;
  // pos is now the end of the last header. If a blank line follows, it is copied: in "To: a@b",
  // blank line, "Hi", pos is 8 and body_at 9. If the body began without one, both are 8 and a line
  // feed is inserted, without which the body would read as headers.
  const std::string message = kept + (body_at > pos ? msg.substr(pos, body_at - pos) : "\n") + msg.substr(body_at);

  std::vector<std::string> rcpts;
  std::set<std::string> seen;
  for (const auto& r : o.recipients) {
    const std::string a = bareAddress(r);
    // Duplicates are found without regard to case; the first spelling is the one sent, and the
    // order is kept.
    if (!a.empty() && seen.insert(toLowerAscii(a)).second) rcpts.push_back(a);
  }
  if (rcpts.empty()) {
    err << me << "no recipients given" << (o.from_headers ? " (none in To, Cc or Bcc either)" : "") << "\n";
    return kExUsage;
  }

  std::string why;
  auto where = findSandbox(o, why);
  if (!where) {
    err << me << why << "\n";
    return kExUnavailable;
  }
  // The last colon separates the port, since an IPv6 host contains colons itself.
  const auto colon = where->rfind(':');
  const int fd = colon == std::string::npos ? -1 : connectTo(where->substr(0, colon), where->substr(colon + 1));
  if (fd < 0) {
    err << me << "cannot reach the sandbox's SMTP door at " << printable(*where) << "\n";
    return kExUnavailable;
  }
  Client c(fd);
  // Prints the server's answer and picks the exit status: a 5xx reply gives the permanent status
  // passed in, anything else, a lost connection included, asks the caller to try again.
  auto failed = [&](const std::string& what, const std::string& reply, int permanent_status) {
    err << me << what << ": " << (reply.empty() ? "connection lost" : printable(reply)) << "\n";
    return reply.starts_with('5') ? permanent_status : kExTempFail;
  };
  std::string r = c.reply();
  if (!r.starts_with("220")) return failed("refused at connect", r, kExUnavailable);
  if (!(r = c.command("EHLO localhost")).starts_with("250")) return failed("EHLO", r, kExUnavailable);
  std::string mail = "MAIL FROM:<" + envelope + ">";
  if (hasEightBit(message)) mail += " BODY=8BITMIME";
  // Non-ASCII characters in any address call for SMTPUTF8; those in the message alone only need
  // 8BITMIME.
  bool utf8 = hasEightBit(envelope);
  for (const auto& a : rcpts) utf8 = utf8 || hasEightBit(a);
  if (utf8) mail += " SMTPUTF8";
  if (!(r = c.command(mail)).starts_with("250")) return failed("sender <" + envelope + ">", r, kExDataErr);
  int status = kExOk;
  std::size_t accepted = 0;
  for (const auto& a : rcpts) {
    r = c.command("RCPT TO:<" + a + ">");
    if (r.starts_with("250") || r.starts_with("251")) {
      ++accepted;
    } else {
      const int s = failed("<" + a + ">", r, kExNoUser);
      // A refusal for good outranks a temporary one: 451 and then 550 gives kExNoUser, and so does
      // the reverse order.
      if (status == kExOk || s == kExNoUser) status = s;
      if (r.empty()) return status;
    }
  }
  // With at least one recipient accepted the message is still sent, and the status of the refused
  // ones is returned at the end.
  if (accepted == 0) {
    c.command("QUIT");
    return status;
  }
  if (!(r = c.command("DATA")).starts_with("354")) return failed("DATA", r, kExDataErr);
  std::string wire;
  wire.reserve(message.size() + message.size() / 32 + 8);
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t eol = message.find('\n', start);
    if (eol == std::string::npos) eol = message.size();
    // A line starting with a dot gets a second one, which the server removes: ".hi" travels as
    // "..hi". Otherwise a line holding only "." would end the message early.
    if (message[start] == '.') wire.push_back('.');
    wire.append(message, start, eol - start);
    wire += "\r\n";
    start = eol + 1;
  }
  wire += ".\r\n";
  if (!c.send(wire) || !(r = c.reply()).starts_with("250")) return failed("message", r, kExDataErr);
  c.command("QUIT");
  return status;
}

}  // namespace sandbox
