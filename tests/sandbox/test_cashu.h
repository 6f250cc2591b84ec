// Test-side ecash: outputs with random secrets, blinded and unblinded with
// the client's vector-pinned primitives (Blind, Unblind), signed mint
// requests built here from the protocol text, and a small raw-HTTP client
// for the sandbox mint. Nothing of the sandbox's own code is linked in, so
// the mint is checked by code it does not share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cashu/bdhke.h"
#include "test_nostr.h"

namespace sbtest {

struct Output {
  std::uint64_t amount = 0;
  std::string id;      // keyset
  std::string secret;  // 64 hex characters, hashed as text
  std::optional<qb::cashu::Scalar> r;
  std::string B;  // blinded point, hex
  json message() const { return {{"amount", amount}, {"id", id}, {"B_", B}}; }
};

Output newOutput(std::uint64_t amount, const std::string& keyset);
// The same with a secret of the test's own (a lock, say).
Output newOutput(std::uint64_t amount, const std::string& keyset, const std::string& secret);
std::vector<Output> newOutputs(const std::vector<std::uint64_t>& amounts, const std::string& keyset);
json messages(const std::vector<Output>& outputs);
std::uint64_t total(const json& list);  // sum of "amount" members

// NUT-20 signatures over the quote id and the outputs, as a wallet makes
// them: the length-prefixed form, or the legacy one (quote id and B_ texts).
std::string signQuote(const Key& key, const std::string& quote, const json& outputs, bool legacy = false);

struct MintReply {
  int status = 0;
  json body;
  int code() const { return body.is_object() && body.contains("code") ? body["code"].get<int>() : -1; }
};

class MintClient {
 public:
  // The sandbox's base URL; the first mint lives under "/mint", the second
  // under "/mint2".
  explicit MintClient(const std::string& base_url, const std::string& prefix = "/mint");
  MintReply get(const std::string& path);
  MintReply post(const std::string& path, const json& body);

  // The first active "sat" keyset; its input_fee_ppk in `fee_ppk`.
  std::string activeKeyset(std::uint64_t* fee_ppk = nullptr);
  json keys(const std::string& keyset_id);  // amount text -> key hex (fetched once)

  // Proofs ({"amount", "id", "secret", "C"}) from the mint's signatures for
  // these outputs, paired by position and unblinded with the published keys.
  json unblind(const std::vector<Output>& outputs, const json& signatures);
  // Mints a paid quote into proofs of the given amounts (sum = quote amount).
  json mint(const std::string& quote, const std::vector<std::uint64_t>& amounts, const std::string& signature = "");
  std::vector<std::string> states(const json& proofs);  // checkstate, in order

 private:
  std::string prefix_;  // "/mint" or "/mint2"
  Http http_;
  std::map<std::string, json> keys_;
};

}  // namespace sbtest
