// The sealed-field opener on any string: the one-shot Open and the Opener a
// listing uses must agree on every input, key agreement prepared or not.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "mail/seal.h"

using namespace qb;

namespace {
constexpr std::string_view kAccountHex = "7f3a1c2e9b8d4f60a5e1c3b7d9f2e4a6c8b0d2f4e6a8c0b2d4f6e8a0c2b4d6e8";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const nostr::SecretKey sk = *nostr::SecretKey::parse(kAccountHex);
  std::string_view sealed(reinterpret_cast<const char*>(data), size);
  auto once = seal::Open(sk, sealed);
  seal::Opener opener(sk);
  if (size % 2) opener.prepare({sealed, sealed});
  auto viaOpener = opener.open(sealed);
  auto again = opener.open(sealed);  // from the opener's cache
  auto same = [](const Result<std::string>& a, const Result<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return a ? *a == *b : a.error().text() == b.error().text();
  };
  if (!same(once, viaOpener) || !same(once, again))
    fuzz::broken("opener and Open disagree", once ? *once : once.error().text());
  return 0;
}
