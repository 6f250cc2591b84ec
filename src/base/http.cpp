#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/encoding.h"

namespace qb {

namespace {

struct Transfer {
  const Context* ctx;
  std::string_view upload;
  std::size_t uploaded = 0;
  std::string body;
  std::size_t maxBody = 0;
  bool gotStatus = false;
  bool capped = false;
};

std::size_t readBody(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t want = std::min(size * n, t->upload.size() - t->uploaded);
  std::memcpy(buf, t->upload.data() + t->uploaded, want);
  t->uploaded += want;
  return want;
}

// libcurl rewinds the body to send it again when a reused connection turns out
// dead after the request went out. The server may have acted on the first
// copy, so refusing the rewind turns that case into a transport error.
int refuseRewind(void*, curl_off_t, int) { return CURL_SEEKFUNC_FAIL; }

std::size_t writeBody(char* data, std::size_t size, std::size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::size_t len = size * n;
  if (t->maxBody > 0 && t->body.size() + len > t->maxBody) {
    t->body.append(data, t->maxBody - t->body.size());
    t->capped = true;
    return 0;  // stop reading; what we have is the answer
  }
  t->body.append(data, len);
  return len;
}

std::size_t onHeader(char*, std::size_t size, std::size_t n, void* p) {
  static_cast<Transfer*>(p)->gotStatus = true;
  return size * n;
}

int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->ctx->ended() ? 1 : 0;
}

// `GET "url": why`, as the mail client words its own failures.
std::string requestError(const HttpRequest& req, std::string_view why) {
  return sprintf("%s %s: %.*s", req.method.empty() ? "GET" : req.method.c_str(), quote(req.url).c_str(),
                 static_cast<int>(why.size()), why.data());
}

// "150 s", or "250 ms" for a time-out that is not whole seconds.
std::string duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return sprintf("%lld s", static_cast<long long>(d.count() / 1000));
  return sprintf("%lld ms", static_cast<long long>(d.count()));
}

// What every request sets: only HTTP(S), peers verified, the path sent as
// given, and the callbacks that fill `t` and watch its context.
void setTransfer(CURL* h, Transfer& t, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the signed "u" tag holds the path as given
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
}

// The request's own time-out, or less when the context's deadline is nearer.
std::chrono::milliseconds timeoutFor(const Context& ctx, const HttpRequest& req) {
  auto timeout = req.timeout;
  if (auto dl = ctx.deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now());
    if (left.count() < 1) left = std::chrono::milliseconds(1);
    if (timeout.count() == 0 || left < timeout) timeout = left;
  }
  return timeout;
}

void setMethod(CURL* h, const HttpRequest& req, Transfer& t) {
  if (!req.body.empty() || req.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, readBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, refuseRewind);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (req.method != "GET" && req.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  }
}

bool hasHeader(const HttpRequest& req, const char* name) {
  return std::any_of(req.headers.begin(), req.headers.end(),
                     [name](const auto& kv) { return strcasecmp(kv.first.c_str(), name) == 0; });
}

// The request's headers, for the caller to free. No "Expect: 100-continue"
// round trip, and no Content-Type or User-Agent unless asked.
curl_slist* headerList(CURL* h, const HttpRequest& req) {
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  headers = curl_slist_append(headers, "Expect:");
  if (!req.body.empty() && !hasHeader(req, "Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
  if (!hasHeader(req, "User-Agent")) curl_easy_setopt(h, CURLOPT_USERAGENT, nullptr);
  return headers;
}

// Why a request got no answer.
std::string failureText(CURLcode rc, const Context& ctx, std::chrono::milliseconds timeout, const char* errbuf) {
  if (rc == CURLE_ABORTED_BY_CALLBACK && !ctx.err()) return ctx.err().error().text();
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return timeout.count() > 0 ? "no answer within " + duration(timeout) : "timed out";
  if (rc == CURLE_SEND_FAIL_REWIND)
    return "connection closed before an answer arrived (the request was not sent again)";
  return errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
}

class CurlTransport final : public HttpTransport {
 public:
  CurlTransport() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    curl_share_cleanup(share_);
  }

  Result<HttpResponse> roundTrip(const Context& ctx, const HttpRequest& req) override {
    if (auto e = ctx.err(); !e) return fail(requestError(req, e.error().text()));
    CURL* h = take();
    Transfer t{&ctx, req.body};
    t.maxBody = req.maxBody;
    char errbuf[CURL_ERROR_SIZE] = {0};
    setTransfer(h, t, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    const auto timeout = timeoutFor(ctx, req);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    setMethod(h, req, t);
    curl_slist* headers = headerList(h, req);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);

    // Once the status line is in, a cut-off body is still the answer.
    bool answered = status > 0 && t.gotStatus;
    if (rc != CURLE_OK && !answered) {
      std::string why = failureText(rc, ctx, timeout, errbuf);
      release(h);
      return fail(requestError(req, why));
    }
    release(h);
    return HttpResponse{status, std::move(t.body), t.capped};
  }

 private:
  // Handles are pooled so that concurrent requests each get one; every
  // request starts from default options, while the shared connection cache
  // keeps connections alive across requests and handles.
  CURL* take() {
    CURL* h = nullptr;
    {
      std::lock_guard g(poolMu_);
      if (!idle_.empty()) {
        h = idle_.back();
        idle_.pop_back();
      }
    }
    if (h == nullptr) h = curl_easy_init();
    else curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    return h;
  }
  void release(CURL* h) {
    std::lock_guard g(poolMu_);
    idle_.push_back(h);
  }
  static void lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<CurlTransport*>(p)->locks_[d].lock();
  }
  static void unlock(CURL*, curl_lock_data d, void* p) { static_cast<CurlTransport*>(p)->locks_[d].unlock(); }

  CURLSH* share_;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
  std::mutex poolMu_;
  std::vector<CURL*> idle_;
};

}  // namespace

std::shared_ptr<HttpTransport> defaultTransport() {
  static std::shared_ptr<HttpTransport> t = std::make_shared<CurlTransport>();
  return t;
}

}  // namespace qb
