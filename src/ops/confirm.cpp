#include "ops/confirm.h"

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/time.h"
#include "cashu/bolt11.h"
#include "cashu/p2pk.h"

namespace qb::ops {

namespace {

constexpr std::uint64_t kFeeFloor = 10;
// A description longer than this is cut: the person reads the question, and
// a payee should not be able to push the facts after it off the screen.
constexpr std::size_t kMaxDescription = 200;

std::string cutText(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;  // not inside a character
  return std::string(s.substr(0, end)) + "...";
}

std::string sats(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " sat" : " sats"); }

// A purpose names what a caller chose (a mail's recipients): as it is when
// it is plain text, quoted and escaped when it holds anything that could
// start a line of its own or hide.
std::string oneLine(const std::string& s) {
  std::string q = quote(s);
  return q == "\"" + s + "\"" ? s : q;
}

}  // namespace

std::uint64_t FeeAllowance(std::uint64_t amount) {
  std::uint64_t share = amount / 50 + (amount % 50 != 0);  // 2 %, rounded up
  return std::max(kFeeFloor, share);
}

namespace {

Status total(PaymentQuestion& q) {
  q.FeeAllowance = FeeAllowance(q.Amount);
  if (q.Amount > UINT64_MAX - q.FeeAllowance) return fail("amount too large");
  q.MaxTotal = q.Amount + q.FeeAllowance;
  return ok();
}

}  // namespace

Result<PaymentQuestion> InvoiceQuestion(std::string_view bolt11, std::int64_t now, std::string purpose) {
  auto inv = cashu::DecodePayable(bolt11, now);
  if (!inv) return fail(Error::wrap("invoice: ", inv.error(), "; nothing was paid"));
  PaymentQuestion q;
  q.Kind = "lightning";
  q.Amount = *inv->SatsRoundedUp();
  q.Payee = hexEncode(inv->Payee.data(), inv->Payee.size());
  if (inv->Description) q.Description = *inv->Description;
  q.PaymentHash = hexEncode(inv->PaymentHash.data(), inv->PaymentHash.size());
  q.ExpiresAt = Time::fromUnix(static_cast<std::int64_t>(inv->Timestamp + inv->Expiry)).format();
  q.Network = inv->Network;
  q.Purpose = std::move(purpose);
  if (auto s = total(q); !s) return fail(s.error());
  return q;
}

Result<PaymentQuestion> EcashQuestion(std::uint64_t amount, std::string_view lockTo, std::string purpose) {
  if (amount == 0) return fail("amount must be at least 1 sat");
  PaymentQuestion q;
  q.Kind = "ecash";
  q.Amount = amount;
  if (!lockTo.empty()) {
    auto key = cashu::LockKey(lockTo);
    if (!key) return fail(Error::wrap("lock: ", key.error()));
    q.LockedTo = cashu::LockKeyNpub(*key);
  }
  q.Purpose = std::move(purpose);
  if (auto s = total(q); !s) return fail(s.error());
  return q;
}

std::string QuestionText(const PaymentQuestion& q) {
  std::string t;
  const std::string cost = ", plus at most " + sats(q.FeeAllowance) + " in fees (at most " + sats(q.MaxTotal) +
                           " in all) from the quillbox wallet.";
  if (q.Kind == "lightning") {
    t = "Pay " + sats(q.Amount) + " over Lightning" + cost;
    if (!q.Purpose.empty()) t += "\nFor: " + oneLine(q.Purpose);
    t += "\nPayee: node " + q.Payee + " (from the invoice's signature)";
    t += "\nInvoice description (the payee's words): " +
         (q.Description.empty() ? std::string("none") : quote(cutText(q.Description, kMaxDescription)));
    t += "\nInvoice expires: " + q.ExpiresAt;
  } else {
    t = "Hand out " + sats(q.Amount) + " as an ecash token" + cost;
    if (!q.Purpose.empty()) t += "\nFor: " + oneLine(q.Purpose);
    t += q.LockedTo.empty() ? "\nWhoever holds the token can take the sats."
                            : "\nOnly " + q.LockedTo + " can take it in.";
  }
  t += "\nNothing is paid unless you accept.";
  return t;
}

std::string QuestionDigest(const PaymentQuestion& q) {
  Hash32 h = sha256(json::encode(q));
  return hexEncode(h.data(), h.size());
}

}  // namespace qb::ops
