/*
 * Turns a keyset's amounts, keys, unit, fee and expiry into one canonical text, hashes it, and
 * compares the result with the id the mint gave. VerifyKeysetID calls KeysetIDv2, which calls
 * keysetIDPreimage, and the result depends on nothing but the arguments. The separators, the sort
 * order and the letter case are part of the hashed bytes, so changing one of them changes the ids
 * and makes valid keysets fail the check.
 */
#include "cashu/keyset_id.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"

namespace qb::cashu {

namespace {

// Unsigned decimal with the error results of a standard parser kept as values:
// a syntax error reads as 0, an overflow as the largest value. The overflow is
// noticed as soon as it happens, before any later bad character.
std::uint64_t parseAmount(std::string_view s) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  if (s.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Testing before the multiplication keeps n from wrapping. With max / 10 =
    // 1844674407370955161, an n of exactly that still becomes 18446744073709551610, and the second
    // test then admits a digit up to 5.
    if (n > max / 10) return max;
    n *= 10;
    if (n > max - d) return max;
    n += d;
  }
  return n;
}

struct kv {
  std::uint64_t amt;
  std::string pk;
};

}  // namespace

std::string keysetIDPreimage(const std::map<std::string, std::string>& keys, std::string_view unit,
                             std::uint64_t inputFeePPK, std::optional<std::int64_t> finalExpiry) {
  std::vector<kv> pairs;
  pairs.reserve(keys.size());
  for (const auto& [amount, key] : keys) pairs.push_back({parseAmount(amount), toLowerUnicode(key)});
  // The map yields amounts in text order, where "10" comes before "2", so they are sorted again as
  // numbers.
  std::sort(pairs.begin(), pairs.end(), [](const kv& a, const kv& b) { return a.amt < b.amt; });

  std::string pre;
  pre.reserve(pairs.size() * 80 + 64);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) pre += ',';
    pre += std::to_string(pairs[i].amt);
    pre += ':';
    pre += pairs[i].pk;
  }
  pre += "|unit:";
  pre += toLowerUnicode(unit);
  if (inputFeePPK != 0) {
    pre += "|input_fee_ppk:";
    pre += std::to_string(inputFeePPK);
  }
  if (finalExpiry && *finalExpiry != 0) {
    pre += "|final_expiry:";
    pre += std::to_string(*finalExpiry);
  }
  return pre;
}

std::string KeysetIDv2(const std::map<std::string, std::string>& keys, std::string_view unit, std::uint64_t inputFeePPK,
                       std::optional<std::int64_t> finalExpiry) {
  Hash32 h = sha256(keysetIDPreimage(keys, unit, inputFeePPK, finalExpiry));
  return "01" + hexEncode(h.data(), h.size());
}

Status VerifyKeysetID(const KeysetKeys& keyset, std::uint64_t inputFeePPK) {
  if (keyset.ID.size() < 2 || keyset.ID.compare(0, 2, "01") != 0) return ok();
  std::string want = KeysetIDv2(keyset.Keys, keyset.Unit, inputFeePPK, keyset.FinalExpiry);
  if (want != keyset.ID)
    return fail(qb::sprintf("cashu: keyset id %s does not match its keys (%s)", keyset.ID.c_str(), want.c_str()));
  return ok();
}

}  // namespace qb::cashu
