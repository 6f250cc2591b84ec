// Key text from users and peers: NIP-19 nsec and npub, hex secret and public
// keys, and the key text the client is built from. A text that decodes
// encodes back to itself (bech32 in either letter case, hex in lower case).
#include <cstddef>
#include <cstdint>

#include "base/encoding.h"
#include "fuzz/fuzz_support.h"
#include "mail/client.h"
#include "nostr/keys.h"
#include "nostr/nip19.h"

using namespace qb;

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto sk = nostr::decodeNsec(text)) {
    if (nostr::encodeNsec(*sk) != lower(text)) fuzz::broken("nsec round trip");
  }
  if (auto pub = nostr::decodeNpub(text)) {
    if (nostr::encodeNpub(*pub) != lower(text)) fuzz::broken("npub round trip", text);
  }
  for (std::string_view hrp : {"nsec", "npub", "note"}) {
    if (auto b = nostr::bech32Decode(hrp, text)) {
      if (nostr::bech32Encode(hrp, b->data(), b->size()) != lower(text)) fuzz::broken("bech32 round trip", text);
    }
  }
  if (auto sk = nostr::SecretKey::parse(text)) {
    if (hexEncode(sk->bytes().data(), sk->bytes().size()) != lower(text)) fuzz::broken("hex key round trip", text);
    (void)sk->publicKeyHex();
  }
  (void)nostr::parsePublicKey(text);
  (void)mail::Client::New("https://mail.test", text);
  return 0;
}
