// A stand-in for the mail service at the transport seam: the scripted
// transport on the service's base URL, plus a sealing routine of its own built
// directly on libsodium.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/http.h"
#include "mail/client.h"
#include "nostr/keys.h"
#include "nostr/nip44.h"
#include "support/fake_transport.h"

namespace qb::mail::testing {

inline constexpr std::string_view kBase = "https://mail.test";
// The account key of every test client.
inline constexpr std::string_view kAccountHex = "7f3a1c2e9b8d4f60a5e1c3b7d9f2e4a6c8b0d2f4e6a8c0b2d4f6e8a0c2b4d6e8";

using qb::testing::FakeTransport;
using qb::testing::header;

struct Service {
  // Past its script the service answers every request with an empty object,
  // as a quiet mailbox does to a poll.
  std::shared_ptr<FakeTransport> fake = [] {
    auto t = std::make_shared<FakeTransport>(std::string(kBase));
    t->otherwise(200, "{}");
    return t;
  }();
  Client client = makeClient(fake);

  static Client makeClient(const std::shared_ptr<FakeTransport>& t) {
    // Built by push_back: g++ 12 sees "string + literal" here as an overrun
    // of the small-string buffer (-Warray-bounds), wrongly.
    std::string base(kBase);
    base.push_back('/');
    auto c = Client::New(base, kAccountHex);
    EXPECT_TRUE(c.has_value());
    c->HTTP.transport = t;
    return std::move(*c);
  }
};

inline const nostr::SecretKey& accountKey() {
  static const nostr::SecretKey key = *nostr::SecretKey::parse(kAccountHex);
  return key;
}
inline std::string accountPubHex() { return accountKey().publicKeyHex(); }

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
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        out.data() + 24, &n, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
        reinterpret_cast<const unsigned char*>(label.data()), label.size(), nullptr, out.data(), key->data());
    return out;
  }

  std::string seal(std::string_view plain) const { return wrap(payload(plain)); }
  std::string wrap(const Bytes& payload) const {
    return "v1:" + pub() + ":" + base64Encode(payload.data(), payload.size());
  }
};

}  // namespace qb::mail::testing
