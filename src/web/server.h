// The local web interface: the page (embedded in the binary) and a JSON API
// over a Backend, served on the loopback address.
//
// Who may talk to it is access.h's concern (a session from a one-time login
// code, sent as "Authorization: Bearer"; this server's Host; its own Origin
// on a change); the engine (http.h) checks that from the header before it
// reads a body. New mail reaches the page as an event stream fed by one
// watcher (events.h). Nothing the server answers holds the key, proofs or
// the wallet file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "web/access.h"
#include "web/backend.h"
#include "web/funding.h"
#include "web/http.h"

namespace qb::web {

struct ServerOptions {
  std::string host = "127.0.0.1";  // anything but a loopback address is refused
  int port = 0;                    // 0: the system picks
  // How long one long poll of the mail service is held, and how often an
  // idle event stream gets a comment so that proxies and the browser keep it.
  std::chrono::seconds pollHold{25};
  std::chrono::seconds keepAlive{15};
  // How long a login code may wait for its first use.
  std::chrono::milliseconds codeLife{std::chrono::minutes(3)};
  http::Limits limits{};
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
  // The address to open: the origin with a fresh login code in its fragment.
  std::string loginUrl();

 private:
  // Message HTML fetched with the message, kept for its frame: one fetch
  // and one unsealing per opened message. The ticket in the frame's address
  // stands for the session, which a frame's navigation cannot carry.
  struct FrameEntry {
    std::string html;
    std::chrono::steady_clock::time_point made;
  };

  http::Response handle(http::Request& req);
  using Handler = void (Server::*)(const http::Request&, http::Response&);

  void login(const http::Request& req, http::Response& res);
  void serveAsset(const http::Request& req, http::Response& res);
  void serveEvents(const http::Request& req, http::Response& res);
  void showMailbox(const http::Request& req, http::Response& res);
  void listMessages(const http::Request& req, http::Response& res);
  void showMessage(const http::Request& req, http::Response& res);
  void deleteMessage(const http::Request& req, http::Response& res);
  void frameMessage(const http::Request& req, http::Response& res);
  void listAliases(const http::Request& req, http::Response& res);
  void createAlias(const http::Request& req, http::Response& res);
  void sendMail(const http::Request& req, http::Response& res);
  void showInvoice(const http::Request& req, http::Response& res);
  void drawQr(const http::Request& req, http::Response& res);
  void showWallet(const http::Request& req, http::Response& res);
  void collect(const http::Request& req, http::Response& res);
  void payInvoice(const http::Request& req, http::Response& res);
  void sendToken(const http::Request& req, http::Response& res);
  void receiveToken(const http::Request& req, http::Response& res);
  void setLimits(const http::Request& req, http::Response& res);
  void startFunding(const http::Request& req, http::Response& res);
  void showFunding(const http::Request& req, http::Response& res);

  std::string keepFrame(std::string html);

  Backend& backend_;
  ServerOptions opts_;
  Context ctx_;
  Access access_;
  std::unique_ptr<Gate> gate_;
  std::unique_ptr<http::Engine> engine_;
  int port_ = -1;
  std::thread watcher_;
  Funding funding_;
  std::mutex framesMu_;
  std::map<std::string, FrameEntry> frames_;  // ticket -> entry
};

}  // namespace qb::web
