// Small helpers shared by the wallet's source files.
#pragma once

#include <cstdint>
#include <vector>

#include "wallet/wallet.h"

namespace qb::wallet::detail {

// Appends like a growing list that stays absent while nothing is added, so a
// bucket never filled is still written as null.
inline void append(Bucket& b, const std::vector<Proof>& ps) {
  for (const auto& p : ps) {
    if (!b) b.emplace();
    b->push_back(p);
  }
}

inline std::uint64_t sum(const std::vector<Proof>& ps) {
  std::uint64_t s = 0;
  for (const auto& p : ps) s += p.Amount;
  return s;
}

inline std::uint64_t sum(const Bucket& b) { return b ? sum(*b) : 0; }

// What a payment leaves as a main bucket: null when nothing is left.
inline Bucket asBucket(std::vector<Proof> ps) {
  if (ps.empty()) return std::nullopt;
  return Bucket(std::move(ps));
}

}  // namespace qb::wallet::detail
