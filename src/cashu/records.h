// Ecash wire records, shared by the mint client and the wallet. The wallet
// file stores proofs in the Proof form, so member names and order are part of
// the file format as much as of the mint protocol.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace qb::cashu {

// ---------------------------------------------------------------- states
// Money states are enums inside and the mint's words only at the edge: each
// has one table, read by fromText where an answer is decoded and by toText
// where one is written. A word not in the table reads as Unknown, which no
// caller takes for paid, unspent or spent.

// A proof's state as the mint answers it.
enum class ProofState { Unknown, Unspent, Pending, Spent };
// A mint quote's state; None when the answer names none (older mints).
enum class MintQuoteState { None, Unknown, Unpaid, Paid, Pending, Issued };
// A melt quote's state.
enum class MeltQuoteState { Unknown, Unpaid, Pending, Paid };

template <class E>
struct StateWord {
  E state;
  std::string_view word;
};
inline constexpr StateWord<ProofState> kProofStateWords[] = {{ProofState::Unspent, "UNSPENT"},
                                                             {ProofState::Pending, "PENDING"},
                                                             {ProofState::Spent, "SPENT"},
                                                             {ProofState::Unknown, "UNKNOWN"}};
inline constexpr StateWord<MintQuoteState> kMintQuoteStateWords[] = {
    {MintQuoteState::Unpaid, "UNPAID"}, {MintQuoteState::Paid, "PAID"}, {MintQuoteState::Pending, "PENDING"},
    {MintQuoteState::Issued, "ISSUED"}, {MintQuoteState::None, ""},     {MintQuoteState::Unknown, "UNKNOWN"}};
inline constexpr StateWord<MeltQuoteState> kMeltQuoteStateWords[] = {{MeltQuoteState::Unpaid, "UNPAID"},
                                                                     {MeltQuoteState::Pending, "PENDING"},
                                                                     {MeltQuoteState::Paid, "PAID"},
                                                                     {MeltQuoteState::Unknown, "UNKNOWN"}};

template <class E, std::size_t N>
constexpr std::string_view wordOf(const StateWord<E> (&table)[N], E state) {
  for (const auto& w : table)
    if (w.state == state) return w.word;
  return "";
}
template <class E, std::size_t N>
constexpr E stateOf(const StateWord<E> (&table)[N], std::string_view word, E unknown) {
  for (const auto& w : table)
    if (w.word == word) return w.state;
  return unknown;
}

inline std::string_view toText(ProofState s) { return wordOf(kProofStateWords, s); }
inline void fromText(std::string_view w, ProofState& s) { s = stateOf(kProofStateWords, w, ProofState::Unknown); }
inline std::string_view toText(MintQuoteState s) { return wordOf(kMintQuoteStateWords, s); }
inline void fromText(std::string_view w, MintQuoteState& s) {
  s = stateOf(kMintQuoteStateWords, w, MintQuoteState::Unknown);
}
inline std::string_view toText(MeltQuoteState s) { return wordOf(kMeltQuoteStateWords, s); }
inline void fromText(std::string_view w, MeltQuoteState& s) {
  s = stateOf(kMeltQuoteStateWords, w, MeltQuoteState::Unknown);
}

// The mint's proof that it signed with the key of the amount (discrete-log
// equality), 64 hex characters each. A blind signature carries e and s; a
// proof made from it also keeps the blinding factor r, so that whoever
// receives the proof can check it without asking the mint.
struct DLEQ {
  std::string E, S;
  std::string R;  // empty on a blind signature

  bool operator==(const DLEQ&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{json::field("e", &DLEQ::E), json::field("s", &DLEQ::S),
                      json::field("r", &DLEQ::R, json::Omit::Empty)};
  }
};

// An unblinded signature on a secret: spendable ecash.
struct Proof {
  std::uint64_t Amount = 0;
  std::string ID;      // keyset id
  std::string Secret;  // 64 hex characters for the wallet's own proofs; hashed as text
  std::string C;       // point, 66 lower-case hex characters
  // Absent for proofs made before the mint sent one: left out when written.
  std::optional<DLEQ> Dleq;
  // JSON text that meets the secret's spending condition; set only on the
  // way to the mint, so files and tokens of plain proofs never carry it.
  std::string Witness;

  bool operator==(const Proof&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{json::field("amount", &Proof::Amount),
                      json::field("id", &Proof::ID),
                      json::field("secret", &Proof::Secret),
                      json::field("C", &Proof::C),
                      json::field("dleq", &Proof::Dleq, json::Omit::Empty),
                      json::field("witness", &Proof::Witness, json::Omit::Empty)};
  }
};

// An output sent to the mint for signing.
struct BlindedMessage {
  std::uint64_t Amount = 0;
  std::string ID;
  std::string B;  // blinded point

  bool operator==(const BlindedMessage&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{json::field("amount", &BlindedMessage::Amount), json::field("id", &BlindedMessage::ID),
                      json::field("B_", &BlindedMessage::B)};
  }
};

// The mint's answer for one output.
struct BlindSignature {
  std::uint64_t Amount = 0;
  std::string ID;
  std::string C;             // blind signature point
  std::optional<DLEQ> Dleq;  // e and s; mints that predate it send none

  bool operator==(const BlindSignature&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{json::field("amount", &BlindSignature::Amount), json::field("id", &BlindSignature::ID),
                      json::field("C_", &BlindSignature::C),
                      json::field("dleq", &BlindSignature::Dleq, json::Omit::Empty)};
  }
};

// One entry of the mint's keyset list.
struct Keyset {
  std::string ID;
  std::string Unit;
  bool Active = false;
  std::uint64_t InputFeePPK = 0;  // parts per thousand of a sat, per input proof

  bool operator==(const Keyset&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &Keyset::ID), json::field("unit", &Keyset::Unit),
                      json::field("active", &Keyset::Active), json::field("input_fee_ppk", &Keyset::InputFeePPK)};
  }
};

// A keyset with its public keys, amount in decimal text -> point hex.
struct KeysetKeys {
  std::string ID;
  std::string Unit;
  std::map<std::string, std::string> Keys;
  // Only feeds the keyset id. Absent and 0 differ on the wire: 0 is written.
  std::optional<std::int64_t> FinalExpiry;

  bool operator==(const KeysetKeys&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{json::field("id", &KeysetKeys::ID), json::field("unit", &KeysetKeys::Unit),
                      json::field("keys", &KeysetKeys::Keys),
                      json::field("final_expiry", &KeysetKeys::FinalExpiry, json::Omit::Empty)};
  }
};

struct MeltQuote {
  std::string Quote;
  std::uint64_t Amount = 0;
  std::uint64_t FeeReserve = 0;
  MeltQuoteState State = MeltQuoteState::Unknown;
  std::int64_t Expiry = 0;
  std::string Preimage;
  std::vector<BlindSignature> Change;
  // Absent in the answers of mints older than the unit field; a payer that
  // pays in sats refuses any other unit that is named.
  std::optional<std::string> Unit;

  bool operator==(const MeltQuote&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{json::field("quote", &MeltQuote::Quote),
                      json::field("amount", &MeltQuote::Amount),
                      json::field("unit", &MeltQuote::Unit, json::Omit::Empty),
                      json::field("fee_reserve", &MeltQuote::FeeReserve),
                      json::field("state", &MeltQuote::State),
                      json::field("expiry", &MeltQuote::Expiry),
                      json::field("payment_preimage", &MeltQuote::Preimage, json::Omit::Empty),
                      json::field("change", &MeltQuote::Change, json::Omit::Empty)};
  }
};

// A request to be paid in Lightning for new ecash, as the mint shows it.
struct MintQuote {
  std::string Quote;
  std::string Request;  // the BOLT11 invoice
  std::uint64_t Amount = 0;
  std::string Unit;
  MintQuoteState State = MintQuoteState::None;
  std::int64_t Expiry = 0;
  std::string Pubkey;  // the key the quote is locked to; empty when it is not

  bool operator==(const MintQuote&) const = default;
  static constexpr auto json_fields() {
    return std::tuple{json::field("quote", &MintQuote::Quote),
                      json::field("request", &MintQuote::Request),
                      json::field("amount", &MintQuote::Amount),
                      json::field("unit", &MintQuote::Unit),
                      json::field("state", &MintQuote::State),
                      json::field("expiry", &MintQuote::Expiry),
                      json::field("pubkey", &MintQuote::Pubkey, json::Omit::Empty)};
  }
};

// What the mint says it speaks (GET /v1/info), as far as the wallet asks.
struct MintInfo {
  json::Raw Nuts;  // NUT number as text -> its settings

  // Whether "nuts" lists the NUT with "supported": true.
  bool Supports(std::string_view nut) const {
    if (!Nuts.value.is_object()) return false;
    auto it = Nuts.value.find(std::string(nut));
    if (it == Nuts.value.end() || !it->is_object()) return false;
    auto s = it->find("supported");
    return s != it->end() && s->is_boolean() && s->get<bool>();
  }
  static constexpr auto json_fields() { return std::tuple{json::field("nuts", &MintInfo::Nuts)}; }
};

}  // namespace qb::cashu
