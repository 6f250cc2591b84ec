// Test-side Nostr signing, sealed-field opening and raw HTTP, written against
// libsecp256k1 and libsodium directly, so the sandbox is checked by code it
// does not share.
#pragma once

#include <httplib.h>
#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sbtest {

using json = nlohmann::json;

// The one libsecp256k1 context of the test-side code; libsodium is started
// with it.
const secp256k1_context* secpContext();
// Lower-case hex of n bytes.
std::string hexOf(const std::uint8_t* p, std::size_t n);

struct Key {
  std::array<std::uint8_t, 32> sk{};
  std::string pub;  // x-only, 64 lower-case hex
  static Key generate();
};

struct AuthEvent {
  std::int64_t kind = 27235;
  std::int64_t created_at = 0;
  std::vector<std::vector<std::string>> tags;
  std::string content;
  std::string pubkey, id, sig;  // set by sign()
};

std::int64_t now();
std::string sha256Hex(const std::string& data);
// The event a correct client sends: "u", "method", "n" and, with a body, "payload".
AuthEvent nip98Event(const std::string& url, const std::string& method, const std::string& body);
// Appends a nonce tag ["nonce", n, target] that gives the id `bits` leading zero bits.
// `claimed` is the target written into the tag (default: bits).
void mine(AuthEvent& ev, const Key& key, int bits, int claimed = -1);
int leadingZeroBits(const std::string& id_hex);
std::string computeId(const AuthEvent& ev);
void sign(AuthEvent& ev, const Key& key);
// BIP-340 signature (hex) over SHA-256 of the text, as a locked proof's witness holds it.
std::string signText(const Key& key, const std::string& text);
// "Nostr " + Base64 of the event's JSON, with "<", ">", "&" written as \u escapes
// the way the client writes them.
std::string headerValue(const AuthEvent& ev);

struct Response {
  int status = 0;  // 0: no answer at all
  std::string body;
  nlohmann::json json;  // parsed body, or null
};

class Http {
 public:
  explicit Http(const std::string& base_url, bool keep_alive = false, int read_timeout_s = 30);
  const std::string& base() const { return base_; }
  Response send(const std::string& method, const std::string& target, const std::string& body = "",
                const httplib::Headers& headers = {});
  // A request signed like the client signs it (with proof of work when pow > 0).
  Response call(const Key& key, const std::string& method, const std::string& target, const std::string& body = "",
                int pow = 0);
  Response callJson(const Key& key, const std::string& method, const std::string& target, const json& body,
                    int pow = 0) {
    return call(key, method, target, body.dump(), pow);
  }

 private:
  std::string base_;
  httplib::Client cli_;
};

// Opens a sealed string with the mailbox's secret key; nullopt when it does
// not open. `sealer` receives the public key it names.
std::optional<std::string> openSealed(const Key& mailbox, const std::string& sealed, std::string* sealer = nullptr);

}  // namespace sbtest
