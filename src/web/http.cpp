// Beast's string_view is the standard one here.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include "web/http.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <deque>
#include <limits>
#include <list>
#include <mutex>

#include "base/encoding.h"

namespace qb::web::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Header names match whatever their case. The casts matter: tolower() is undefined for a negative
// char.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes as form data does: '+' is a space and "%41" gives 4 * 16 + 1 = 65, an 'A'. A '%' without
// two hex digits after it stays as it is, so "100%" and "%zz" come out unchanged.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string_view reason(int status) { return bhttp::obsolete_reason(static_cast<bhttp::status>(status)); }

// An answer the engine gives itself (limits), closing the connection.
Response plain(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.content(std::string(text), "text/plain; charset=utf-8");
  return r;
}

}  // namespace

// The first field of that name wins. An absent field and an empty one both give "".
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return "";
}

// Splits the raw query first and decodes each part afterwards, so an encoded '&' or '=' cannot
// split a value: "/x?a=1%262&b" gives "1&2" for a and "" for b. The first match wins, and a
// missing name also gives "".
std::string Request::param(std::string_view name) const {
  const auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string_view rest = std::string_view(target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const auto eq = part.find('=');
    if (percentDecode(part.substr(0, eq)) == name)
      return eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1));
  }
  return "";
}

// Removes fields of the same name in any case first, so setting twice leaves one field, with the
// later value.
void Response::set(std::string_view name, std::string value) {
  erase(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::erase(std::string_view name) {
  std::erase_if(headers, [&](const auto& f) { return sameName(f.first, name); });
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return "";
}

void Response::content(std::string text, std::string_view type) {
  body = std::move(text);
  set("Content-Type", std::string(type));
}

// ---------------------------------------------------------------- engine

class Connection;

// The state shared by the engine, its connections and its queued work, each holding it by
// shared_ptr. One thread runs io and does all socket work; workers run handle() and post the
// answers back to io.
struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
  Limits limits;
  Admit admit;
  Handle handle;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::thread_pool workers;
  int port = -1;
  // Atomic because a connection's last reference may be dropped on a worker thread, and
  // openStreams() reads its counter from the caller's thread.
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> streamCount{0};
  // Touched on the network thread only.
  std::list<std::weak_ptr<Connection>> streams;
  // Weak, so being listed here does not keep a connection alive; closeAll() reaches the open ones
  // through it.
  std::list<std::weak_ptr<Connection>> all;
  bool stopping = false;

  Impl(Limits l, Admit a, Handle h)
      : limits(l), admit(std::move(a)), handle(std::move(h)), workers(std::max<std::size_t>(1, l.workers)) {}

  void accept();
  void closeAll();
};

// One client's connection, kept alive by the handlers of its pending operations, which hold
// shared_from_this(). A request goes from readHeader() through onHeader() and dispatch() to
// write(), which then reads the next request, lingers and closes, or turns the connection into a
// stream for good.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Engine::Impl> engine, tcp::socket socket)
      : e_(std::move(engine)), stream_(std::move(socket)), ping_(e_->io) {
    ++e_->connections;
  }
  ~Connection() {
    --e_->connections;
    if (streaming_) --e_->streamCount;
  }

  void start() { readHeader(); }

  // Errors are ignored, since the client may have gone already. Cancelling the timer and closing
  // the socket end the pending operations, whose handlers then let go of the connection.
  void close() {
    beast::error_code ec;
    ping_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  // A stream's next bytes (network thread).
  void push(std::shared_ptr<const std::string> bytes) {
    if (!streaming_ || closed_) return;
    // The entry being written counts too: with a limit of 3, a push that finds three entries ends
    // the stream.
    if (backlog_.size() >= e_->limits.streamBacklog) return finish();  // a reader that stopped reading
    backlog_.push_back(std::move(bytes));
    // An entry stays at the front until its write completes, so a size of one means that no write
    // is running. With more, writeNext() gets to the new entry in turn; two writes at once would
    // mix their bytes.
    if (backlog_.size() == 1) writeNext();
  }

 private:
  void readHeader() {
    // A parser handles one message only, so each request on a kept connection gets a new one.
    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(e_->limits.headerBytes));
    // The body's length is judged after admit(), not while the header is read.
    head_->body_limit(std::numeric_limits<std::uint64_t>::max());
    // On a kept connection this also bounds the idle wait for the next request.
    stream_.expires_after(e_->limits.headerTime);
    bhttp::async_read_header(stream_, buffer_, *head_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return refuse(plain(431, "header too large\n"));
    if (ec) return close();
    const auto& msg = head_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    // Without a '?', find() gives npos and the path is the whole target.
    req.path = req.target.substr(0, req.target.find('?'));
    for (const auto& f : msg) {
      if (req.headers.size() >= e_->limits.headerFields) return refuse(plain(431, "too many header fields\n"));
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    keepAlive_ = msg.keep_alive();
    const bool hasBody = !head_->is_done();
    // Empty for a chunked body, which declares no length.
    const auto length = head_->content_length();
    if (auto refusal = e_->admit(req)) {
      // A refused request's body is never read: a small one is drained so
      // the client sees the answer, anything larger ends the connection.
      if (hasBody && length && *length <= e_->limits.bodyBytes) return drainThen(std::move(*refusal));
      return refuse(std::move(*refusal));
    }
    // Catches only a declared length; a chunked body passes here and is stopped by body_limit
    // during the read.
    if (hasBody && length && *length > e_->limits.bodyBytes) return refuse(plain(413, "request body too large\n"));
    if (!hasBody) return dispatch(std::move(req));
    // Carries the parsed header over to a parser that stores the body. Beast allows this only
    // while no body byte has been parsed, which is why the header is read on its own.
    body_.emplace(std::move(*head_));
    body_->body_limit(e_->limits.bodyBytes);
    stream_.expires_after(e_->limits.bodyTime);
    bhttp::async_read(stream_, buffer_, *body_,
                      [self = shared_from_this(), req = std::move(req)](beast::error_code ec, std::size_t) mutable {
                        if (ec == bhttp::error::body_limit) return self->refuse(plain(413, "request body too large\n"));
                        if (ec) return self->close();
                        req.body = std::move(self->body_->get().body());
                        self->dispatch(std::move(req));
                      });
  }

  // Reads the body to its end and drops it, then sends the answer. If the read fails or times out,
  // the connection closes without one.
  void drainThen(Response answer) {
    body_.emplace(std::move(*head_));
    body_->body_limit(e_->limits.bodyBytes);
    stream_.expires_after(e_->limits.bodyTime);
    bhttp::async_read(
        stream_, buffer_, *body_,
        [self = shared_from_this(), answer = std::move(answer)](beast::error_code ec, std::size_t) mutable {
          if (ec) return self->close();
          self->refuse(std::move(answer));
        });
  }

  // Answers and closes.
  void refuse(Response r) {
    // Makes write() announce the close and linger instead of reading on: unread body bytes would
    // otherwise be taken for the next request.
    keepAlive_ = false;
    write(std::move(r));
  }

  void dispatch(Request req) {
    // A handler may take as long as it needs, for instance to hold a long poll, so no deadline
    // runs meanwhile.
    stream_.expires_never();
    // handle() may block, so it runs on a worker and leaves the network thread free. The answer is
    // posted back because only the network thread may touch the socket.
    net::post(e_->workers, [self = shared_from_this(), req = std::move(req)]() mutable {
      Response r = self->e_->handle(req);
      net::post(self->e_->io, [self, r = std::move(r)]() mutable { self->write(std::move(r)); });
    });
  }

  void write(Response r) {
    if (r.stream) return openStream(std::move(r));
    // async_write does not copy the message, so the completion handler shares ownership of it
    // until the write ends.
    auto msg = std::make_shared<bhttp::response<bhttp::string_body>>();
    msg->result(static_cast<unsigned>(r.status));
    msg->version(11);
    for (auto& [k, v] : r.headers) msg->insert(k, v);
    msg->body() = std::move(r.body);
    msg->keep_alive(keepAlive_);
    // Sets Content-Length from the body, so it must come after the body is in place.
    msg->prepare_payload();
    stream_.expires_after(e_->limits.bodyTime);
    bhttp::async_write(stream_, *msg, [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
      if (ec || self->e_->stopping) return self->close();
      if (!self->keepAlive_) return self->linger();
      self->readHeader();
    });
  }

  // Closing with unread bytes from the client would reset the connection
  // and could lose the answer on its way: the sending side closes first,
  // and what still arrives is thrown away for a moment.
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Set once for all of drain()'s reads, so a client that keeps sending is still cut off after a
    // second.
    stream_.expires_after(std::chrono::seconds(1));
    drain();
  }

  // Reads until an error, which is the client's close or the deadline.
  void drain() {
    stream_.async_read_some(net::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  // The answer's header, then its body as it comes; the connection ends
  // with the stream (no length, no chunks: the end of the body is the close).
  void openStream(Response r) {
    // Check and count both happen on the network thread, so two streams cannot take the last place
    // together.
    if (e_->streamCount >= e_->limits.streams) return refuse(plain(503, "too many open streams\n"));
    ++e_->streamCount;
    // From here on push() accepts bytes and the destructor gives the stream's place back.
    streaming_ = true;
    stream_.expires_never();
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(reason(r.status)) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    head += "Connection: close\r\n\r\n";
    head += r.body;
    // A broadcast also runs on the network thread, so none can get in before the header pushed
    // next.
    e_->streams.push_back(weak_from_this());
    push(std::make_shared<const std::string>(std::move(head)));
    watchClose();
    keepPinging();
  }

  // A stream's client says nothing more; a read that ends is its close,
  // noticed at once so the stream's place is free again.
  void watchClose() {
    stream_.async_read_some(net::buffer(sink_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish();
      self->watchClose();
    });
  }

  // A line that starts with ':' is a comment in Server-Sent Events, which the page ignores. Pings
  // also fill the backlog of a client that has stopped reading, so it reaches the limit even when
  // nothing is broadcast.
  void keepPinging() {
    ping_.expires_after(e_->limits.streamKeepAlive);
    ping_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // close() cancels the timer, which arrives here as an error; closed_ covers a timer that had
      // already fired by then.
      if (ec || self->closed_) return;
      self->push(std::make_shared<const std::string>(": still here\n\n"));
      self->keepPinging();
    });
  }

  void writeNext() {
    net::async_write(stream_, net::buffer(*backlog_.front()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->finish();
                       self->backlog_.pop_front();
                       if (!self->backlog_.empty()) self->writeNext();
                     });
  }

  // The read, the write and a full backlog can each end a stream; closed_ lets only the first do
  // the work.
  void finish() {
    if (closed_) return;
    closed_ = true;
    backlog_.clear();
    close();
  }

  std::shared_ptr<Engine::Impl> e_;
  beast::tcp_stream stream_;
  // Kept across requests: bytes read past the end of one request are the start of the next.
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_;
  std::optional<bhttp::request_parser<bhttp::string_body>> body_;
  bool keepAlive_ = false;
  bool streaming_ = false;
  bool closed_ = false;
  // The strings are shared, so a broadcast keeps one copy however many streams are waiting to send
  // it.
  std::deque<std::shared_ptr<const std::string>> backlog_;
  // Where drain() and watchClose() put bytes that nobody looks at.
  char sink_[512];
  net::steady_timer ping_;
};

// Each completed accept starts the next, even after an error, until stopping is set.
void Engine::Impl::accept() {
  acceptor.async_accept(net::make_strand(io), [self = shared_from_this()](beast::error_code ec, tcp::socket s) {
    if (self->stopping) return;
    if (!ec) {
      if (self->connections >= self->limits.connections) {
        // Over the limit the socket is closed without an answer.
        s.close(ec);
      } else {
        auto c = std::make_shared<Connection>(self, std::move(s));
        // Forget the connections that ended, now and then.
        if (self->all.size() > 2 * self->limits.connections)
          self->all.remove_if([](const auto& w) { return w.expired(); });
        self->all.push_back(c);
        // Starts the first read, whose handler keeps the connection alive once c is gone.
        c->start();
      }
    }
    self->accept();
  });
}

void Engine::Impl::closeAll() {
  // Tells accept() to take no more connections and write() to close instead of reading another
  // request.
  stopping = true;
  beast::error_code ec;
  acceptor.close(ec);
  for (auto& w : all)
    if (auto c = w.lock()) c->close();
}

Engine::Engine(Limits limits, Admit admit, Handle handle)
    : impl_(std::make_shared<Impl>(limits, std::move(admit), std::move(handle))) {}

Engine::~Engine() {
  // run() has returned (its caller joined it); what is still queued holds
  // the engine and ends here, closing every socket it holds.
  impl_->workers.join();
  // Comes after the join, when no worker can post another answer.
  impl_->closeAll();
  // stop() leaves io stopped, and run() would return at once without restart(). Ending handlers
  // may queue others, so this repeats until a round runs none.
  do impl_->io.restart();
  while (impl_->io.run() > 0);
  impl_->streams.clear();
}

// host must be a numeric address, as names are not resolved. Each step runs only if the one before
// succeeded, and a failure closes the acceptor again.
Status Engine::bind(const std::string& host, int port) {
  beast::error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (ec) return fail("web: no address " + host);
  const tcp::endpoint at(address, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  a.open(at.protocol(), ec);
  // Lets a restarted server take the port while old connections on it are still in TIME_WAIT.
  if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close(ec);
    return fail(sprintf("web: cannot listen on %s port %d", host.c_str(), port));
  }
  // With port 0 the system picks a free port, so the real one is read back.
  impl_->port = a.local_endpoint().port();
  return {};
}

// Is -1 until bind() succeeds.
int Engine::port() const { return impl_->port; }

// Turns the calling thread into the network thread and blocks it until stop(). bind() must have
// succeeded before.
void Engine::run() {
  if (impl_->stopping) return;
  impl_->accept();
  impl_->io.run();
}

// Posted, so other threads may call it while run() is busy. It returns at once; the caller still
// has to wait for run() to return before destroying the engine.
void Engine::stop() {
  net::post(impl_->io, [impl = impl_] {
    impl->closeAll();
    impl->io.stop();
  });
}

// May be called from other threads. Posting keeps the order of the calls, so a stream gets its
// frames in that order.
void Engine::broadcast(std::string bytes) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  net::post(impl_->io, [impl = impl_, shared] {
    for (auto it = impl->streams.begin(); it != impl->streams.end();) {
      if (auto c = it->lock()) {
        c->push(shared);
        ++it;
      } else {
        // Connections that are gone leave the list here, at the next broadcast.
        it = impl->streams.erase(it);
      }
    }
  });
}

std::size_t Engine::openStreams() const { return impl_->streamCount; }

}  // namespace qb::web::http
