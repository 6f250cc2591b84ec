/*
 * Builds the signed event that authorises one HTTP request and packs it as a header value. Header
 * and LightningAddressHeader only choose options; authHeader fills the event through authEvent,
 * mines a nonce tag if asked, then signs and encodes. That order matters because the signature
 * covers the tags.
 */
#include "nostr/nip98.h"

#include <chrono>

#include "base/crypto.h"
#include "base/encoding.h"
#include "nostr/pow.h"

namespace qb::nostr {

Event authEvent(std::string_view pubkeyHex, std::string_view method, std::string_view url, std::string_view body,
                const AuthOptions& opts) {
  Event ev;
  ev.kind = kHttpAuthKind;
  ev.pubkey = std::string(pubkeyHex);
  ev.created_at =
      opts.createdAt
          ? *opts.createdAt
          : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::string m(method);
  if (opts.upperCaseMethod) {
    // Methods are ASCII tokens; nothing else is worth a Unicode mapping here.
    for (char& c : m)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  ev.tags.push_back({"u", std::string(url)});
  ev.tags.push_back({"method", std::move(m)});
  // Random bytes make two otherwise equal requests in the same second distinct events.
  std::uint8_t n[8];
  randomBytes(n, sizeof n);
  ev.tags.push_back({"n", hexEncode(n, sizeof n)});
  // An empty body gets no payload tag, rather than the hash of zero bytes.
  if (!body.empty()) {
    Hash32 h = sha256(body);
    ev.tags.push_back({"payload", hexEncode(h.data(), h.size())});
  }
  return ev;
}

Result<std::string> authHeader(const Context& ctx, const SecretKey& sk, std::string_view method, std::string_view url,
                               std::string_view body, const AuthOptions& opts) {
  Event ev = authEvent(sk.publicKeyHex(), method, url, body, opts);
  if (opts.difficulty > 0) {
    // mine hashes the event with the nonce tag after the existing tags, so the tag must go last
    // and nothing else may change before signing. A difficulty of 300 fails here, as the range
    // ends at 256.
    auto tag = mine(ctx, ev, opts.difficulty, MineOptions{.progress = opts.progress});
    if (!tag) return fail(tag.error());
    ev.tags.push_back(std::move(*tag));
  }
  sign(ev, sk);
  return "Nostr " + base64Encode(toJson(ev));
}

Result<std::string> Header(const Context& ctx, const SecretKey& sk, std::string_view method, std::string_view url,
                           std::int64_t difficulty, std::string_view body, std::shared_ptr<MineProgress> progress) {
  return authHeader(ctx, sk, method, url, body,
                    AuthOptions{.upperCaseMethod = true, .difficulty = difficulty, .progress = std::move(progress)});
}

Result<std::string> LightningAddressHeader(const SecretKey& sk, std::string_view method, std::string_view url,
                                           std::string_view body) {
  // Difficulty stays 0, so the context goes unused.
  return authHeader(Context::background(), sk, method, url, body, AuthOptions{.upperCaseMethod = false});
}

}  // namespace qb::nostr
