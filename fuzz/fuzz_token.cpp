// Token reader fuzz target: whatever decodes must encode again and read back
// as the same token, in the version it came in and in the other one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cashu/token.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void roundTrip(const qb::cashu::Token& t) {
  // Version 3 holds any text, so it must give the token back exactly.
  auto v3 = qb::cashu::EncodeToken(t, qb::cashu::TokenVersion::V3);
  check(v3.has_value());
  auto back3 = qb::cashu::DecodeToken(*v3);
  check(back3.has_value() && *back3 == t);

  // Version 4 needs hex ids and points, and writes them in lower case and
  // grouped by keyset: once written, it is a fixed point.
  auto v4 = qb::cashu::EncodeToken(t, qb::cashu::TokenVersion::V4);
  if (!v4) return;
  auto back4 = qb::cashu::DecodeToken(*v4);
  check(back4.has_value() && back4->Amount() == t.Amount() && back4->Proofs.size() == t.Proofs.size());
  auto again = qb::cashu::EncodeToken(*back4, qb::cashu::TokenVersion::V4);
  check(again.has_value() && *again == *v4);
  auto raw = qb::cashu::EncodeTokenRaw(*back4);
  check(raw.has_value());
  auto back_raw = qb::cashu::DecodeTokenRaw(*raw);
  check(back_raw.has_value() && *back_raw == *back4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = qb::cashu::DecodeToken(text)) roundTrip(*t);
  if (auto t = qb::cashu::DecodeTokenRaw(std::span(data, size))) roundTrip(*t);
  return 0;
}
