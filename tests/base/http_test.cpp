// The libcurl transport's failures, as a user reads them after "quillbox: ":
// the request, then why it got no answer, in plain words.
#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/encoding.h"

namespace qb {
namespace {

// A port that takes connections (the kernel completes them) but never
// answers.
class SilentPort {
 public:
  // The port is left at zero so that the kernel picks a free one, which getsockname then writes
  // back into the same structure. Nothing calls accept, so a request sent here waits until its own
  // limit ends it.
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Binding to loopback keeps the port out of reach of other machines.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no listening socket";
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string url() const { return sprintf("http://127.0.0.1:%d/x", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(CurlTransport, FailuresNameTheRequestAndWhyInPlainWords) {
  // Must live until the loop ends, because its destructor closes the port and requests would then
  // be refused instead of left waiting.
  SilentPort silent;
  const std::string url = silent.url();
  const auto quoted = quote(url);
  // Cancelled before the table is built, so that case starts with a context that is already over.
  auto cancelled = Context::withCancel(Context::background());
  cancelled.cancel();
  // The two time-out cases also fix the unit: 200 ms is reported in milliseconds, and a full 1000
  // ms as "1 s".
  const struct {
    const char* name;
    HttpRequest req;
    Context ctx;
    std::string want;
  } cases[] = {
      {"the client's time-out",
       {.method = "POST", .url = url, .body = "{}", .timeout = std::chrono::milliseconds(200)},
       Context::background(),
       "POST " + quoted + ": no answer within 200 ms"},
      {"whole seconds",
       {.method = "GET", .url = url, .timeout = std::chrono::seconds(1)},
       Context::background(),
       "GET " + quoted + ": no answer within 1 s"},
      {"cancelled before sending", {.method = "DELETE", .url = url}, cancelled, "DELETE " + quoted + ": cancelled"},
      {"the context's time over",
       {.method = "GET", .url = url},
       Context::withDeadline(Context::background(), Context::Clock::now()),
       "GET " + quoted + ": the time allowed ran out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = defaultTransport()->roundTrip(c.ctx, c.req);
    ASSERT_FALSE(r);
    // The whole text is compared, so method, quoted address and reason must all match.
    EXPECT_EQ(r.error().text(), c.want);
  }
}

}  // namespace
}  // namespace qb
