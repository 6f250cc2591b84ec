// Verification of NIP-98 "Authorization: Nostr <base64 event>" headers, with
// the sandbox's own NIP-01 serialiser so the id is recomputed independently
// of the client's code.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sandbox {

// The NIP-01 id preimage: [0,"<pubkey>",<created_at>,<kind>,<tags>,"<content>"],
// no white space, strings escaped as NIP-01 prescribes (and nothing else).
std::string nip01Serialize(std::string_view pubkey, std::int64_t created_at, std::int64_t kind,
                           const std::vector<std::vector<std::string>>& tags, std::string_view content);

struct Nip98Request {
  std::string_view method;
  std::string_view host;        // the Host header as sent
  std::string_view raw_target;  // request target as on the wire (path and query, not decoded)
  std::string_view body;
  std::string_view authorization;  // the whole header value; empty when absent
};

struct Nip98Policy {
  int min_pow = 0;                 // leading zero bits the id must have (mailbox creation)
  bool url_includes_query = true;  // false: "u" covers the path only (the Lightning-address API)
  std::int64_t max_skew_seconds = 60;
};

struct Nip98Result {
  bool ok = false;
  std::string error;     // what failed, for the 401 body
  std::string pubkey;    // x-only hex of the signer, set when ok
  std::string event_id;  // set once the id checked out
};

Nip98Result verifyNip98(const Nip98Request& req, const Nip98Policy& policy, std::int64_t now_seconds);

// Refuses an authorization event seen before (NIP-98 events are single use).
// Entries older than the accepted skew can be forgotten: their created_at
// check fails anyway.
class ReplayGuard {
 public:
  explicit ReplayGuard(std::int64_t window_seconds = 180) : window_(window_seconds) {}
  bool firstUse(const std::string& event_id, std::int64_t now_seconds);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> seen_;
  std::int64_t window_;
  std::int64_t last_sweep_ = 0;
};

}  // namespace sandbox
