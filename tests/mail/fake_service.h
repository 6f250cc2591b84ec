// A stand-in for the mail service at the transport seam: records every
// request and answers from a script, plus a sealing routine of its own built
// directly on libsodium.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/http.h"
#include "mail/client.h"
#include "nostr/keys.h"
#include "nostr/nip44.h"

namespace qb::mail::testing {

inline constexpr std::string_view kBase = "https://mail.test";
// The account key of every test client.
inline constexpr std::string_view kAccountHex = "7f3a1c2e9b8d4f60a5e1c3b7d9f2e4a6c8b0d2f4e6a8c0b2d4f6e8a0c2b4d6e8";

class FakeTransport : public HttpTransport {
 public:
  using Handler = std::function<Result<HttpResponse>(const HttpRequest&)>;

  // Answers in order; when the script runs out, every request gets `fallback`.
  std::deque<Handler> script;
  Handler fallback = [](const HttpRequest&) -> Result<HttpResponse> { return HttpResponse{200, "{}"}; };
  std::vector<HttpRequest> requests;

  Result<HttpResponse> roundTrip(const Context&, const HttpRequest& req) override {
    requests.push_back(req);
    if (script.empty()) return fallback(req);
    Handler h = std::move(script.front());
    script.pop_front();
    return h(req);
  }

  void answer(long status, std::string body) {
    script.push_back([status, body](const HttpRequest&) -> Result<HttpResponse> { return HttpResponse{status, body}; });
  }

  // The request path and query, without the base URL.
  std::string target(std::size_t i) const {
    const std::string& url = requests.at(i).url;
    EXPECT_EQ(url.rfind(kBase, 0), 0u) << url;
    return url.substr(kBase.size());
  }
};

inline std::optional<std::string> header(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

struct Service {
  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
  Client client = makeClient(fake);

  static Client makeClient(const std::shared_ptr<FakeTransport>& t) {
    auto c = Client::New(std::string(kBase) + "/", kAccountHex);
    EXPECT_TRUE(c.has_value());
    c->HTTP.transport = t;
    return std::move(*c);
  }
};

inline std::string accountPubHex() { return nostr::SecretKey::parse(kAccountHex)->publicKeyHex(); }

// Seals like the service: a fresh key pair for the sealing party, the NIP-44
// conversation key between it and the recipient, XChaCha20-Poly1305.
struct TestSealer {
  nostr::SecretKey eph = nostr::SecretKey::generate();
  std::string recipient = accountPubHex();
  std::string label = "quillbox-seal-1";

  std::string pub() const { return eph.publicKeyHex(); }

  Bytes payload(std::string_view plain) const {
    auto key = nostr::conversationKey(eph, recipient);
    EXPECT_TRUE(key.has_value());
    Bytes out(24 + plain.size() + 16);
    randombytes_buf(out.data(), 24);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 24, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                               plain.size(), reinterpret_cast<const unsigned char*>(label.data()),
                                               label.size(), nullptr, out.data(), key->data());
    return out;
  }

  std::string seal(std::string_view plain) const { return wrap(payload(plain)); }
  std::string wrap(const Bytes& payload) const { return "v1:" + pub() + ":" + base64Encode(payload.data(), payload.size()); }
};

}  // namespace qb::mail::testing
