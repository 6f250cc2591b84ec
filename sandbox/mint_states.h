// The mint's money states as the mint keeps them. Their texts ("UNSPENT",
// "PAID", ...) exist only where a request or an answer carries them: each
// state has one text, and a text read from outside parses to a state or to
// nothing.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace sandbox {

// A proof's state (NUT-07); a proof the mint has no entry for is unspent.
enum class ProofState { Unspent, Pending, Spent };
// A mint quote's state (NUT-04).
enum class MintQuoteState { Unpaid, Paid, Issued };
// A melt quote's state (NUT-05); also what a melt ends in and what the
// payment of an invoice by a melt is.
enum class MeltQuoteState { Unpaid, Pending, Paid };
// How /v1/restore answers (see MintConfig).
enum class RestoreAnswer { Honest, Repeat, SignAll };

namespace detail {

template <class State>
struct StateText {
  State state;
  std::string_view text;
};

inline constexpr StateText<ProofState> kProofStates[] = {
    {ProofState::Unspent, "UNSPENT"}, {ProofState::Pending, "PENDING"}, {ProofState::Spent, "SPENT"}};
inline constexpr StateText<MintQuoteState> kMintQuoteStates[] = {
    {MintQuoteState::Unpaid, "UNPAID"}, {MintQuoteState::Paid, "PAID"}, {MintQuoteState::Issued, "ISSUED"}};
inline constexpr StateText<MeltQuoteState> kMeltQuoteStates[] = {
    {MeltQuoteState::Unpaid, "UNPAID"}, {MeltQuoteState::Pending, "PENDING"}, {MeltQuoteState::Paid, "PAID"}};
inline constexpr StateText<RestoreAnswer> kRestoreAnswers[] = {
    {RestoreAnswer::Honest, "honest"}, {RestoreAnswer::Repeat, "repeat"}, {RestoreAnswer::SignAll, "sign_all"}};

template <class State, std::size_t N>
constexpr std::string_view textIn(const StateText<State> (&table)[N], State state) {
  for (const auto& e : table)
    if (e.state == state) return e.text;
  return {};
}

template <class State, std::size_t N>
constexpr std::optional<State> parseIn(const StateText<State> (&table)[N], std::string_view text) {
  for (const auto& e : table)
    if (e.text == text) return e.state;
  return std::nullopt;
}

}  // namespace detail

constexpr std::string_view stateText(ProofState s) { return detail::textIn(detail::kProofStates, s); }
constexpr std::string_view stateText(MintQuoteState s) { return detail::textIn(detail::kMintQuoteStates, s); }
constexpr std::string_view stateText(MeltQuoteState s) { return detail::textIn(detail::kMeltQuoteStates, s); }
constexpr std::string_view stateText(RestoreAnswer a) { return detail::textIn(detail::kRestoreAnswers, a); }

constexpr std::optional<MeltQuoteState> parseMeltQuoteState(std::string_view t) {
  return detail::parseIn(detail::kMeltQuoteStates, t);
}
constexpr std::optional<RestoreAnswer> parseRestoreAnswer(std::string_view t) {
  return detail::parseIn(detail::kRestoreAnswers, t);
}

}  // namespace sandbox
