/*
 * Accepts mail over SMTP on loopback, passes it to the shared MailService and records each
 * conversation in the HTTP server's request log. An accept thread gives every admitted connection
 * its own detached thread, where a Session reads lines, runs commands and builds up an envelope
 * until DATA hands the message to the MIME parser and then to the mail service, once per
 * recipient. bind() has to succeed before start(), since it makes the certificate and the
 * listening socket the threads use. The mutex guards the set of open session descriptors, through
 * which stop() wakes sessions and waits for them, and the verdict override set over the control
 * routes.
 */
#include "smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "mail_text.h"
#include "mime.h"
#include "primitives.h"

namespace sandbox {

namespace {

using Clock = std::chrono::steady_clock;

// A session's transcript and message list stop growing here; a sender that
// keeps talking is still served, the log just says it was cut.
constexpr std::size_t kMaxLoggedReplies = 1000;
constexpr std::size_t kMaxLoggedMessages = 1000;
// Bad commands in a row before the session is closed (421).
constexpr int kMaxErrors = 20;

// The setter keeps a reference to the target, so the config field must outlive the option table
// that holds the setter. Other spellings, "ON" or "1" included, leave the target as it was and set
// the error.
OptionTable::Setter onOff(bool& target) {
  return [&target](std::string_view v, std::string& error) {
    if (v == "on" || v == "off") {
      target = v == "on";
      return true;
    }
    error = "expected on or off";
    return false;
  };
}

// Changes ASCII letters only, so the result doesn't depend on the locale and UTF-8 bytes pass
// through unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// "FROM:<a@b> SIZE=10" after the verb: the path inside the angle brackets
// and the parameters after it. nullopt when the keyword or the brackets are
// missing.
struct PathArg {
  std::string path;
  std::vector<std::string> params;
};
// The keyword is compared with upper-cased input, so callers pass it in upper case with its colon.
// Spaces after the colon are skipped: "from: <a@b>" parses like "FROM:<a@b>". "<>" gives an empty
// path, which MAIL takes as the null sender and RCPT refuses through validMailbox().
std::optional<PathArg> parsePathArg(std::string_view rest, std::string_view keyword) {
  const std::string head = upper(rest.substr(0, std::min(rest.size(), keyword.size())));
  if (head != keyword) return std::nullopt;
  rest.remove_prefix(keyword.size());
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty() || rest.front() != '<') return std::nullopt;
  const auto close = rest.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  PathArg out;
  out.path = std::string(rest.substr(1, close - 1));
  // A source route ("<@relay:user@x>") names the mailbox after the colon.
  if (out.path.starts_with('@')) {
    const auto colon = out.path.find(':');
    out.path = colon == std::string::npos ? "" : out.path.substr(colon + 1);
  }
  std::string_view params = rest.substr(close + 1);
  // The remainder keeps its leading space for the next round to strip, so runs of spaces add no
  // empty parameter: " SIZE=10  BODY=7BIT" gives "SIZE=10" and then "BODY=7BIT".
  while (!params.empty()) {
    while (!params.empty() && params.front() == ' ') params.remove_prefix(1);
    const auto sp = params.find(' ');
    if (!params.empty()) out.params.emplace_back(params.substr(0, sp));
    params = sp == std::string_view::npos ? std::string_view() : params.substr(sp);
  }
  return out;
}

// A syntax check only: the last "@" needs text on both sides and the whole may have 254 bytes. The
// cast to unsigned matters, because with a signed char the bytes of a UTF-8 address would be
// negative and be refused as control characters.
bool validMailbox(std::string_view a) {
  const auto at = a.rfind('@');
  if (at == 0 || at == std::string_view::npos || at + 1 == a.size() || a.size() > 254) return false;
  for (char c : a) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == ',') return false;
  }
  return true;
}

// Reads the first three characters as digits: "250-host" gives 2*100 + 5*10 + 0 = 250. A reply of
// several lines therefore counts by its first line, and one shorter than three characters gives 0.
int replyCode(std::string_view reply) {
  return reply.size() >= 3 ? (reply[0] - '0') * 100 + (reply[1] - '0') * 10 + (reply[2] - '0') : 0;
}

// The reply an injected "status" fault gives at an SMTP stage.
std::string faultReply(const Fault& f) {
  // Without a code the fault is a temporary failure, so a bare one reads "451 4.3.0 injected
  // fault". body_given tells an empty text that was asked for from one that was not given.
  const int code = f.code.value_or(451);
  const std::string text = f.body_given ? f.body : "injected fault";
  const char* enhanced = code == 421 || code == 451 ? "4.3.0"
                         : code == 452              ? "4.3.1"
                         : code == 552              ? "5.3.4"
                         : code == 550              ? "5.7.1"
                                                    : "5.3.0";
  return std::to_string(code) + " " + enhanced + " " + text;
}

}  // namespace

// Each option is tied to a field of cfg, so cfg has to stay in place while the options are parsed.
// The two numbers are the bounds of the value; the sessions later cast these limits to unsigned
// types, so the lower bounds must not become negative.
void addSmtpOptions(OptionTable& t, SmtpConfig& cfg) {
  t.add("smtp-port", "PORT", "SMTP port on 127.0.0.1 (default 0: chosen by the system)",
        OptionTable::integer(cfg.port, 0, 65535));
  t.add("smtp-auth", "on|off", "offer AUTH PLAIN and LOGIN, any credentials accepted (default on)", onOff(cfg.auth));
  t.add("smtp-starttls", "on|off", "offer STARTTLS with a certificate made at start (default on)", onOff(cfg.starttls));
  t.add("smtp-max-size", "BYTES", "largest message taken over SMTP (default 10485760)",
        OptionTable::integer(cfg.max_message_bytes, 1024, 1 << 30));
  t.add("smtp-max-line", "BYTES", "longest line with its CRLF (default 1000)",
        OptionTable::integer(cfg.max_line_bytes, 100, 1 << 20));
  t.add("smtp-max-recipients", "N", "recipients per message (default 100)",
        OptionTable::integer(cfg.max_recipients, 1, 100000));
  t.add("smtp-max-connections", "N", "SMTP sessions at once (default 20)",
        OptionTable::integer(cfg.max_connections, 1, 10000));
  t.add("smtp-timeout-ms", "MS", "time for one command line or one line of a message (default 60000)",
        OptionTable::integer(cfg.command_timeout_ms, 10, 3600000));
  t.add("smtp-data-timeout-ms", "MS", "time for a whole message after DATA (default 600000)",
        OptionTable::integer(cfg.data_timeout_ms, 10, 3600000));
}

// The certificate STARTTLS presents: a P-256 key and a self-signed
// certificate for 127.0.0.1 and localhost, made at start and never written.
struct SmtpServer::Tls {
  // Owned here and null until make() gets as far as creating it. After a failed make() it may
  // already be set, and the destructor still frees it.
  SSL_CTX* ctx = nullptr;
  ~Tls() {
    if (ctx) SSL_CTX_free(ctx);
  }

  // Every step hangs on the one ok flag, so a failure falls through to the frees at the end, which
  // accept null. The context takes its own references to the certificate and the key, so the local
  // ones are released on success too.
  bool make(std::string& error) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
      std::uint8_t serial[16];
      randomBytes(serial, sizeof serial);
      // BN_bin2bn() reads the bytes as an unsigned number. With the top bit clear the serial fits
      // 16 octets as a positive DER integer; with it set, a leading zero octet would make it 17.
      serial[0] &= 0x7f;
      BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
      ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
      BN_free(bn);
    }
    if (ok) {
      // The field counts from zero, so 2 means X.509 version 3, which extensions such as the
      // subject alternative name need.
      X509_set_version(cert, 2);
      // The start lies one hour back, so a client whose clock is a little behind doesn't find the
      // certificate not yet valid. The end lies 7 * 86400 = 604800 seconds ahead.
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
      X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 86400);
      X509_NAME* name = X509_get_subject_name(cert);
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quillbox-sandbox"),
                                 -1, -1, 0);
      // The issuer is a copy of the subject, so the common name has to be in place before this
      // call.
      X509_set_issuer_name(cert, name);
      X509V3_CTX v3;
      X509V3_set_ctx_nodb(&v3);
      X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
      // Both entries are needed: a client that connects by address is matched against the IP
      // entry, one that uses the name against the DNS entry.
      X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      ok = san && X509_add_ext(cert, san, -1);
      X509_EXTENSION_free(san);
      // Signing comes last because the signature covers all fields set above; a change after it
      // would make the certificate invalid. X509_sign() returns the signature's length, hence the
      // comparison with 0.
      ok = ok && X509_set_pubkey(cert, key) && X509_sign(cert, key, EVP_sha256()) > 0;
    }
    if (ok) {
      ctx = SSL_CTX_new(TLS_server_method());
      ok = ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) && SSL_CTX_use_certificate(ctx, cert) == 1 &&
           SSL_CTX_use_PrivateKey(ctx, key) == 1;
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) error = "cannot make the STARTTLS certificate";
    return ok;
  }
};

// One SMTP conversation, on the thread that accepted it.
class SmtpServer::Session {
 public:
  // The descriptor is borrowed: serve() closes it once this object is gone, and SSL_set_fd()
  // doesn't take ownership of it either.
  Session(SmtpServer& owner, int fd, std::string peer) : o_(owner), cfg_(owner.cfg_), fd_(fd), peer_(std::move(peer)) {}
  ~Session() {
    if (ssl_) SSL_free(ssl_);
  }

  // The entry goes into the log before the greeting, so a session can be seen while it runs, with
  // "closed" false until the end. The fields are filled in up front so that they are present, in
  // the same order, even when the peer sends nothing.
  void run() {
    LogEntry e;
    e.time = rfc3339(nowMicros());
    e.method = "SMTP";
    e.target = o_.address();
    e.conn = peer_;
    e.route = "SMTP";
    entry_ = e;
    log_["helo"] = "";
    log_["tls"] = false;
    log_["auth"] = false;
    log_["closed"] = false;
    log_["messages"] = json::array();
    log_["replies"] = json::array();
    slot_ = o_.server_.log().begin(snapshot());
    converse();
    flush();
    log_["closed"] = true;
    o_.server_.log().finish(slot_, snapshot());
  }

 private:
  enum class Read { Line, TooLong, Timeout, Closed };

  // The session works on its own entry and JSON and hands out copies, so the recorded entry
  // changes only through the log's finish().
  LogEntry snapshot() {
    LogEntry e = entry_;
    e.smtp = log_;
    return e;
  }

  // The whole session: greeting, then one command after another.
  void converse() {
    if (!stageFault(kSmtpConnect, "(connect)")) return;
    // This only queues the greeting. It leaves when the first readLine() finds no complete line
    // and fill() flushes before waiting.
    reply("(connect)", "220 " + o_.mail_.domain() + " ESMTP quillbox-sandbox");
    int errors = 0;
    while (!closed_) {
      std::string line;
      // Command lines get at least 512 bytes even when the configured limit is lower: with 100, a
      // command may have 512 bytes while a line of a message may have 100.
      switch (readLine(line, static_cast<std::size_t>(std::max(cfg_.max_line_bytes, 512)),
                       Clock::now() + std::chrono::milliseconds(cfg_.command_timeout_ms))) {
        case Read::Closed: return;
        case Read::Timeout: return closeWith("(timeout)", "421 4.4.2 " + o_.mail_.domain() + " timeout, closing");
        case Read::TooLong: reply("(too long)", "500 5.5.2 line too long"); break;
        case Read::Line:
          if (line.find('\0') != std::string::npos) {
            reply("(NUL)", "500 5.5.2 NUL byte in command");
          } else {
            command(line);
          }
          break;
      }
      // Only an unbroken run of 5xx replies counts. A 2xx or 4xx reply sets the counter back to 0,
      // and after DATA it is the final answer that decides.
      errors = last_code_ >= 500 ? errors + 1 : 0;
      if (errors >= kMaxErrors && !closed_) closeWith("(errors)", "421 4.7.0 too many errors, closing");
      // Reached after each command. A session blocked in a read is woken by the shutdown in stop()
      // instead and then ends as Closed.
      if (o_.stopping_) return closeWith("(stop)", "421 4.3.2 shutting down");
    }
  }

  // Handlers get the full line for the transcript and the trimmed argument for parsing. AUTH gets
  // the argument alone, because its line may carry credentials that must not be logged.
  void command(const std::string& line) {
    const auto sp = line.find(' ');
    const std::string verb = upper(line.substr(0, sp));
    const std::string arg = sp == std::string::npos ? "" : trim(std::string_view(line).substr(sp + 1));
    if (verb == "EHLO" || verb == "HELO") return hello(verb, arg);
    if (verb == "MAIL") return mail(line, arg);
    if (verb == "RCPT") return rcpt(line, arg);
    if (verb == "DATA") return data(line, arg);
    if (verb == "RSET") {
      resetEnvelope();
      return reply(line, "250 2.0.0 Ok");
    }
    if (verb == "NOOP") return reply(line, "250 2.0.0 Ok");
    if (verb == "QUIT") return closeWith(line, "221 2.0.0 Bye");
    if (verb == "STARTTLS") return startTls(line, arg);
    if (verb == "AUTH") return auth(arg);
    if (verb == "VRFY") return reply(line, "252 2.5.2 cannot VRFY, send the mail and see");
    if (verb == "HELP") return reply(line, "214 2.0.0 EHLO HELO MAIL RCPT DATA RSET NOOP QUIT STARTTLS AUTH");
    reply(line, "500 5.5.2 command not recognized");
  }

  // A greeting also aborts an open transaction, as RSET does. HELO is answered with the host name
  // only; the extensions are listed for EHLO alone.
  void hello(const std::string& verb, const std::string& arg) {
    const std::string cmd = verb + " " + arg;
    if (arg.empty()) return reply(cmd, "501 5.5.4 Syntax: " + verb + " hostname");
    resetEnvelope();
    helo_ = true;
    log_["helo"] = arg;
    const std::string host = o_.mail_.domain();
    if (verb == "HELO") return reply(cmd, "250 " + host);
    std::vector<std::string> lines = {
        host + " greets " + arg, "PIPELINING", "SIZE " + std::to_string(cfg_.max_message_bytes), "8BITMIME", "SMTPUTF8",
        "ENHANCEDSTATUSCODES"};
    if (cfg_.auth) lines.push_back("AUTH PLAIN LOGIN");
    // Offered only while the connection is still in plain text, so the EHLO repeated after the
    // handshake no longer lists it.
    if (o_.tls_ && !ssl_) lines.push_back("STARTTLS");
    std::string text;
    // All lines but the last have "250-", which tells the client that more follow; the last has
    // "250 ". Its CRLF is missing here because reply() adds it.
    for (std::size_t i = 0; i < lines.size(); ++i) {
      text += "250" + std::string(i + 1 < lines.size() ? "-" : " ") + lines[i];
      if (i + 1 < lines.size()) text += "\r\n";
    }
    reply(cmd, text);
  }

  // The fault is taken before the order checks, so even a MAIL that would have been refused uses
  // it up. The envelope changes only after every parameter has passed, so a refused MAIL opens no
  // transaction.
  void mail(const std::string& line, const std::string& arg) {
    if (!stageFault(kSmtpMail, line)) return;
    if (!helo_) return reply(line, "503 5.5.1 send EHLO or HELO first");
    if (in_transaction_) return reply(line, "503 5.5.1 nested MAIL command");
    auto p = parsePathArg(arg, "FROM:");
    if (!p) return reply(line, "501 5.5.4 Syntax: MAIL FROM:<address>");
    if (!p->path.empty() && !validMailbox(p->path)) return reply(line, "501 5.1.7 bad sender address syntax");
    for (const auto& param : p->params) {
      const std::string key = upper(param.substr(0, param.find('=')));
      const std::string value = param.find('=') == std::string::npos ? "" : param.substr(param.find('=') + 1);
      if (key == "SIZE") {
        std::uint64_t n = 0;
        std::string why;
        if (!OptionTable::unsignedInteger(n)(value, why)) return reply(line, "501 5.5.4 bad SIZE parameter");
        // Refuses an announced size before any data is sent: with a limit of 10485760,
        // SIZE=10485761 gets 552 and SIZE=10485760 passes. The announcement isn't relied on, as
        // data() counts what really arrives.
        if (n > static_cast<std::uint64_t>(cfg_.max_message_bytes)) {
          return reply(line, "552 5.3.4 message size exceeds fixed maximum message size");
        }
      } else if (key == "BODY") {
        const std::string body = upper(value);
        if (body != "7BIT" && body != "8BITMIME") return reply(line, "555 5.5.4 BODY=" + value + " not supported");
      } else if (key != "SMTPUTF8" && key != "AUTH") {
        // SMTPUTF8 and AUTH are accepted without any effect; every other unknown parameter is
        // refused, so the client isn't led to think it was honoured.
        return reply(line, "555 5.5.4 parameter " + key + " not supported");
      }
    }
    in_transaction_ = true;
    mail_from_ = p->path;
    reply(line, "250 2.1.0 Ok");
  }

  void rcpt(const std::string& line, const std::string& arg) {
    if (!stageFault(kSmtpRcpt, line)) return;
    if (!in_transaction_) return reply(line, "503 5.5.1 need MAIL command");
    auto p = parsePathArg(arg, "TO:");
    if (!p) return reply(line, "501 5.5.4 Syntax: RCPT TO:<address>");
    if (!validMailbox(p->path)) return reply(line, "501 5.1.3 bad recipient address syntax");
    // Every accepted RCPT counts, the same address named again too.
    if (rcpt_count_ >= cfg_.max_recipients) {
      return reply(line, "452 4.5.3 too many recipients");
    }
    // Asking the mail service here lets a bad recipient be refused on its own, before the message
    // is sent. deliver() asks again for each recipient, so a mailbox that changes in between is
    // still handled there.
    const DeliveryResult check = o_.mail_.checkRecipient(p->path, mail_from_);
    if (check.status == 404) return reply(line, "550 5.1.1 <" + p->path + ">: no such mailbox here");
    if (check.status != 200) {
      const char* enhanced = check.error == "alias expired" ? "5.1.1" : "5.7.1";
      return reply(line, std::string("550 ") + enhanced + " <" + p->path + ">: " + check.error);
    }
    ++rcpt_count_;
    const std::string lower = toLowerAscii(p->path);
    // The list holds each address once, so "A@x" followed by "a@x" leads to one delivery while
    // rcpt_count_ stands at 2.
    if (std::find(recipients_.begin(), recipients_.end(), lower) == recipients_.end()) recipients_.push_back(lower);
    reply(line, "250 2.1.5 Ok");
  }

  void data(const std::string& line, const std::string& arg) {
    if (!stageFault(kSmtpData, line)) return;
    if (!arg.empty()) return reply(line, "501 5.5.4 Syntax: DATA");
    if (!in_transaction_) return reply(line, "503 5.5.1 need MAIL command");
    if (recipients_.empty()) return reply(line, "554 5.5.1 no valid recipients");
    reply(line, "354 End data with <CR><LF>.<CR><LF>");

    std::string body;
    std::size_t size = 0;
    // A bad message is still read to its final dot and answered there; stopping earlier would make
    // the rest of its lines run as commands. When several flags are set, the size is reported
    // first, then the long line, then the NUL.
    bool too_big = false, long_line = false, nul = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(cfg_.data_timeout_ms);
    const auto max_line = static_cast<std::size_t>(cfg_.max_line_bytes);
    const auto max_size = static_cast<std::size_t>(cfg_.max_message_bytes);
    for (;;) {
      std::string l;
      bool crlf = false;
      // Each line in the command time, the whole message in the data time:
      // a sender that stops mid-line, or drips, is cut off early either way.
      const auto line_deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(cfg_.command_timeout_ms));
      const Read r = readLine(l, max_line, line_deadline, &crlf);
      if (r == Read::Closed) return markClosed();
      if (r == Read::Timeout)
        return closeWith("(DATA)", "421 4.4.2 " + o_.mail_.domain() + " timeout in DATA, closing");
      if (r == Read::TooLong) {
        long_line = true;
        continue;
      }
      // Only CRLF "." CRLF ends a message: a bare line feed cannot smuggle
      // an end of data into it.
      if (crlf && l == ".") break;
      // Senders double a leading dot, so one is removed here: "..x" becomes ".x". It must follow
      // the end test, otherwise a line of ".." would turn into "." and end the message.
      if (l.starts_with('.')) l.erase(0, 1);
      nul = nul || l.find('\0') != std::string::npos;
      // Adds two for the line end, so "abc" counts 5. A line that ended in a bare LF counts the
      // same, since the body stores it with CRLF.
      size += l.size() + 2;
      if (size > max_size) too_big = true;
      // Once a flag is set the body stops growing, so it never holds more than max_size bytes
      // however much is sent.
      if (!too_big && !long_line && !nul) {
        body += l;
        body += "\r\n";
      }
    }
    json message = {{"mail_from", mail_from_}, {"rcpt_to", recipients_}, {"size", size}};
    std::string answer;
    if (too_big) {
      answer = "552 5.3.4 message size exceeds fixed maximum message size";
    } else if (long_line) {
      answer = "554 5.6.0 message has a line longer than " + std::to_string(cfg_.max_line_bytes) + " octets";
    } else if (nul) {
      answer = "554 5.6.0 message holds NUL bytes";
    } else {
      answer = deliver(body, message);
    }
    body.clear();
    body.shrink_to_fit();
    // An empty answer means that a fault has dropped the connection; the log then shows null as
    // the reply.
    if (!answer.empty()) {
      message["reply"] = answer;
      reply("(end of DATA)", answer);
    } else {
      message["reply"] = nullptr;  // dropped after delivery
    }
    if (log_["messages"].size() < kMaxLoggedMessages) log_["messages"].push_back(std::move(message));
    resetEnvelope();
    // The reply is still queued at this point, so by the time a client reads the 250 its message
    // is already in the log, although the session is still open.
    o_.server_.log().finish(slot_, snapshot());
  }

  // The message through the delivery step every door shares; returns the
  // reply, empty when an injected fault dropped it.
  std::string deliver(const std::string& raw, json& message) {
    std::optional<Fault> fault = o_.server_.faults().takeStage(kDeliverStage);
    bool drop_after = false;
    if (fault) {
      entry_.fault = std::string(actionName(fault->action));
      message["fault"] = entry_.fault;
      if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
      // Status and DropBefore return before anything is parsed or delivered. DropAfter and Hold go
      // on to deliver, and the remaining actions have no effect here beyond their delay.
      switch (fault->action) {
        case Fault::Action::Status: return faultReply(*fault);
        case Fault::Action::DropBefore: markClosed(); return "";
        case Fault::Action::DropAfter: drop_after = true; break;
        case Fault::Action::Hold: o_.server_.faults().hold(); break;
        default: break;
      }
    }
    const MimeMail parsed = parseMime(raw);
    json attachments = json::array();
    for (const auto& a : parsed.attachments) {
      attachments.push_back({{"name", a.name}, {"type", a.type}, {"size", a.size}, {"inline", a.inline_part}});
    }
    message["subject"] = parsed.subject;
    message["attachments"] = attachments;

    IncomingMail mail;
    // The header's From is what the mail shows as its sender; the envelope sender stands in only
    // when the header gives none.
    mail.from = parsed.from.empty() ? mail_from_ : parsed.from;
    mail.mail_from = mail_from_;
    mail.subject = parsed.subject;
    mail.text = parsed.text;
    mail.html = parsed.html;
    mail.date = parsed.date;
    mail.auth = o_.authVerdicts();
    // An "aligned" set through the control route wins. Otherwise the domains of the envelope
    // sender and the header's From must be equal, and the null sender is never aligned.
    if (!mail.auth.contains("aligned")) {
      mail.auth["aligned"] = !mail_from_.empty() && domainOf(mail_from_) == domainOf(bareAddress(mail.from));
    }
    json delivered = json::array(), refused = json::array();
    std::string first_error;
    for (const auto& to : recipients_) {
      mail.to = to;
      DeliveryResult r = o_.mail_.deliver(mail);
      if (r.status == 200) {
        delivered.push_back({{"to", to}, {"id", r.id}});
      } else {
        refused.push_back({{"to", to}, {"error", r.error}});
        if (first_error.empty()) first_error = "<" + to + ">: " + r.error;
      }
    }
    message["delivered"] = delivered;
    if (!refused.empty()) message["refused"] = refused;
    // Comes after the loop on purpose: the mail is in the mailboxes and only the reply is lost,
    // which is what a client sees that must cope with a duplicate on retry.
    if (drop_after) {
      markClosed();
      return "";
    }
    // One successful delivery is enough for a 250. With two recipients and one refusal the client
    // gets the single id, and the refusal appears only in the log.
    if (delivered.empty()) return "550 5.1.1 " + first_error;
    std::string ids;
    for (const auto& d : delivered) ids += (ids.empty() ? "" : " ") + d["id"].get<std::string>();
    return "250 2.0.0 Ok: delivered as " + ids;
  }

  void auth(const std::string& arg) {
    const auto sp = arg.find(' ');
    const std::string mech = upper(arg.substr(0, sp));
    const std::string initial = sp == std::string::npos ? "" : trim(std::string_view(arg).substr(sp + 1));
    // Credentials never reach the log: the mechanism only.
    const std::string logged = "AUTH " + mech;
    if (!cfg_.auth) return reply(logged, "503 5.5.1 authentication not enabled");
    if (!helo_) return reply(logged, "503 5.5.1 send EHLO first");
    if (authed_) return reply(logged, "503 5.5.1 already authenticated");
    if (in_transaction_) return reply(logged, "503 5.5.1 not during a mail transaction");
    // Returns false for an over-long answer as well as for a time-out or a closed peer; the
    // callers then close without a further reply.
    auto ask = [&](const std::string& prompt, std::string& answer) {
      reply(logged, "334 " + prompt);
      if (readLine(answer, 4096, Clock::now() + std::chrono::milliseconds(cfg_.command_timeout_ms)) != Read::Line) {
        return false;
      }
      return true;
    };
    auto decodes = [](const std::string& b64, std::string& out) {
      auto bytes = base64Decode(b64);
      if (!bytes) return false;
      out.assign(bytes->begin(), bytes->end());
      return true;
    };
    std::string response;
    if (mech == "PLAIN") {
      response = initial;
      if (response.empty() && !ask("", response)) return markClosed();
      std::string plain;
      if (response == "*") return reply(logged, "501 5.0.0 authentication cancelled");
      // A PLAIN response is three fields with a NUL between each, hence exactly two NULs. "="
      // stands for an empty response and is accepted without decoding.
      if (response != "=" && (!decodes(response, plain) || std::count(plain.begin(), plain.end(), '\0') != 2)) {
        return reply(logged, "501 5.5.2 malformed AUTH PLAIN response");
      }
    } else if (mech == "LOGIN") {
      // A user name sent along with the command skips the first prompt; the password is still
      // asked for.
      std::string user = initial, password, decoded;
      if (user.empty() && !ask("VXNlcm5hbWU6", user)) return markClosed();
      if (user == "*") return reply(logged, "501 5.0.0 authentication cancelled");
      if (!decodes(user, decoded)) return reply(logged, "501 5.5.2 malformed AUTH LOGIN response");
      if (!ask("UGFzc3dvcmQ6", password)) return markClosed();
      if (password == "*") return reply(logged, "501 5.0.0 authentication cancelled");
      if (!decodes(password, decoded)) return reply(logged, "501 5.5.2 malformed AUTH LOGIN response");
    } else {
      return reply(logged, "504 5.5.4 unrecognized authentication type");
    }
    // The flag only blocks a second AUTH. MAIL doesn't look at it, so mail is taken without a
    // login too.
    authed_ = true;
    log_["auth"] = mech;
    reply(logged, "235 2.7.0 Authentication successful");
  }

  void startTls(const std::string& line, const std::string& arg) {
    if (!o_.tls_ || ssl_) return reply(line, "502 5.5.1 STARTTLS not available");
    if (!arg.empty()) return reply(line, "501 5.5.4 Syntax: STARTTLS");
    reply(line, "220 2.0.0 Ready to start TLS");
    // The 220 has to leave while ssl_ is still null; flushed later, it would go through the TLS
    // layer before the handshake.
    flush();
    // Whatever the client sent after STARTTLS in plain text is not part of
    // the protected session.
    in_.clear();
    in_pos_ = 0;
    ssl_ = SSL_new(o_.tls_->ctx);
    // The handshake runs on the blocking socket, so its reads and writes are bounded by the
    // time-outs set in acceptLoop(). After a failure the stream can't return to plain SMTP, so the
    // session ends without a reply.
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) {
      log_["tls_error"] = "handshake failed";
      return markClosed();
    }
    log_["tls"] = true;
    // RFC 3207: the client starts over with EHLO.
    helo_ = false;
    authed_ = false;
    resetEnvelope();
  }

  // Applies an injected fault at an SMTP stage; false when the fault
  // answered or closed the connection.
  bool stageFault(std::string_view stage, const std::string& cmd) {
    std::optional<Fault> fault = o_.server_.faults().takeStage(stage);
    if (!fault) return true;
    entry_.fault = std::string(actionName(fault->action));
    if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    switch (fault->action) {
      case Fault::Action::Status: {
        const std::string r = faultReply(*fault);
        // 421 closes the session; a refused greeting too.
        if (replyCode(r) == 421 || stage == kSmtpConnect) {
          closeWith(cmd, r);
        } else {
          reply(cmd, r);
        }
        return false;
      }
      // At these stages nothing has run that a late drop could preserve, so both kinds of drop
      // close the connection at once. After Hold the command goes on as usual.
      case Fault::Action::DropBefore:
      case Fault::Action::DropAfter: markClosed(); return false;
      case Fault::Action::Hold: o_.server_.faults().hold(); return true;
      default: return true;
    }
  }

  void resetEnvelope() {
    in_transaction_ = false;
    mail_from_.clear();
    recipients_.clear();
    rcpt_count_ = 0;
  }

  // Only queues the text; fill() or closeWith() sends it. The logged command is cut to 200 bytes,
  // and the entry's status is the code of the latest reply.
  void reply(const std::string& cmd, const std::string& text) {
    out_ += text + "\r\n";
    last_code_ = replyCode(text);
    entry_.status = last_code_;
    json& replies = log_["replies"];
    if (replies.size() < kMaxLoggedReplies) {
      replies.push_back({{"command", cmd.substr(0, 200)}, {"reply", text}});
    } else {
      log_["replies_truncated"] = true;
    }
  }

  void closeWith(const std::string& cmd, const std::string& text) {
    reply(cmd, text);
    // The flush must come first, because markClosed() throws away whatever is still queued.
    flush();
    markClosed();
  }

  // Discarding queued replies is what makes an injected drop look like a lost connection. The
  // descriptor stays open until serve() closes it.
  void markClosed() {
    closed_ = true;
    out_.clear();
  }

  // Loops because a send may take only part of the data. An error or a send time-out ends the
  // session, and what was left is discarded.
  void flush() {
    std::size_t off = 0;
    while (off < out_.size()) {
      const ssize_t n = ssl_ ? SSL_write(ssl_, out_.data() + off, static_cast<int>(out_.size() - off))
                             : ::send(fd_, out_.data() + off, out_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      off += static_cast<std::size_t>(n);
    }
    out_.clear();
  }

  // Reads more bytes into the buffer; false on time-out (timed_out set),
  // end or error.
  bool fill(Clock::time_point deadline, bool& timed_out) {
    // Replies to pipelined commands go out together, before waiting.
    flush();
    if (closed_) return false;
    // TLS may hold bytes it has already decrypted. poll() sees only the socket and could wait for
    // data that is in fact here, so it is skipped then.
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        return false;
      }
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready == 0) {
        timed_out = true;
        return false;
      }
      if (ready < 0) return false;
    }
    // Used bytes are removed only before a new read, so pipelined lines are taken from the buffer
    // one by one without shifting it each time.
    if (in_pos_ > 0) {
      in_.erase(0, in_pos_);
      in_pos_ = 0;
    }
    char buf[16384];
    const ssize_t n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      // The socket's own time-out bounds a TLS record that never completes.
      timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // One line without its end. A line longer than `max` (with its CRLF) is
  // read to its end and thrown away: TooLong. `crlf` tells whether it ended
  // in CR LF or a bare LF.
  Read readLine(std::string& line, std::size_t max, Clock::time_point deadline, bool* crlf = nullptr) {
    bool discarding = false;
    for (;;) {
      const auto lf = in_.find('\n', in_pos_);
      if (lf != std::string::npos) {
        // For "NOOP\r\n" at the start of the buffer lf is 5 and len is 6; with the CR found, 6 - 2
        // = 4 characters remain.
        const std::size_t len = lf - in_pos_ + 1;
        const bool too_long = discarding || len > max;
        // The test against in_pos_ keeps an empty line from looking at a byte before its own
        // start.
        const bool cr = lf > in_pos_ && in_[lf - 1] == '\r';
        if (!too_long) line.assign(in_, in_pos_, len - (cr ? 2 : 1));
        in_pos_ = lf + 1;
        if (crlf) *crlf = cr;
        return too_long ? Read::TooLong : Read::Line;
      }
      // No line feed among more than max bytes means the line is too long already. The loop goes
      // on reading under the same deadline until its end, so the next call starts on a fresh line.
      if (in_.size() - in_pos_ > max) {
        // Keep memory bounded: the rest of this line is not needed.
        discarding = true;
        in_.clear();
        in_pos_ = 0;
      }
      bool timed_out = false;
      if (!fill(deadline, timed_out)) return timed_out ? Read::Timeout : Read::Closed;
    }
  }

  SmtpServer& o_;
  const SmtpConfig& cfg_;
  int fd_;
  std::string peer_;
  SSL* ssl_ = nullptr;
  // Bytes of in_ before in_pos_ are used up, those after it are unread. out_ holds replies not yet
  // sent.
  std::string in_, out_;
  std::size_t in_pos_ = 0;
  bool closed_ = false;
  bool helo_ = false, authed_ = false, in_transaction_ = false;
  int last_code_ = 0;
  std::string mail_from_;
  std::vector<std::string> recipients_;  // lower-cased, each once
  int rcpt_count_ = 0;
  LogEntry entry_;
  json log_ = json::object();
  std::shared_ptr<LogEntry> slot_;
};

SmtpServer::SmtpServer(SmtpConfig cfg, Server& server, MailService& mail)
    : cfg_(std::move(cfg)), server_(server), mail_(mail) {}

// stop() joins the accept thread and waits for the sessions first, so no thread still uses the
// listening descriptor when it is closed.
SmtpServer::~SmtpServer() {
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string SmtpServer::address() const { return "smtp://127.0.0.1:" + std::to_string(port_); }

bool SmtpServer::bind(std::string& error) {
  if (cfg_.starttls) {
    tls_ = std::make_unique<Tls>();
    if (!tls_->make(error)) return false;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    error = "cannot open a socket";
    return false;
  }
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(cfg_.port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    error = "cannot bind 127.0.0.1:" + std::to_string(cfg_.port) + " for SMTP";
    return false;
  }
  // With port 0 the system picks the port, so the real number is read back for address() and the
  // control route.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  return true;
}

// The override replaces single keys: {"spf": "pass"} leaves "dkim" at ["none"]. This takes mu_, so
// a caller must not hold it already.
json SmtpServer::authVerdicts() const {
  json auth = {{"spf", "none"}, {"dkim", json::array({"none"})}};
  std::lock_guard lock(mu_);
  if (auth_override_.is_object()) {
    for (const auto& [k, v] : auth_override_.items()) auth[k] = v;
  }
  return auth;
}

void SmtpServer::registerControlRoutes() {
  server_.route({"GET", "/_control/smtp", Access::Control}, [this](Call& c) {
    std::lock_guard lock(mu_);
    c.reply(200, {{"address", address()},
                  {"host", "127.0.0.1"},
                  {"port", port_},
                  {"auth", cfg_.auth},
                  {"starttls", cfg_.starttls},
                  {"max_message_bytes", cfg_.max_message_bytes},
                  {"max_line_bytes", cfg_.max_line_bytes},
                  {"max_recipients", cfg_.max_recipients},
                  {"max_connections", cfg_.max_connections},
                  {"sessions", sessions_.size()},
                  {"verdicts", auth_override_}});
  });
  server_.route({"POST", "/_control/smtp", Access::Control}, [this](Call& c) {
    auto body = c.jsonObjectBody();
    if (!body) return;
    auto a = body->find("auth");
    if (a == body->end() || !(a->is_object() || a->is_null())) {
      return c.error(400, "give \"auth\": {\"spf\", \"dkim\", \"aligned\"} or null");
    }
    {
      // The inner block releases the lock before the reply, where authVerdicts() takes the same
      // mutex again. A null "auth" brings the default verdicts back.
      std::lock_guard lock(mu_);
      auth_override_ = *a;
    }
    c.reply(200, {{"auth", authVerdicts()}});
  });
}

void SmtpServer::start() {
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void SmtpServer::acceptLoop() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    // Checked right after accept4() returns, since the shutdown in stop() is what wakes it. A
    // connection that arrives at that moment is closed unserved.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        // When descriptors run out the connection stays pending and accept4() would fail again at
        // once, so the pause keeps the loop from spinning.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    const std::string who = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Backstops for reads inside a TLS record and for a peer that stops
    // reading our replies.
    timeval tv{cfg_.command_timeout_ms / 1000, (cfg_.command_timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    {
      std::lock_guard lock(mu_);
      if (static_cast<int>(sessions_.size()) >= cfg_.max_connections) {
        // Sent from the accept thread, so it must not block: MSG_DONTWAIT gives the notice up
        // rather than wait for the peer.
        static constexpr char busy[] = "421 4.7.0 too many connections, try again later\r\n";
        ::send(fd, busy, sizeof busy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        continue;
      }
      // Registered before the thread starts, so the limit and stop() count the session from the
      // moment it is admitted. The thread is detached, and this entry is the only way to wait for
      // it.
      sessions_.insert(fd);
    }
    std::thread([this, fd, who] { serve(fd, who); }).detach();
  }
}

void SmtpServer::serve(int fd, std::string peer) {
  {
    // The inner scope destroys the Session, and with it the TLS state, before the descriptor is
    // shut down and closed.
    Session s(*this, fd, std::move(peer));
    s.run();
  }
  ::shutdown(fd, SHUT_RDWR);
  // Removal, close and notification happen under one lock. A listed descriptor is therefore always
  // open, so stop() can't shut down a reused number, and stop() can't return and let the server be
  // destroyed while this thread still needs its members.
  std::lock_guard lock(mu_);
  sessions_.erase(fd);
  ::close(fd);
  idle_.notify_all();
}

// The first call does the work; a later one returns at once, even if the first is still waiting. A
// session thread must not call it, as it would wait for its own entry to go.
void SmtpServer::stop() {
  if (stopping_.exchange(true)) return;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  // With the accept thread gone no new session can be added, so the loop below reaches all of
  // them.
  if (acceptor_.joinable()) acceptor_.join();
  std::unique_lock lock(mu_);
  // Shutdown wakes blocked reads and leaves the close to serve(). A session in a fault's delay
  // sleeps that out first, and the wait lasts until it is done.
  for (int fd : sessions_) ::shutdown(fd, SHUT_RDWR);
  idle_.wait(lock, [this] { return sessions_.empty(); });
}

}  // namespace sandbox
