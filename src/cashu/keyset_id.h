// Version-01 keyset ids: "01" and the SHA-256 of a text built from the keys,
// the unit, the input fee and the final expiry. The wallet recomputes the id
// of every keyset it fetches, so a mint cannot hand out keys under an id that
// does not commit to them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cashu/records.h"

namespace qb::cashu {

// The hashed text, e.g. "1:<key>,2:<key>|unit:sat|input_fee_ppk:100".
// Amounts are read as unsigned decimals (not a number: 0; beyond 64 bits: the
// largest value) and sorted numerically; keys and unit are lower-cased; a zero
// fee and an absent or zero expiry add nothing.
std::string keysetIDPreimage(const std::map<std::string, std::string>& keys, std::string_view unit,
                             std::uint64_t inputFeePPK, std::optional<std::int64_t> finalExpiry);

// "01" followed by 64 lower-case hex characters.
std::string KeysetIDv2(const std::map<std::string, std::string>& keys, std::string_view unit, std::uint64_t inputFeePPK,
                       std::optional<std::int64_t> finalExpiry);

// Ids that do not begin with "01" pass unchecked (older versions). A version-01
// id must equal the computed one exactly, letter case included; otherwise
// "cashu: keyset id <id> does not match its keys (<computed>)".
Status VerifyKeysetID(const KeysetKeys& keyset, std::uint64_t inputFeePPK);

}  // namespace qb::cashu
