// The question a person answers before the wallet pays: what is paid, to
// whom, for what and at most at what cost. Every fact in it comes from what
// quillbox itself read and checked (the decoded and signature-checked
// invoice, the parsed lock key, the mail it was sending), never from the
// words of whoever asked for the payment (a model, a page's caller). Front
// ends show its text, keep its digest, and pay with its most as the wallet's
// ceiling, so a payment that would cost more than was confirmed is refused.
//
// The fee is not known before the mint quotes it, and a quote is a request
// to the mint that a person who says no should not cause. So the question
// names the invoice's amount and the most quillbox lets fees add
// (FeeAllowance); once confirmed, the wallet refuses the payment after the
// quote if the mint's fee reserve and input fees would go over that.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace qb::ops {

// The most fees may add to a payment of amount sats: 2 % of it, and never
// less than 10 sats, which covers a mint's usual floor for the Lightning
// fee reserve plus its input fees.
std::uint64_t FeeAllowance(std::uint64_t amount);

struct PaymentQuestion {
  std::string Kind;                // "lightning" or "ecash"
  std::uint64_t Amount = 0;        // sats: the invoice's, rounded up; the token's value
  std::uint64_t FeeAllowance = 0;  // the most fees may add
  std::uint64_t MaxTotal = 0;      // Amount + FeeAllowance: the most the person agrees to
  // A Lightning payment, from the invoice:
  std::string Payee;        // the issuing node's key, recovered from the signature (hex)
  std::string Description;  // the payee's own words, as the invoice carries them
  std::string PaymentHash;  // hex
  std::string ExpiresAt;    // RFC 3339
  std::string Network;      // "bc", "tb", "bcrt", ...
  // An ecash token: who alone can take it in (an npub); empty for a bearer token.
  std::string LockedTo;
  // What quillbox knows the payment is for ("first mail to bob@example.com");
  // empty when it does not know.
  std::string Purpose;
  static constexpr auto json_fields() {
    using json::Omit;
    return std::tuple{json::field("kind", &PaymentQuestion::Kind),
                      json::field("amount_sats", &PaymentQuestion::Amount),
                      json::field("fee_allowance_sats", &PaymentQuestion::FeeAllowance),
                      json::field("max_total_sats", &PaymentQuestion::MaxTotal),
                      json::field("payee", &PaymentQuestion::Payee, Omit::Empty),
                      json::field("description", &PaymentQuestion::Description, Omit::Empty),
                      json::field("payment_hash", &PaymentQuestion::PaymentHash, Omit::Empty),
                      json::field("expires_at", &PaymentQuestion::ExpiresAt, Omit::Empty),
                      json::field("network", &PaymentQuestion::Network, Omit::Empty),
                      json::field("locked_to", &PaymentQuestion::LockedTo, Omit::Empty),
                      json::field("purpose", &PaymentQuestion::Purpose, Omit::Empty)};
  }
};

// The question for paying a Lightning invoice, read and checked as the wallet
// checks it before paying (at Unix time now): an unreadable, unsigned,
// expired or amountless invoice is refused here, before anyone is asked.
Result<PaymentQuestion> InvoiceQuestion(std::string_view bolt11, std::int64_t now, std::string purpose = {});

// The question for an ecash token of amount sats; lockTo as the wallet takes
// it (an npub, npub...@domain or a key in hex), empty for a bearer token.
Result<PaymentQuestion> EcashQuestion(std::uint64_t amount, std::string_view lockTo, std::string purpose = {});

// The text shown to the person: one line per fact, the payee's own words
// quoted and escaped, ending in the question.
std::string QuestionText(const PaymentQuestion& q);

// SHA-256 (hex) over the question's JSON form: what a confirmation binds, so
// that an answer given to one question never pays another.
std::string QuestionDigest(const PaymentQuestion& q);

}  // namespace qb::ops
