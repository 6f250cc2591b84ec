// The client of the Lightning-address service: the user's settings and the
// paid quotes, every request authorised by a NIP-98 event.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"
#include "cashu/mint_url.h"
#include "cashu/records.h"
#include "nostr/keys.h"

namespace qb::cashu {

inline constexpr std::chrono::seconds kCoinperchTimeout{30};
inline constexpr int kQuotePageSize = 50;
// Far above any real history; a service that never stops sending full pages
// is refused here instead of looping for ever.
inline constexpr int kMaxQuotePages = 20000;

struct CoinperchUser {
  std::string Pubkey;
  MintUrl MintURL;
  bool LockQuote = false;
  std::string Name;
  static constexpr auto json_fields() {
    return std::tuple{json::field("pubkey", &CoinperchUser::Pubkey), json::field("mintUrl", &CoinperchUser::MintURL),
                      json::field("lockQuote", &CoinperchUser::LockQuote),
                      json::field("name", &CoinperchUser::Name, json::Omit::Empty)};
  }
};

struct CoinperchQuote {
  MintUrl MintURL;
  std::string QuoteID;
  std::uint64_t Amount = 0;
  MintQuoteState State = MintQuoteState::None;
  bool Locked = false;
  std::int64_t PaidAt = 0;
  bool operator==(const CoinperchQuote&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{
        json::field("mintUrl", &CoinperchQuote::MintURL), json::field("quoteId", &CoinperchQuote::QuoteID),
        json::field("amount", &CoinperchQuote::Amount),   json::field("state", &CoinperchQuote::State),
        json::field("locked", &CoinperchQuote::Locked),   json::field("paidAt", &CoinperchQuote::PaidAt)};
  }
};

class Coinperch {
 public:
  // The URL loses every trailing "/"; every request is signed with the
  // account key, whose copy here is wiped with the client.
  static Coinperch NewCoinperch(std::string_view url, const nostr::SecretKey& key);

  std::string URL;
  HttpClient HTTP;

  Result<CoinperchUser> User(const Context& ctx) const;
  Status SetMint(const Context& ctx, std::string_view mintURL) const;
  Status SetLock(const Context& ctx) const;
  // Every quote, page after page of 50, in the order received.
  Result<std::vector<CoinperchQuote>> Quotes(const Context& ctx, std::int64_t since) const;

 private:
  explicit Coinperch(nostr::SecretKey key) : key_(std::move(key)) {}
  nostr::SecretKey key_;

  template <class Body, class Dest>
  Status exchange(const Context& ctx, const char* method, std::string_view path, std::string_view query,
                  const Body* body, Dest* dest) const;
};

}  // namespace qb::cashu
