// The web interface's HTTP engine: one network thread that owns every
// connection (event-driven, so a slow or idle client costs a few hundred
// bytes, not a thread) and a small pool of workers for the operations,
// which block on the mail service and the mint.
//
// The order of work on a request is the point of this file: the header is
// read (within a size, a field count and a time), then `admit` decides from
// the header alone, and only an admitted request has its body read (within a
// size and a time) and reaches `handle` on a worker. An event stream is a
// response that stays open: it holds no worker, and the engine writes what
// `broadcast` hands it to every open stream.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qb::web::http {

struct Limits {
  std::size_t headerBytes = 8 * 1024;  // the request line and every field
  std::size_t headerFields = 64;
  std::size_t bodyBytes = 1024 * 1024;           // 413 beyond
  std::chrono::milliseconds headerTime{10'000};  // from the first byte awaited to the blank line
  std::chrono::milliseconds bodyTime{30'000};    // the whole body
  std::size_t connections = 1024;                // more are closed on arrival
  std::size_t streams = 64;                      // 503 beyond
  std::size_t streamBacklog = 256;               // frames a stream may fall behind before it is dropped
  std::size_t workers = 8;
  std::chrono::milliseconds streamKeepAlive{15'000};  // a comment on an idle stream
};

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query, not decoded
  Fields headers;
  std::string body;
  std::vector<std::string> matches;  // the route's captures, set by the router

  // Case-insensitive; empty when absent.
  std::string header(std::string_view name) const;
  // A query parameter, percent-decoded; empty when absent.
  std::string param(std::string_view name) const;
};

struct Response {
  int status = 200;
  Fields headers;
  std::string body;
  // The answer stays open as an event stream: `body` is its first bytes,
  // broadcast() adds the rest.
  bool stream = false;

  // Replaces any field of that name.
  void set(std::string_view name, std::string value);
  void erase(std::string_view name);
  std::string header(std::string_view name) const;
  void content(std::string body, std::string_view type);
};

class Engine {
 public:
  // On the network thread, with the header only (the body is not read yet):
  // an answer here refuses the request. It must not block.
  using Admit = std::function<std::optional<Response>(const Request&)>;
  // On a worker, with the body.
  using Handle = std::function<Response(Request&)>;

  Engine(Limits limits, Admit admit, Handle handle);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Listens on host:port (0: any free port); connections wait in the
  // kernel's queue until run().
  Status bind(const std::string& host, int port);
  int port() const;
  // Serves until stop().
  void run();
  // From any thread; ends every connection.
  void stop();
  // Hands bytes to every open stream (from any thread).
  void broadcast(std::string bytes);
  std::size_t openStreams() const;

  struct Impl;  // http.cpp's, shared with its connections

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qb::web::http
