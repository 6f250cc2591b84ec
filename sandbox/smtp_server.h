// The SMTP door of the sandbox: an application under test sends its real
// mail to 127.0.0.1, and the mail service takes it as it takes injected mail
// (one delivery step for both doors). Every recipient is checked as delivery
// checks it, so a sender meets the codes a real server gives. Limits keep a
// hostile or broken sender bounded: connections, recipients, line length,
// message size and time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "mail_service.h"
#include "options.h"
#include "server.h"

namespace sandbox {

struct SmtpConfig {
  int port = 0;          // 0: a free port
  bool auth = true;      // offer AUTH PLAIN and LOGIN (any credentials pass)
  bool starttls = true;  // offer STARTTLS, with a certificate made at start
  int max_message_bytes = 10 * 1024 * 1024;
  int max_line_bytes = 1000;  // with CRLF, as RFC 5321 sets it
  int max_recipients = 100;
  int max_connections = 20;
  int command_timeout_ms = 60000;  // one command line (or line of a message), from its first byte awaited to its end
  int data_timeout_ms = 600000;    // the whole message after 354
};

void addSmtpOptions(OptionTable& table, SmtpConfig& cfg);

// The fault stages of the SMTP door; "deliver" (kDeliverStage) is after DATA.
inline constexpr std::string_view kSmtpConnect = "SMTP connect";
inline constexpr std::string_view kSmtpMail = "SMTP MAIL";
inline constexpr std::string_view kSmtpRcpt = "SMTP RCPT";
inline constexpr std::string_view kSmtpData = "SMTP DATA";

class SmtpServer {
 public:
  SmtpServer(SmtpConfig cfg, Server& server, MailService& mail);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  // Binds 127.0.0.1 and makes the TLS certificate; false (with `error`) when
  // either fails.
  bool bind(std::string& error);
  int port() const { return port_; }
  // "smtp://127.0.0.1:PORT"
  std::string address() const;
  // GET /_control/smtp: the door's settings; POST /_control/smtp {"auth":
  // {"spf", "dkim", "aligned"}}: the verdicts mail taken over SMTP carries
  // from then on (null: back to "none").
  void registerControlRoutes();
  // Accepts connections on a thread of its own until stop().
  void start();
  // Closes the listener and every session, and waits for their threads.
  void stop();

 private:
  class Session;
  struct Tls;

  void acceptLoop();
  void serve(int fd, std::string peer);
  // The verdicts mail taken now carries (the control interface's or "none").
  json authVerdicts() const;

  SmtpConfig cfg_;
  Server& server_;
  MailService& mail_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int port_ = -1;
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::set<int> sessions_;  // open session sockets
  json auth_override_;      // null: "none"
};

}  // namespace sandbox
