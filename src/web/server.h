// The local web interface: an HTTP server on the loopback address that
// serves the page (embedded in the binary) and a JSON API over a Backend.
//
// Who may talk to it: only a client that has the access token (from the
// printed URL, kept as an HttpOnly SameSite=Strict cookie, or sent as
// "Authorization: Bearer"), names this server in its Host header (a page of
// another site that rebinds a name to 127.0.0.1 does not) and, when it
// changes something, sends this server's own Origin. Nothing the server
// answers holds the key, proofs or the wallet file.
//
// New mail reaches the page as Server-Sent Events: one watcher thread holds
// the mail service's long poll and hands what arrives to every open stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "web/backend.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace qb::web {

struct ServerOptions {
  std::string host = "127.0.0.1";  // anything but a loopback address is refused
  int port = 0;                    // 0: the system picks
  std::string token;               // empty: a fresh random one
  // How long one long poll of the mail service is held, and how often an
  // idle event stream gets a comment so that proxies and the browser keep it.
  std::chrono::seconds pollHold{25};
  std::chrono::seconds keepAlive{15};
};

// One Server-Sent Events frame: every line of data on its own "data:" line
// (a newline inside data must not end the event early).
std::string sseFrame(std::string_view event, std::string_view data);

// The events published so far (the last few hundred), numbered; a stream
// waits for those after the last one it sent.
class EventHub {
 public:
  void publish(std::string frame);
  // The frames after `last` (advanced past them); waits up to `wait` for the
  // first. Empty after stop() or when the time passed.
  std::vector<std::string> after(std::uint64_t& last, std::chrono::milliseconds wait);
  std::uint64_t newest() const;
  void stop();
  bool stopped() const;

 private:
  static constexpr std::size_t kKept = 256;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  std::uint64_t next_ = 1;  // the number the next frame gets
  bool stopped_ = false;
};

class Server {
 public:
  Server(Backend& backend, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host:port; refuses a host that is not 127.0.0.1 before any socket
  // is made.
  Status bind();
  // Serves until stop(), with the mail watcher running. Needs bind() first.
  Status run();
  // From any thread: ends the streams, the watcher and the funding waits.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string origin() const;
  // The URL to open: the origin with "/?token=...".
  std::string url() const;

 private:
  struct FundTask {
    std::string state = "waiting";  // "waiting", "paid" or "failed"
    std::string error;
    std::uint64_t amount = 0;
  };

  // A route's handler; routes() registers them from one table.
  using Handler = void (Server::*)(const httplib::Request&, httplib::Response&);
  void routes();
  // Refuses what must not reach a route (wrong host, no token, a foreign
  // origin on a change); sets the headers every answer carries.
  bool admit(const httplib::Request& req, httplib::Response& res);
  void watch();
  void serveEvents(const httplib::Request& req, httplib::Response& res);

  // The page's own files.
  void serveAsset(const httplib::Request& req, httplib::Response& res);
  // Inbox.
  void showMailbox(const httplib::Request& req, httplib::Response& res);
  void listMessages(const httplib::Request& req, httplib::Response& res);
  // One message.
  void showMessage(const httplib::Request& req, httplib::Response& res);
  void deleteMessage(const httplib::Request& req, httplib::Response& res);
  void frameMessage(const httplib::Request& req, httplib::Response& res);
  // Addresses.
  void listAliases(const httplib::Request& req, httplib::Response& res);
  void createAlias(const httplib::Request& req, httplib::Response& res);
  // Sending, and the invoices a send can ask to be paid.
  void sendMail(const httplib::Request& req, httplib::Response& res);
  void showInvoice(const httplib::Request& req, httplib::Response& res);
  void drawQr(const httplib::Request& req, httplib::Response& res);
  // Wallet.
  void showWallet(const httplib::Request& req, httplib::Response& res);
  void payInvoice(const httplib::Request& req, httplib::Response& res);
  void sendToken(const httplib::Request& req, httplib::Response& res);
  void receiveToken(const httplib::Request& req, httplib::Response& res);
  void setLimits(const httplib::Request& req, httplib::Response& res);
  void startFunding(const httplib::Request& req, httplib::Response& res);
  void showFunding(const httplib::Request& req, httplib::Response& res);

  Backend& backend_;
  ServerOptions opts_;
  std::unique_ptr<httplib::Server> http_;
  int port_ = -1;
  Context ctx_;
  EventHub hub_;
  std::thread watcher_;
  std::mutex fundMu_;
  std::map<std::string, FundTask> funds_;
  std::vector<std::thread> fundThreads_;
};

}  // namespace qb::web
