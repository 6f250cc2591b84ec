/*
 * Opens sealed mail values. parse checks the text form and splits it into public key and payload,
 * a conversation key is agreed from the account key and that public key, and decrypt verifies the
 * tag and returns the plain text. Open does this once and wipes its key, while Opener keeps agreed
 * keys in keys_, indexed by the public key's hex text, until its destructor wipes them. prepare
 * only fills that map ahead of time; a key it did not add is agreed in open.
 */
#include "mail/seal.h"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "nostr/nip44.h"

namespace qb::seal {

namespace {

constexpr std::string_view kPrefix = "v1:";
constexpr std::size_t kPubHexLen = 64;
constexpr std::size_t kNonceLen = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
static_assert(kNonceLen == 24);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == sizeof(Hash32));

struct Parsed {
  // Points into the caller's sealed text, which must outlive this struct; payload is a copy of its
  // own.
  std::string_view pubHex;
  Bytes payload;  // nonce ‖ ciphertext ‖ tag, at least the nonce long
};

// Everything that can be checked before any key agreement.
Result<Parsed> parse(std::string_view sealed) {
  if (sealed.size() < kPrefix.size() || sealed.substr(0, kPrefix.size()) != kPrefix) return fail(ErrMalformed);
  std::string_view rest = sealed.substr(kPrefix.size());
  std::size_t colon = rest.find(':');
  // Only the length is checked here. Whether the 64 characters are hex and name a valid key is
  // left to conversationKey.
  if (colon == std::string_view::npos || colon != kPubHexLen) return fail(ErrMalformed);
  std::string_view b64 = rest.substr(colon + 1);

  Parsed p;
  p.pubHex = rest.substr(0, colon);
  p.payload.resize(b64.size() + 1);  // decoded text is never longer than its Base64
  std::size_t n = 0;
  const char* end = nullptr;
  // libsodium stops at the first character it cannot use and still reports
  // success, so a decode only counts when it consumed the whole text.
  if (sodium_base642bin(p.payload.data(), p.payload.size(), b64.data(), b64.size(), "\r\n", &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size())
    return fail(ErrMalformed);
  if (n < kNonceLen) return fail(ErrMalformed);
  p.payload.resize(n);
  return p;
}

Result<std::string> decrypt(const Hash32& key, const Bytes& payload) {
  const std::uint8_t* nonce = payload.data();
  const std::uint8_t* box = payload.data() + kNonceLen;
  // Cannot wrap, since parse refuses payloads under 24 bytes. A 50-byte payload leaves a box of
  // 26: 10 bytes of text and a 16-byte tag.
  std::size_t boxLen = payload.size() - kNonceLen;
  std::string out(boxLen, '\0');
  unsigned long long outLen = 0;
  // A box shorter than the tag fails here, as an authentication failure.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &outLen, nullptr, box,
                                                 boxLen, reinterpret_cast<const unsigned char*>(kLabel.data()),
                                                 kLabel.size(), nonce, key.data()) != 0)
    return fail(ErrAuthentication);
  out.resize(outLen);
  return out;
}

}  // namespace

Result<std::string> Open(const nostr::SecretKey& sk, std::string_view sealed) {
  auto p = parse(sealed);
  if (!p) return fail(p.error());
  auto key = nostr::conversationKey(sk, p->pubHex);
  if (!key) return fail(key.error());
  auto out = decrypt(*key, p->payload);
  // Runs before the result is looked at, so the key is also wiped when decryption failed.
  wipe(key->data(), key->size());
  return out;
}

Opener::~Opener() {
  for (auto& [pub, key] : keys_) wipe(key.data(), key.size());
}

Result<std::string> Opener::open(std::string_view sealed) {
  auto p = parse(sealed);
  if (!p) return fail(p.error());
  auto it = keys_.find(std::string(p->pubHex));
  if (it == keys_.end()) {
    auto key = nostr::conversationKey(sk_, p->pubHex);
    if (!key) return fail(key.error());
    it = keys_.emplace(std::string(p->pubHex), *key).first;
    wipe(key->data(), key->size());
  }
  return decrypt(it->second, p->payload);
}

void Opener::prepare(const std::vector<std::string_view>& sealed) {
  std::vector<std::string> todo;
  for (auto text : sealed) {
    // 65 is the 64 hex characters and the colon after them.
    if (text.size() < kPrefix.size() + 65 || text.substr(0, kPrefix.size()) != kPrefix) continue;
    std::string pub(text.substr(kPrefix.size(), 64));
    if (keys_.count(pub) == 0) todo.push_back(std::move(pub));
  }
  // unique drops only neighbouring repeats, so the list has to be sorted first.
  std::sort(todo.begin(), todo.end());
  todo.erase(std::unique(todo.begin(), todo.end()), todo.end());
  // hardware_concurrency may return 0 when the number is unknown.
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  // Below a few keys a thread costs more than it saves.
  if (todo.size() < 8 || workers == 1) return;
  // Each index is handed out once by next, so no two threads write the same slot. keys_ itself is
  // changed only after the joins.
  std::vector<std::optional<Hash32>> got(todo.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < todo.size();) {
      if (auto k = nostr::conversationKey(sk_, todo[i])) got[i] = *k;
    }
  };
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread does a share of the work too.
  for (unsigned w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < todo.size(); ++i) {
    if (got[i]) {
      keys_.emplace(todo[i], *got[i]);
      wipe(got[i]->data(), got[i]->size());
    }
  }
}

}  // namespace qb::seal
