// The wallet's only channel to a Cashu mint: one method per endpoint.
// Nothing is retried here; retries and fall-backs belong to the callers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"
#include "cashu/records.h"

namespace qb::cashu {

inline constexpr std::chrono::seconds kMintTimeout{90};
inline constexpr std::size_t kMaxAnswer = 4 * 1024 * 1024;
inline constexpr std::string_view kUserAgent = "quillbox-wallet";

// The mint answered with status 300 or more. Text: "mint: %d %s (code %d)".
struct MintError : ErrorDetail {
  std::int64_t Status = 0;
  std::string Detail;
  std::int64_t Code = 0;
  static Error make(std::int64_t status, std::string detail, std::int64_t code);
};

// The mint's code, when err is, or wraps, a MintError; 0 otherwise.
std::int64_t mintErrorCode(const Error& err);

struct RestoreResult {
  std::vector<BlindedMessage> Outputs;
  std::vector<BlindSignature> Signatures;
};

class Mint {
 public:
  // The URL loses every trailing "/"; paths are appended as plain text.
  static Mint NewMint(std::string_view url);

  std::string URL;
  HttpClient HTTP;

  Result<MintInfo> Info(const Context& ctx) const;
  Result<std::vector<Keyset>> Keysets(const Context& ctx) const;
  // The keyset whose id equals id byte for byte, or "mint: keyset %s not returned".
  Result<KeysetKeys> Keys(const Context& ctx, std::string_view id) const;
  // The signature member is sent only when signature is not empty.
  Result<std::vector<BlindSignature>> MintTokens(const Context& ctx, std::string_view quote,
                                                 const std::vector<BlindedMessage>& outputs,
                                                 std::string_view signature) const;
  Result<std::vector<BlindSignature>> Swap(const Context& ctx, const std::vector<Proof>& inputs,
                                           const std::vector<BlindedMessage>& outputs) const;
  // A bolt11 quote for amount sats; locked (NUT-20) to pubkey, a compressed
  // public key in hex, when pubkey is not empty.
  Result<MintQuote> NewMintQuote(const Context& ctx, std::uint64_t amount, std::string_view pubkey) const;
  Result<MintQuote> MintQuoteState(const Context& ctx, std::string_view quote) const;
  Result<MeltQuote> NewMeltQuote(const Context& ctx, std::string_view request) const;
  Result<MeltQuote> MeltQuoteState(const Context& ctx, std::string_view quote) const;
  Result<MeltQuote> Melt(const Context& ctx, std::string_view quote, const std::vector<Proof>& inputs,
                         const std::vector<BlindedMessage>& outputs) const;
  // Y -> state. An answer naming a Y twice, or one not in ys, is refused
  // (an error: every state unknown).
  Result<std::map<std::string, ProofState>> CheckState(const Context& ctx, const std::vector<std::string>& ys) const;
  // The state of each proof, in their order, from one request (none for no
  // proofs). A proof the answer does not name, or names with a word outside
  // the protocol, is Unknown: silence is never taken for spent or unspent.
  Result<std::vector<ProofState>> StatesOf(const Context& ctx, const std::vector<Proof>& proofs) const;
  // The signed outputs; "promises" stands in when "signatures" is empty.
  Result<RestoreResult> Restore(const Context& ctx, const std::vector<BlindedMessage>& outputs) const;

 private:
  template <class Body, class Dest>
  Status exchange(const Context& ctx, const char* method, std::string_view path, const Body* body, Dest* dest) const;
};

}  // namespace qb::cashu
