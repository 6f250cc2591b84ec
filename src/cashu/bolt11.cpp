#include "cashu/bolt11.h"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cctype>

#include "base/encoding.h"
#include "base/secp.h"
#include "base/time.h"

namespace qb::cashu {

const Error kPreimageMismatch("bolt11: the preimage does not match the invoice's payment hash");

namespace {

Error bolt11Error(std::string_view what) { return Error("bolt11: " + std::string(what)); }

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kTimestampWords = 7;
constexpr std::size_t kSignatureWords = 104;  // 520 bits: 64-byte signature and recovery id
constexpr std::size_t kChecksumWords = 6;

// Tagged field types, by their bech32 character.
enum Tag : std::uint8_t {
  kPaymentHash = 1,     // p
  kFeatures = 5,        // 9
  kExpiry = 6,          // x
  kDescription = 13,    // d
  kPaymentSecret = 16,  // s
  kPayee = 19,          // n
  kDescHash = 23,       // h
  kMinFinalCltv = 24,   // c
};

std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (std::uint8_t v : values) {
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

// 5-bit words to bytes. Leftover bits (fewer than 8) are dropped, or with
// `pad` written as one more byte filled up with zeros: the signature covers
// the data in that form.
Bytes wordsToBytes(const std::uint8_t* w, std::size_t n, bool pad = false) {
  Bytes out;
  out.reserve(n * 5 / 8 + 1);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    acc = (acc << 5) | w[i];
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (pad && bits > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
  return out;
}

Result<std::uint64_t> wordsToInt(const std::uint8_t* w, std::size_t n) {
  if (n > 12) return fail(bolt11Error("integer field too long"));  // 60 bits at most
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 5) | w[i];
  return v;
}

Hash32 toHash(const Bytes& b) {
  Hash32 h{};
  std::copy_n(b.begin(), 32, h.begin());
  return h;
}

bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// "<digits><multiplier>" after the network; the amount in msat.
Result<std::optional<std::uint64_t>> parseAmount(std::string_view s) {
  if (s.empty()) return std::optional<std::uint64_t>{};
  char mult = 0;
  if (!std::isdigit(static_cast<unsigned char>(s.back()))) {
    mult = s.back();
    s.remove_suffix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(bolt11Error("amount is not a number"));
  }
  if (s.size() > 1 && s[0] == '0') return fail(bolt11Error("amount has a leading zero"));
  std::uint64_t n = 0;
  for (char c : s) {
    if (!mul(n, 10, n) || __builtin_add_overflow(n, static_cast<std::uint64_t>(c - '0'), &n)) {
      return fail(bolt11Error("amount too large"));
    }
  }
  if (n == 0) return fail(bolt11Error("amount is zero"));
  // 1 BTC = 10^11 msat.
  std::uint64_t msat = 0;
  bool fits = true;
  switch (mult) {
    case 0: fits = mul(n, 100000000000ull, msat); break;
    case 'm': fits = mul(n, 100000000ull, msat); break;
    case 'u': fits = mul(n, 100000ull, msat); break;
    case 'n': fits = mul(n, 100ull, msat); break;
    case 'p':
      // A pico-bitcoin is a tenth of a msat: only whole msat can be paid.
      if (n % 10 != 0) return fail(bolt11Error("amount has sub-millisatoshi precision"));
      msat = n / 10;
      break;
    default: return fail(bolt11Error("unknown amount multiplier"));
  }
  if (!fits) return fail(bolt11Error("amount too large"));
  return std::optional<std::uint64_t>{msat};
}

bool knownNetwork(std::string_view n) { return n == "bc" || n == "tb" || n == "tbs" || n == "bcrt" || n == "sb"; }

// The features an invoice may name (BOLT #9, invoice context), by their even
// bit: var_onion_optin, payment_secret, basic_mpp, option_route_blinding,
// option_payment_metadata. Any mint that pays invoices handles these.
constexpr unsigned kKnownFeatures[] = {8, 14, 16, 24, 48};

// The lowest even bit set in the feature words whose pair is not known: a
// feature the invoice requires of its payer. The last word holds bits 0-4.
std::optional<unsigned> unknownRequiredFeature(const std::vector<std::uint8_t>& words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::uint8_t w = words[words.size() - 1 - i];
    for (unsigned b = 0; b < 5; ++b) {
      const unsigned bit = static_cast<unsigned>(i) * 5 + b;
      if (bit % 2 != 0 || !((w >> b) & 1)) continue;
      if (std::find(std::begin(kKnownFeatures), std::end(kKnownFeatures), bit) == std::end(kKnownFeatures)) return bit;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> Bolt11Invoice::SatsRoundedUp() const {
  if (!AmountMsat) return std::nullopt;
  return *AmountMsat / 1000 + (*AmountMsat % 1000 != 0);
}

bool Bolt11Invoice::ExpiredAt(std::uint64_t unix_seconds) const {
  return unix_seconds >= Timestamp && unix_seconds - Timestamp >= Expiry;
}

namespace {

// The invoice's bech32 text taken apart, the checksum checked and dropped.
struct Bech32Text {
  std::string text;  // lower case, without white space or "lightning:"
  std::string hrp;   // the human-readable prefix: "ln", network, amount
  std::vector<std::uint8_t> words;
};

// Copied from a page or a mail, an invoice often comes with a line break.
std::string_view trimAsciiSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool checksumHolds(std::string_view hrp, const std::vector<std::uint8_t>& words) {
  std::vector<std::uint8_t> check;
  check.reserve(hrp.size() * 2 + 1 + words.size());
  for (char c : hrp) check.push_back(static_cast<std::uint8_t>(c) >> 5);
  check.push_back(0);
  for (char c : hrp) check.push_back(static_cast<std::uint8_t>(c) & 31);
  check.insert(check.end(), words.begin(), words.end());
  return polymod(check) == 1;
}

Result<Bech32Text> readBech32(std::string_view text) {
  text = trimAsciiSpace(text);
  std::string s(text);
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return std::tolower(static_cast<unsigned char>(c)); });
  if (s.starts_with("lightning:")) {
    s.erase(0, 10);
    text.remove_prefix(10);
  }
  // Bech32 is read in one case only: all lower or all upper.
  if (std::any_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; }) &&
      std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    return fail(bolt11Error("mixed upper and lower case"));
  }
  const std::size_t sep = s.rfind('1');
  if (sep == std::string::npos || sep == 0) return fail(bolt11Error("no separator"));
  Bech32Text out{.text = s, .hrp = s.substr(0, sep), .words = {}};
  for (char c : out.hrp) {
    if (c < 33 || c > 126) return fail(bolt11Error("bad character in the prefix"));
  }
  out.words.reserve(s.size() - sep - 1);
  for (std::size_t i = sep + 1; i < s.size(); ++i) {
    const auto p = kCharset.find(s[i]);
    if (p == std::string_view::npos) return fail(bolt11Error("character outside the bech32 alphabet"));
    out.words.push_back(static_cast<std::uint8_t>(p));
  }
  if (out.words.size() < kTimestampWords + kSignatureWords + kChecksumWords) {
    return fail(bolt11Error("invoice too short"));
  }
  if (!checksumHolds(out.hrp, out.words)) return fail(bolt11Error("bad checksum"));
  out.words.resize(out.words.size() - kChecksumWords);
  return out;
}

// "ln", the network, then the amount, if any.
Status readPrefix(std::string_view hrp, Bolt11Invoice& inv) {
  if (!hrp.starts_with("ln")) return fail(bolt11Error("prefix does not begin with \"ln\""));
  std::string_view rest = hrp.substr(2);
  std::size_t letters = 0;
  while (letters < rest.size() && rest[letters] >= 'a' && rest[letters] <= 'z') ++letters;
  inv.Network = std::string(rest.substr(0, letters));
  if (!knownNetwork(inv.Network)) return fail(bolt11Error("unknown network " + quote(inv.Network)));
  auto amount = parseAmount(rest.substr(letters));
  if (!amount) return std::unexpected(amount.error());
  inv.AmountMsat = *amount;
  return ok();
}

// What the tagged fields give beyond the invoice's own members.
struct FieldsSeen {
  bool paymentHash = false;
  std::optional<std::array<std::uint8_t, 33>> payee;  // from an "n" field
};

// One tagged field's data: its 5-bit words.
struct Field {
  const std::uint8_t* words;
  std::size_t len;
};

// A field of the wrong length is skipped; of a field that may appear once,
// the first counts.
using FieldReader = Status (*)(const Field& f, Bolt11Invoice& inv, FieldsSeen& seen);

Status readPaymentHash(const Field& f, Bolt11Invoice& inv, FieldsSeen& seen) {
  if (f.len != 52) return ok();
  // Two well-formed ones leave open which payment the preimage proves.
  if (seen.paymentHash) return fail(bolt11Error("more than one payment hash"));
  inv.PaymentHash = toHash(wordsToBytes(f.words, f.len));
  seen.paymentHash = true;
  return ok();
}

Status readPaymentSecret(const Field& f, Bolt11Invoice& inv, FieldsSeen&) {
  if (f.len == 52 && !inv.PaymentSecret) inv.PaymentSecret = toHash(wordsToBytes(f.words, f.len));
  return ok();
}

Status readDescriptionHash(const Field& f, Bolt11Invoice& inv, FieldsSeen&) {
  if (f.len == 52 && !inv.DescriptionHash) inv.DescriptionHash = toHash(wordsToBytes(f.words, f.len));
  return ok();
}

Status readDescription(const Field& f, Bolt11Invoice& inv, FieldsSeen&) {
  if (inv.Description) return ok();
  const Bytes b = wordsToBytes(f.words, f.len);
  inv.Description = std::string(b.begin(), b.end());
  return ok();
}

Status readExpiry(const Field& f, Bolt11Invoice& inv, FieldsSeen&) {
  auto v = wordsToInt(f.words, f.len);
  if (!v) return std::unexpected(v.error());
  inv.Expiry = *v;
  return ok();
}

Status readMinFinalCltv(const Field& f, Bolt11Invoice& inv, FieldsSeen&) {
  auto v = wordsToInt(f.words, f.len);
  if (!v) return std::unexpected(v.error());
  inv.MinFinalCltvExpiry = *v;
  return ok();
}

Status readFeatures(const Field& f, Bolt11Invoice& inv, FieldsSeen&) {
  inv.Features.assign(f.words, f.words + f.len);
  return ok();
}

Status readPayee(const Field& f, Bolt11Invoice&, FieldsSeen& seen) {
  if (f.len != 53 || seen.payee) return ok();
  const Bytes b = wordsToBytes(f.words, f.len);
  seen.payee.emplace();
  std::copy_n(b.begin(), 33, seen.payee->begin());
  return ok();
}

// The fields read; others (fallback addresses, routing hints, metadata,
// unknown tags) are skipped.
constexpr struct {
  Tag tag;
  FieldReader read;
} kFieldReaders[] = {
    {kPaymentHash, readPaymentHash},
    {kPaymentSecret, readPaymentSecret},
    {kDescHash, readDescriptionHash},
    {kDescription, readDescription},
    {kExpiry, readExpiry},
    {kMinFinalCltv, readMinFinalCltv},
    {kFeatures, readFeatures},
    {kPayee, readPayee},
};

// The tagged fields between the timestamp and the signature.
Result<FieldsSeen> readFields(const std::vector<std::uint8_t>& words, std::size_t dataEnd, Bolt11Invoice& inv) {
  FieldsSeen seen;
  for (std::size_t i = kTimestampWords; i < dataEnd;) {
    if (dataEnd - i < 3) return fail(bolt11Error("tagged field cut short"));
    const std::uint8_t type = words[i];
    const Field f{words.data() + i + 3, static_cast<std::size_t>(words[i + 1]) * 32 + words[i + 2]};
    i += 3;
    if (f.len > dataEnd - i) return fail(bolt11Error("tagged field runs into the signature"));
    i += f.len;
    for (const auto& r : kFieldReaders) {
      if (r.tag != type) continue;
      if (auto s = r.read(f, inv, seen); !s) return std::unexpected(s.error());
    }
  }
  if (!seen.paymentHash) return fail(bolt11Error("no payment hash"));
  return seen;
}

// With the payee named, only the lower-S form is accepted.
Status verifyNamedPayee(const std::array<std::uint8_t, 33>& payee, const Bytes& sig, const Hash32& digest) {
  const secp256k1_context* ctx = secp();
  secp256k1_pubkey pk;
  secp256k1_ecdsa_signature normal;
  if (!secp256k1_ec_pubkey_parse(ctx, &pk, payee.data(), payee.size())) {
    return fail(bolt11Error("payee key is not a point"));
  }
  if (!secp256k1_ecdsa_signature_parse_compact(ctx, &normal, sig.data())) {
    return fail(bolt11Error("signature cannot be read"));
  }
  secp256k1_ecdsa_signature lower;
  if (secp256k1_ecdsa_signature_normalize(ctx, &lower, &normal)) {
    return fail(bolt11Error("signature not in lower-S form"));
  }
  if (!secp256k1_ecdsa_verify(ctx, &normal, digest.data(), &pk)) return fail(bolt11Error("signature does not verify"));
  return ok();
}

// A high-S signature is read as its lower-S form with the same recovery
// id, as BOLT #11's own high-S example is: writers that raise s leave the
// recovery id as it was.
Result<std::array<std::uint8_t, 33>> recoverPayee(const Bytes& sig, const Hash32& digest) {
  const secp256k1_context* ctx = secp();
  secp256k1_ecdsa_signature normal;
  if (sig[64] > 3 || !secp256k1_ecdsa_signature_parse_compact(ctx, &normal, sig.data())) {
    return fail(bolt11Error("signature cannot be read"));
  }
  secp256k1_ecdsa_signature_normalize(ctx, &normal, &normal);
  std::uint8_t lower[64];
  secp256k1_ecdsa_signature_serialize_compact(ctx, lower, &normal);
  secp256k1_ecdsa_recoverable_signature rsig;
  secp256k1_pubkey pk;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, lower, sig[64])) {
    return fail(bolt11Error("signature cannot be read"));
  }
  if (!secp256k1_ecdsa_recover(ctx, &pk, &rsig, digest.data())) {
    return fail(bolt11Error("no payee key recovered from the signature"));
  }
  std::array<std::uint8_t, 33> payee{};
  std::size_t out_len = payee.size();
  secp256k1_ec_pubkey_serialize(ctx, payee.data(), &out_len, &pk, SECP256K1_EC_COMPRESSED);
  return payee;
}

// The signature covers the prefix's bytes and the data words before it; it
// verifies against the "n" field's key, or the payee's key is recovered
// from it.
Status checkSignature(const Bech32Text& b, std::size_t dataEnd, const FieldsSeen& seen, Bolt11Invoice& inv) {
  Bytes signed_data(b.hrp.begin(), b.hrp.end());
  const Bytes packed = wordsToBytes(b.words.data(), dataEnd, true);
  signed_data.insert(signed_data.end(), packed.begin(), packed.end());
  const Hash32 digest = sha256(signed_data);
  const Bytes sig = wordsToBytes(b.words.data() + dataEnd, kSignatureWords);  // exactly 65 bytes
  if (seen.payee) {
    if (auto s = verifyNamedPayee(*seen.payee, sig, digest); !s) return s;
    inv.Payee = *seen.payee;
    inv.PayeeFromTag = true;
    return ok();
  }
  auto payee = recoverPayee(sig, digest);
  if (!payee) return std::unexpected(payee.error());
  inv.Payee = *payee;
  return ok();
}

}  // namespace

Result<Bolt11Invoice> DecodeBolt11(std::string_view text) {
  if (text.size() > kMaxInvoiceText) return fail(bolt11Error("invoice too long"));
  auto b = readBech32(text);
  if (!b) return std::unexpected(b.error());
  Bolt11Invoice inv;
  inv.Text = b->text;
  if (auto s = readPrefix(b->hrp, inv); !s) return std::unexpected(s.error());
  const std::size_t dataEnd = b->words.size() - kSignatureWords;
  inv.Timestamp = *wordsToInt(b->words.data(), kTimestampWords);
  auto seen = readFields(b->words, dataEnd, inv);
  if (!seen) return std::unexpected(seen.error());
  if (auto s = checkSignature(*b, dataEnd, *seen, inv); !s) return std::unexpected(s.error());
  return inv;
}

Status CheckPayable(const Bolt11Invoice& invoice, std::int64_t now) {
  if (!invoice.AmountMsat)
    return fail(bolt11Error("the invoice names no amount (this wallet pays only invoices that do)"));
  if (!invoice.PaymentSecret) return fail(bolt11Error("the invoice has no payment secret"));
  if (auto bit = unknownRequiredFeature(invoice.Features))
    return fail(bolt11Error(qb::sprintf("the invoice requires feature %u, which this wallet does not know", *bit)));
  if (now >= 0 && invoice.ExpiredAt(static_cast<std::uint64_t>(now))) {
    // Expired means Timestamp + Expiry <= now: the sum fits.
    const auto end = static_cast<std::int64_t>(invoice.Timestamp + invoice.Expiry);
    return fail(bolt11Error("the invoice expired at " + Time::fromUnix(end).format()));
  }
  return ok();
}

Result<Bolt11Invoice> DecodePayable(std::string_view text, std::int64_t now) {
  auto inv = DecodeBolt11(text);
  if (!inv) return inv;
  if (auto s = CheckPayable(*inv, now); !s) return std::unexpected(s.error());
  return inv;
}

Status CheckPreimage(const Bolt11Invoice& invoice, std::string_view preimage_hex) {
  auto p = hexDecode(preimage_hex);
  if (!p || p->size() != 32) return fail(bolt11Error("the preimage is not 32 bytes of hex"));
  if (sha256(*p) != invoice.PaymentHash) return fail(kPreimageMismatch);
  return ok();
}

Status CheckPreimage(std::string_view bolt11, std::string_view preimage_hex) {
  auto inv = DecodeBolt11(bolt11);
  if (!inv) return std::unexpected(inv.error());
  return CheckPreimage(*inv, preimage_hex);
}

}  // namespace qb::cashu
