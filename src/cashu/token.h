// Ecash tokens: proofs packed into one text that can travel by chat, mail or
// QR code. Version 3 is "cashuA" followed by base64url of JSON; version 4 is
// "cashuB" followed by base64url of CBOR, about half the size. Readers take
// either, with or without base64 padding, and in either base64 alphabet.
//
// A token is bearer money: whoever reads it can claim it. Error texts
// therefore never quote the token or any secret from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "cashu/mint_url.h"
#include "cashu/records.h"

namespace qb::cashu {

inline constexpr std::string_view kTokenPrefixV3 = "cashuA";
inline constexpr std::string_view kTokenPrefixV4 = "cashuB";
// The binary form of version 4: these bytes, then the CBOR.
inline constexpr std::string_view kTokenRawPrefixV4 = "crawB";
// A token text longer than this is refused before it is decoded.
inline constexpr std::size_t kMaxTokenText = 1 << 20;
// Containers nested deeper than this are refused (a token needs 6 levels).
inline constexpr int kMaxTokenNesting = 16;

// Carried in a token so that the receiver can check a proof offline.
using TokenDLEQ = DLEQ;

// One proof as a token carries it: the proof itself, plus what a spending
// condition or an offline check needs, kept so that a token passes through
// unchanged.
struct TokenProof {
  std::uint64_t Amount = 0;
  std::string ID;  // keyset id: the full id when written, possibly short when read
  std::string Secret;
  std::string C;
  std::optional<TokenDLEQ> DLEQ;
  std::string Witness;  // JSON text of a spending condition's witness

  Proof proof() const { return {Amount, ID, Secret, C, DLEQ, Witness}; }
  bool operator==(const TokenProof&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{json::field("amount", &TokenProof::Amount),
                      json::field("id", &TokenProof::ID),
                      json::field("secret", &TokenProof::Secret),
                      json::field("C", &TokenProof::C),
                      json::field("dleq", &TokenProof::DLEQ, json::Omit::Empty),
                      json::field("witness", &TokenProof::Witness, json::Omit::Empty)};
  }
};

// Proofs of one mint in one unit. A version-3 token may name several mints;
// one that does is refused, as every current wallet writes one mint only.
struct Token {
  MintUrl Mint;
  std::string Unit = "sat";
  std::string Memo;  // empty: none
  std::vector<TokenProof> Proofs;

  // Decoding checks that the sum fits in 64 bits.
  std::uint64_t Amount() const;
  std::vector<Proof> proofs() const;
  bool operator==(const Token&) const = default;
};

enum class TokenVersion { V3, V4 };

// Fails when the token has no mint or no proofs, or, for version 4, when a
// keyset id, C or DLEQ value is not hex. Written without base64 padding.
Result<std::string> EncodeToken(const Token& t, TokenVersion version = TokenVersion::V4);
// "cashuA..." or "cashuB...", optionally after "cashu:" and surrounded by
// white space.
Result<Token> DecodeToken(std::string_view text);

// The binary version-4 form: "crawB" followed by the CBOR.
Result<Bytes> EncodeTokenRaw(const Token& t);
Result<Token> DecodeTokenRaw(std::span<const std::uint8_t> raw);

// Tokens may carry a keyset id shortened to its first bytes. Gives the mint's
// full id for `id`: the id itself when the mint lists it (either letter
// case), otherwise the one listed id that `id` (at least 16 hex characters)
// begins. No match, or several, is an error.
Result<std::string> ResolveKeysetID(std::string_view id, const std::vector<std::string>& mint_ids);
// Replaces every proof's keyset id by the mint's full id.
Status ResolveKeysetIDs(Token& t, const std::vector<std::string>& mint_ids);

// Base64url without padding; the reader takes padding or not, and also the
// standard alphabet ("+/"), since older wallets wrote that.
std::string base64UrlEncode(std::span<const std::uint8_t> data);
Result<Bytes> base64UrlDecode(std::string_view text);

}  // namespace qb::cashu
