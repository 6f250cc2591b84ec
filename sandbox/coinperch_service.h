// The Lightning-address service stand-in, under "/coinperch": per-user
// settings (mint, locking of quotes to the user's key) and the list of
// received payments, each a mint quote at the sandbox mint. Requests carry
// NIP-98 headers whose "u" covers the path only; answers come in the
// service's envelope {"error", "message", "data"}. A control route plays the
// payer: it pays a user's Lightning address.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mint_service.h"
#include "server.h"

namespace sandbox {

class CoinperchService {
 public:
  static constexpr std::string_view kBase = "/coinperch";

  CoinperchService(Server& server, MintService& mint);
  void registerRoutes();

 private:
  struct User {
    std::string pubkey;  // x-only hex
    std::string mint_url;
    bool lock = false;
    std::string name;
  };
  struct Quote {
    std::string owner;  // pubkey
    std::string mint_url, quote_id;
    std::uint64_t amount = 0;
    bool locked = false;
    std::int64_t paid_at = 0;
    std::string state;  // listed as given; empty: the mint's state
  };

  User& userLocked(const std::string& pubkey, const std::string& base_url);
  json userJson(const User& u) const;
  json quoteJson(const Quote& q) const;

  void info(Call& c);
  void setMint(Call& c);
  void setLock(Call& c);
  void quotes(Call& c);
  void controlPay(Call& c);
  void controlUsers(Call& c);
  void controlSettings(Call& c);

  Server& server_;
  MintService& mint_;

  std::mutex mu_;
  std::map<std::string, User> users_;  // by pubkey
  std::vector<Quote> quotes_;          // in order of payment
  // A misbehaving service for set-up tests: accepts the settings but keeps
  // the old ones.
  bool apply_mint_ = true;
  bool apply_lock_ = true;
};

}  // namespace sandbox
