/*
 * Checks how Lightning invoices are decoded and when a payer accepts them. Most tests follow one
 * path: fields are built as 5-bit words, sign() turns them into invoice text with a valid
 * signature and checksum, and the decoder's result or error text is compared. Decoding, which asks
 * whether the text is well formed, is tested apart from payability, which also looks at amount,
 * payment secret, features and the clock. Published examples tie the local encoder to the
 * standard, so that encoder and decoder cannot merely agree with each other. The last test matches
 * preimages against an invoice's payment hash.
 */
#include "cashu/bolt11.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "base/secp.h"
#include "cashu/bolt11_writer.h"
#include "cashu/test_util.h"

namespace qb::cashu {
namespace {

using namespace testing;

// Examples published in BOLT #11, all signed by the node key below.
const std::string& kPayee = kExamplePayee;
// Private key behind kPayee. An invoice signed with it must decode to kPayee, whether the key is
// recovered from the signature or named by a field.
const std::string& kNodeKey = kExampleNodeKey;
// Payment hash shared by the published examples and by most invoices built here: 32 bytes as 64
// lower-case hex digits, the form hex() is compared with.
const std::string kHash = "0001020304050607080900010203040506070809000102030405060708090102";
// 64 digits of 1 are 32 bytes of 0x11, the payment secret expected in each of the five examples
// below.
const std::string kSecret(64, '1');
const std::string kListHash = "3925b6f67e2c340036ed12093dd44e0368df1b6ea26c53dbe4811f58fd5db8c1";

// Names no amount: the 1 after lnbc is the separator, not a digit of the amount. It carries no
// expiry either, so the 3600-second default shows.
const std::string kDonation =
    "lnbc1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5"
    "rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6twvus8g6rfwvs8qun0dfjkxaq9qrsgq357wnc5r2ueh7ck6q93dj32dlqnls087"
    "fxdwk8qakdyafkq3yap9us6v52vjjsrvywa6rt52cm9r9zqt8r2t7mlcwspyetp5h2tztugp9lfyql";
const std::string kCoffee =
    "lnbc2500u1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyq"
    "cyq5rqwzqfqypqdq5xysxxatsyp3k7enxv4jsxqzpu9qrsgquk0rl77nj30yxdy8j9vdx85fkpmdla2087ne0xh8nhedh8w27kyke0lp53ut353s06"
    "fv3qfegext0eh0ymjpf39tuven09sam30g4vgpfna3rh";
const std::string kNonsense =
    "lnbc2500u1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyq"
    "cyq5rqwzqfqypqdpquwpc4curk03c9wlrswe78q4eyqc7d8d0xqzpu9qrsgqhtjpauu9ur7fw2thcl4y9vfvh4m9wlfyz2gem29g5ghe2aak2pm3ps"
    "8fdhtceqsaagty2vph7utlgj48u0ged6a337aewvraedendscp573dxr";
// Commits to a long description by its hash, so the decoded Description must be absent and
// DescriptionHash set.
const std::string kHashedList =
    "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcy"
    "q5rqwzqfqypqhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqs9qrsgq7ea976txfraylvgzuxs8kgcw23ezlrszfnh8r6qtf"
    "pr6cxga50aj6txm9rxrydzd06dfeawfk6swupvz4erwnyutnjq7x39ymw6j38gp7ynn44";
// Testnet prefix, and a fallback address field that the decoder has to step over without losing
// its place in the fields that follow.
const std::string kTestnetFallback =
    "lntb20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygshp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98kl"
    "ysy043l2ahrqspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqfpp3x9et2e20v6pu37c5d9vax37wxq72un989qrsgqdj5"
    "45axuxtnfemtpwkc45hx9d2ft7x04mt8q7y6t0k2dge9e7h8kpy9p34ytyslj3yu569aalz2xdk8xkd7ltxqld94u8h2esmsmacgpghe9k8";

// Two overloads, because a hash and a compressed public key (33 bytes) are arrays of different
// size and so different types.
std::string hex(const Hash32& h) { return hexEncode(h.data(), h.size()); }
std::string hex(const std::array<std::uint8_t, 33>& k) { return hexEncode(k.data(), k.size()); }

// With the default Signing the result is signed by the example node key, which is why tests that
// pass no key expect kPayee. Its first member replaces the key, and its second asks for the high-S
// form of the signature.
std::string sign(const std::string& hrp, Words words, Signing how = {}) {
  return signInvoice(hrp, std::move(words), how);
}

// ---------------------------------------------------------------- tests

TEST(Bolt11, PublishedExamples) {
  // Amounts are in millisatoshis. One bitcoin is 100,000,000,000 msat, so u (a millionth) is worth
  // 100,000 and 2500u gives 250,000,000; m (a thousandth) is worth 100,000,000 and 20m gives
  // 2,000,000,000.
  struct Case {
    const char* name;
    std::string text;
    std::string network;
    std::optional<std::uint64_t> msat;
    std::optional<std::string> description;
    std::string description_hash;
    std::uint64_t expiry;
  } cases[] = {
      {"donation, any amount", kDonation, "bc", std::nullopt, "Please consider supporting this project", "", 3600},
      {"2500u with expiry", kCoffee, "bc", 250000000, "1 cup coffee", "", 60},
      {"UTF-8 description", kNonsense, "bc", 250000000, "ナンセンス 1杯", "", 60},
      {"description hash", kHashedList, "bc", 2000000000, std::nullopt, kListHash, 3600},
      {"testnet, fallback field skipped", kTestnetFallback, "tb", 2000000000, std::nullopt, kListHash, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inv = DecodeBolt11(c.text);
    // ASSERT rather than EXPECT, since the lines below dereference inv and must not run on an
    // error.
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(inv->Network, c.network);
    EXPECT_EQ(inv->AmountMsat, c.msat);
    EXPECT_EQ(inv->Timestamp, 1496314658u);
    EXPECT_EQ(hex(inv->PaymentHash), kHash);
    ASSERT_TRUE(inv->PaymentSecret);
    EXPECT_EQ(hex(*inv->PaymentSecret), kSecret);
    // Both sides are optionals, so this also checks that an invoice with only a description hash
    // reports no description, rather than an empty one.
    EXPECT_EQ(inv->Description, c.description);
    EXPECT_EQ(inv->DescriptionHash ? hex(*inv->DescriptionHash) : "", c.description_hash);
    EXPECT_EQ(inv->Expiry, c.expiry);
    // The default of 18 blocks, expected here for each example.
    EXPECT_EQ(inv->MinFinalCltvExpiry, 18u);
    EXPECT_EQ(hex(inv->Payee), kPayee) << "recovered from the signature";
    // The examples have no n field, so the payee has to come from signature recovery.
    EXPECT_FALSE(inv->PayeeFromTag);
    // Upper case and a URI prefix read the same.
    std::string upper = c.text;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto u = DecodeBolt11("LIGHTNING:" + upper);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(hex(u->Payee), kPayee);
  }
  // 250,000,000 msat is exactly 250,000 sats, so nothing is rounded here; a fractional case is in
  // AmountsAndPrefixes.
  EXPECT_EQ(DecodeBolt11(kCoffee)->SatsRoundedUp(), 250000u);
  EXPECT_FALSE(DecodeBolt11(kDonation)->SatsRoundedUp());
  auto coffee = DecodeBolt11(kCoffee);
  // The expiry second itself counts as expired: with an expiry of 60, timestamp + 59 is still good
  // and timestamp + 60 is not.
  EXPECT_FALSE(coffee->ExpiredAt(1496314658 + 59));
  EXPECT_TRUE(coffee->ExpiredAt(1496314658 + 60));
}

TEST(Bolt11, OurEncoderReproducesAnExample) {
  // Re-signing the example's data with its published key gives the example
  // back (deterministic nonces), which pins the signed-bytes layout.
  const std::string data = kCoffee.substr(10, kCoffee.size() - 10 - 104 - 6);
  // The offsets cut out the unsigned data words: the first 10 characters are lnbc2500u and the
  // separator, the last 6 are the checksum, and the 104 before those are the signature (65 bytes,
  // or 520 bits, at 5 bits a character).
  EXPECT_EQ(sign("lnbc2500u", wordsOf(data)), kCoffee);
}

TEST(Bolt11, AmountsAndPrefixes) {
  // Timestamp and payment hash are enough for DecodeBolt11. The missing payment secret matters
  // only to the payer's check, so these invoices still decode.
  const auto fields = cat({timestamp(1700000000), field('p', toWords(unhex(kHash)))});
  // One n is 100 msat and one p a tenth of a msat, so 10p is 1 msat and 11p is refused. The upper
  // limit is that of 64 bits: 184467440737095516n is 18446744073709551600 msat and fits, one n
  // more does not. The long p case would fit once divided by ten, but its digits alone exceed 64
  // bits and it is refused.
  struct Case {
    std::string hrp;
    std::optional<std::uint64_t> msat;  // nullopt with error set: refused
    std::string error;
  } cases[] = {
      {"lnbc", std::nullopt, ""},
      {"lnbc1", 100000000000, ""},
      {"lnbc10n", 1000, ""},       // 1 sat
      {"lnbc15n", 1500, ""},       // 1.5 sats
      {"lnbc10p", 1, ""},          // 1 msat
      {"lnbcrt210n", 21000, ""},   // regtest
      {"lntbs5m", 500000000, ""},  // signet
      {"lnbc184467440737u", 18446744073700000, ""},
      {"lnbc184467440737095516", std::nullopt, "amount too large"},
      {"lnbc184467440737095516n", 18446744073709551600u, ""},  // 16 msat below 2^64
      {"lnbc184467440737095517n", std::nullopt, "amount too large"},
      {"lnbc18446744073709551620p", std::nullopt, "amount too large"},
      {"lnbc11p", std::nullopt, "sub-millisatoshi"},
      {"lnbc0n", std::nullopt, "zero"},
      {"lnbc010n", std::nullopt, "leading zero"},
      {"lnbc10x", std::nullopt, "multiplier"},
      {"lnbcu", std::nullopt, "unknown network"},  // a multiplier without digits reads as a network
      {"lnxy10n", std::nullopt, "unknown network"},
      {"bc10n", std::nullopt, "\"ln\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hrp);
    auto inv = DecodeBolt11(sign(c.hrp, fields));
    // An empty error means the prefix must decode. It is the error, not msat, that tells the cases
    // apart, since plain lnbc is valid with no amount.
    if (!c.error.empty()) {
      ASSERT_FALSE(inv);
      EXPECT_NE(inv.error().text().find(c.error), std::string::npos) << inv.error().text();
      continue;
    }
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(inv->AmountMsat, c.msat);
  }
  auto sub = DecodeBolt11(sign("lnbc15n", fields));
  // 1,500 msat is 1.5 sats, and rounding down to 1 would fall short of the invoice.
  EXPECT_EQ(sub->SatsRoundedUp(), 2u) << "rounded up";
  EXPECT_TRUE(sub->SubSatAmount());
  EXPECT_FALSE(DecodeBolt11(sign("lnbc10n", fields))->SubSatAmount());
  // 18446744073709551.6 sats rounds up to ...552. Rounding by adding 999 msat before dividing
  // would overflow 64 bits here, so this case guards the order of the arithmetic.
  EXPECT_EQ(DecodeBolt11(sign("lnbc184467440737095516n", fields))->SatsRoundedUp(), 18446744073709552u);
}

TEST(Bolt11, PublishedVectors) {
  const auto v = loadVectors("bolt11.json");
  // The count is pinned so that vectors lost from the file fail the test instead of quietly
  // shrinking it.
  ASSERT_EQ(v["valid"].size(), 15u);
  for (const auto& c : v["valid"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    const std::string text = c["invoice"];
    auto inv = DecodeBolt11(text);
    ASSERT_TRUE(inv) << inv.error().text();
    std::string lower = text;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Text is the lower-case form of the invoice whatever case came in, so the expected value is
    // lowered first.
    EXPECT_EQ(inv->Text, lower);
    EXPECT_EQ(inv->Network, c["network"]);
    if (c["amount_msat"].is_null()) {
      EXPECT_FALSE(inv->AmountMsat);
    } else {
      // The vectors hold amounts as decimal strings, hence the conversion.
      EXPECT_EQ(inv->AmountMsat, std::stoull(c["amount_msat"].get<std::string>()));
    }
    const std::uint64_t ts = c["timestamp"];
    EXPECT_EQ(inv->Timestamp, ts);
    EXPECT_EQ(hex(inv->PaymentHash), c["payment_hash"]);
    // Some vectors may give no payee; for those the recovered key is not compared.
    if (!c["payee"].is_null()) {
      EXPECT_EQ(hex(inv->Payee), c["payee"]);
    }
    // A vector without expiry_seconds expects the default hour.
    const std::uint64_t expiry = c.value("expiry_seconds", std::uint64_t{3600});
    EXPECT_EQ(inv->Expiry, expiry);
    if (c.contains("description")) {
      EXPECT_EQ(inv->Description, c["description"].get<std::string>());
    }
    if (c.contains("description_hash")) {
      ASSERT_TRUE(inv->DescriptionHash);
      EXPECT_EQ(hex(*inv->DescriptionHash), c["description_hash"]);
    }
    // A payer takes those with an amount, until they expire.
    const auto now = static_cast<std::int64_t>(ts);
    // The clock is set to the invoice's own timestamp, so expiry cannot be the reason for a
    // refusal.
    auto payable = DecodePayable(text, now);
    if (c["amount_msat"].is_null()) {
      ASSERT_FALSE(payable);
      EXPECT_EQ(payable.error().text(), "bolt11: the invoice names no amount (this wallet pays only invoices that do)");
    } else {
      EXPECT_TRUE(payable) << payable.error().text();
      // Timestamp plus expiry is the first second at which the invoice counts as expired.
      auto late = DecodePayable(text, now + static_cast<std::int64_t>(expiry));
      ASSERT_FALSE(late);
      EXPECT_NE(late.error().text().find("bolt11: the invoice expired at "), std::string::npos);
    }
  }

  // In the file's order.
  const char* why[] = {"the invoice requires feature 100, which this wallet does not know",
                       "bad checksum",
                       "no separator",
                       "mixed upper and lower case",
                       "no payee key recovered from the signature",
                       "invoice too short",
                       "unknown amount multiplier",
                       "amount has sub-millisatoshi precision",
                       "the invoice has no payment secret",
                       "signature not in lower-S form"};
  // Must stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(v["invalid"].size(), std::size(why));
  for (std::size_t i = 0; i < std::size(why); ++i) {
    const auto& c = v["invalid"][i];
    SCOPED_TRACE(c["name"].get<std::string>());
    // DecodePayable rather than DecodeBolt11: some of these invoices, such as those with an
    // unknown required feature or no payment secret, are well formed and are refused only by the
    // payer's check.
    auto inv = DecodePayable(c["invoice"].get<std::string>(), 1496314658);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().text(), "bolt11: " + std::string(why[i]));
  }
}

TEST(Bolt11, WhatAPayerRefuses) {
  const std::uint64_t t = 1700000000;  // 2023-11-14T22:13:20Z
  const auto p = field('p', toWords(unhex(kHash)));
  const auto secret = field('s', toWords(Bytes(32, 0x11)));
  // Takes feature bit numbers. An even bit makes a feature required, an odd one optional, so an
  // unknown 10 or 100 is refused while 99 and 101 are ignored.
  auto features = [](std::initializer_list<unsigned> bits) { return field('9', featureWords(bits)); };
  const auto usual = features({8, 14});
  // Each refused case departs from the payable one in one respect, so the error can have one
  // cause. A 32-byte value takes 52 words (256 bits at 5 a word), so a secret of 51 words is
  // skipped and counts as missing. The last case adds an expiry of 2^60 - 1 to timestamp 0, which
  // must neither overflow nor read as expired.
  struct Case {
    const char* name;
    std::string hrp;
    Words words;
    std::int64_t now;
    std::string error;  // empty: payable
  } cases[] = {
      {"payable", "lnbcrt10n", cat({timestamp(t), p, secret, usual}), t, ""},
      {"no amount", "lnbcrt", cat({timestamp(t), p, secret, usual}), t,
       "the invoice names no amount (this wallet pays only invoices that do)"},
      {"no payment secret", "lnbcrt10n", cat({timestamp(t), p, usual}), t, "the invoice has no payment secret"},
      {"a payment secret of the wrong length is none", "lnbcrt10n",
       cat({timestamp(t), p, field('s', Words(51, 2)), usual}), t, "the invoice has no payment secret"},
      {"no feature field", "lnbcrt10n", cat({timestamp(t), p, secret}), t, ""},
      {"known features required", "lnbcrt10n", cat({timestamp(t), p, secret, features({8, 14, 16, 24, 48})}), t, ""},
      {"unknown features optional", "lnbcrt10n", cat({timestamp(t), p, secret, features({9, 15, 99, 101})}), t, ""},
      {"unknown feature 10 required", "lnbcrt10n", cat({timestamp(t), p, secret, features({8, 10, 14})}), t,
       "the invoice requires feature 10, which this wallet does not know"},
      {"unknown feature 100 required", "lnbcrt10n", cat({timestamp(t), p, secret, features({8, 14, 100})}), t,
       "the invoice requires feature 100, which this wallet does not know"},
      {"a second before the default hour ends", "lnbcrt10n", cat({timestamp(t), p, secret, usual}), t + 3599, ""},
      {"the default hour over", "lnbcrt10n", cat({timestamp(t), p, secret, usual}), t + 3600,
       "the invoice expired at 2023-11-14T23:13:20Z"},
      {"one minute over", "lnbcrt10n", cat({timestamp(t), p, secret, usual, field('x', intWords(60))}), t + 60,
       "the invoice expired at 2023-11-14T22:14:20Z"},
      {"issued in 1970", "lnbcrt10n", cat({timestamp(0), p, secret, usual}), t,
       "the invoice expired at 1970-01-01T01:00:00Z"},
      {"dated a day ahead", "lnbcrt10n", cat({timestamp(t + 86400), p, secret, usual}), t, ""},
      {"an expiry of 60 bits never ends", "lnbcrt10n",
       cat({timestamp(0), p, secret, usual, field('x', intWords((std::uint64_t{1} << 60) - 1))}), t, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = sign(c.hrp, c.words);
    auto inv = DecodeBolt11(text);
    // Even the refused invoices must decode, which keeps the refusal in CheckPayable and out of
    // the decoder.
    ASSERT_TRUE(inv) << "well formed: " << inv.error().text();
    auto checked = CheckPayable(*inv, c.now);
    auto decoded = DecodePayable(text, c.now);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().text();
      EXPECT_TRUE(decoded) << decoded.error().text();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().text(), "bolt11: " + c.error);
    ASSERT_FALSE(decoded);
    // Both entry points must give the same message, whether the caller decodes first or in one
    // step.
    EXPECT_EQ(decoded.error().text(), checked.error().text());
  }
}

TEST(Bolt11, WhiteSpaceAroundIsTrimmedAndTheLengthCapCountsIt) {
  const std::string text = sign("lnbcrt10n", cat({timestamp(1700000000), payableFields(kHash)}));
  // White space is dropped before the URI scheme as well as after the invoice, and an upper-case
  // scheme in front of a lower-case invoice does not count as mixed case.
  for (const std::string& given :
       {" \t" + text + "\r\n", "\n" + text, "lightning:" + text + "\n", "\v\f LIGHTNING:" + text + " "}) {
    SCOPED_TRACE(given);
    auto inv = DecodeBolt11(given);
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(inv->Text, text) << "what the mint is given";
    EXPECT_EQ(hex(inv->PaymentHash), kHash);
  }
  std::string upper = text;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(DecodeBolt11(" " + upper + " ")->Text, text);

  // The line break goes into lnbcrt10n1, which is 10 characters long, and the rest follows
  // unchanged. The padded case is one character over the cap although its invoice is short, so the
  // length must be measured before trimming. With white space only, nothing is left after trimming
  // and the separator is what is missed.
  struct Bad {
    const char* name;
    std::string text;
    const char* error;
  } bad[] = {
      {"white space inside", text.substr(0, 30) + " " + text.substr(30),
       "bolt11: character outside the bech32 alphabet"},
      {"a line break inside the prefix", "lnbc\nrt10n1" + text.substr(10), "bolt11: bad character in the prefix"},
      {"white space only", " \r\n", "bolt11: no separator"},
      {"padded past the cap", std::string(kMaxInvoiceText + 1 - text.size(), ' ') + text, "bolt11: invoice too long"},
      {"9,000 characters", text + std::string(9000 - text.size(), 'q'), "bolt11: invoice too long"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto inv = DecodeBolt11(b.text);
    ASSERT_FALSE(inv);
    EXPECT_EQ(inv.error().text(), b.error);
  }
}

TEST(Bolt11, TaggedFields) {
  const auto ts = timestamp(1700000000);
  const auto p = field('p', toWords(unhex(kHash)));
  const std::string other_hash(64, 'a');
  // A second valid private key, for invoices signed by someone other than the example node.
  const std::string other_key = std::string(63, '3') + "1";
  {
    SCOPED_TRACE("wrong-length fields skipped, unknown tags skipped");
    // One word less and, below, one word more than the 52 a payment hash takes. Both must be
    // skipped, and neither may count as a second payment hash.
    auto short_p = field('p', Words(51, 3));
    auto long_p = field('p', Words(53, 3));
    auto inv = DecodeBolt11(sign("lnbc10n", cat({ts, short_p, field('v', {1, 2, 3}), p, long_p, field('x', {1, 0}),
                                                 field('c', {4, 0}), field('9', {1, 2}), field('r', Words(100, 7))})));
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(hex(inv->PaymentHash), kHash);
    // Numbers are read in base 32, high word first: {1, 0} is 1 * 32 + 0 = 32, and {4, 0} for the
    // c field is 128.
    EXPECT_EQ(inv->Expiry, 32u);
    EXPECT_EQ(inv->MinFinalCltvExpiry, 128u);
    // Features keeps the field's 5-bit words as they came, not packed into bytes.
    EXPECT_EQ(inv->Features, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(hex(inv->Payee), kPayee);
  }
  {
    SCOPED_TRACE("payee named by an n field");
    auto n = field('n', toWords(unhex(kPayee)));
    auto inv = DecodeBolt11(sign("lnbc10n", cat({ts, p, n})));
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_TRUE(inv->PayeeFromTag);
    EXPECT_EQ(hex(inv->Payee), kPayee);
    // The n field still names kPayee but another key signs. The signature is checked against the
    // named key, so this fails instead of yielding the other signer as payee.
    auto forged = DecodeBolt11(sign("lnbc10n", cat({ts, p, n}), {other_key}));
    ASSERT_FALSE(forged);
    EXPECT_NE(forged.error().text().find("does not verify"), std::string::npos) << forged.error().text();
    // Same key and data, but with the high-S signature, which verification against a named key
    // refuses.
    auto high = DecodeBolt11(sign("lnbc10n", cat({ts, p, n}), {kNodeKey, true}));
    ASSERT_FALSE(high);
    EXPECT_NE(high.error().text().find("lower-S"), std::string::npos) << high.error().text();
    // Without n, the high-S form still recovers the same key.
    auto recovered = DecodeBolt11(sign("lnbc10n", cat({ts, p}), {kNodeKey, true}));
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(hex(recovered->Payee), kPayee);
  }
  {
    SCOPED_TRACE("another signer is another payee");
    auto inv = DecodeBolt11(sign("lnbc10n", cat({ts, p}), {other_key}));
    ASSERT_TRUE(inv);
    // With no n field, whoever signed becomes the payee. Decoding succeeds and only the key
    // differs.
    EXPECT_EQ(hex(inv->Payee), payeeOf(other_key));
  }
  // Errors are matched by a part of their text. {1, 1, 0} is a tag whose length reads 1 * 32 + 0 =
  // 32 words with none left before the signature. 100 words are too short because timestamp and
  // signature alone take 7 + 104 = 111; the checksum there is valid, so length is the reason for
  // the refusal.
  struct Bad {
    const char* name;
    std::string text;
    const char* error;
  } bad[] = {
      {"no payment hash", sign("lnbc10n", cat({ts, field('d', toWords(Bytes{'h', 'i'}))})), "no payment hash"},
      {"two payment hashes", sign("lnbc10n", cat({ts, p, field('p', toWords(unhex(other_hash)))})),
       "more than one payment hash"},
      {"the same payment hash twice", sign("lnbc10n", cat({ts, p, p})), "more than one payment hash"},
      {"field runs into the signature", sign("lnbc10n", cat({ts, p, {1, 1, 0}})), "runs into"},
      {"expiry beyond 60 bits", sign("lnbc10n", cat({ts, p, field('x', Words(13, 1))})), "too long"},
      {"bad checksum", kCoffee.substr(0, kCoffee.size() - 1) + (kCoffee.back() == 'q' ? "p" : "q"), "checksum"},
      {"mixed case", "lnbc2500U" + kCoffee.substr(9), "mixed"},
      {"no separator", "lnbcpvjluez", "separator"},
      {"character outside the alphabet", kCoffee.substr(0, 20) + "b" + kCoffee.substr(21), "alphabet"},
      {"too short", withChecksum("lnbc", Words(100, 0)), "too short"},
      {"recovery id above 3",
       [&] {
         // Drops lnbc10n and the separator (8 characters) and the 6 checksum characters, leaving
         // data and signature words. The checksum is computed anew afterwards, or it would be
         // reported in place of the recovery id.
         std::string s = sign("lnbc10n", cat({ts, p}));
         Words w = wordsOf(s.substr(8, s.size() - 8 - 6));
         w.back() = 31;  // the last word holds the recovery id's low bits
         return withChecksum("lnbc10n", w);
       }(),
       "cannot be read"},
      {"too long", std::string(kMaxInvoiceText + 1, 'q'), "too long"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto inv = DecodeBolt11(b.text);
    ASSERT_FALSE(inv);
    EXPECT_NE(inv.error().text().find(b.error), std::string::npos) << inv.error().text();
  }
  // Tampering with signed data (checksum made right again) moves the payee.
  std::string tampered = sign("lnbc10n", cat({ts, p, field('d', toWords(Bytes{'a'}))}));
  Words w = wordsOf(tampered.substr(8, tampered.size() - 8 - 6));
  // The lowest bit of the first of seven timestamp words is worth 2^30 seconds, so 1700000000
  // becomes 626258176.
  w[0] ^= 1;  // the timestamp
  auto moved = DecodeBolt11(withChecksum("lnbc10n", w));
  // Recovery over changed data may fail or give some other key. Either outcome is fine as long as
  // the payee is not the original signer.
  if (moved) {
    EXPECT_NE(hex(moved->Payee), kPayee);
  }
}

TEST(Bolt11, PreimageCheck) {
  const Bytes preimage(32, 0x42);
  const Hash32 hash = sha256(preimage);
  // The hash is made from a known preimage. The invoice has no payment secret, so the successful
  // checks below show that CheckPreimage does not ask for a payable invoice.
  const std::string text =
      sign("lnbcrt10n", cat({timestamp(1700000000), field('p', toWords(Bytes(hash.begin(), hash.end())))}));
  EXPECT_TRUE(CheckPreimage(text, hexEncode(preimage)));
  std::string upper = hexEncode(preimage);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(CheckPreimage(text, upper)) << "either letter case";

  // Readable, being 32 bytes of 0x44, but with a different hash. This is the case that must carry
  // kPreimageMismatch.
  auto wrong = CheckPreimage(text, std::string(64, '4'));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(kPreimageMismatch));
  // The hash itself is not its own preimage.
  auto hash_given = CheckPreimage(text, hexEncode(hash.data(), hash.size()));
  ASSERT_FALSE(hash_given);
  EXPECT_TRUE(hash_given.error().is(kPreimageMismatch));

  // Empty, 31 bytes, 33 bytes, and the right length with a character that is not hex. These must
  // fail with another error, so that a caller can tell malformed input from a preimage that does
  // not fit.
  for (const std::string& bad : {std::string(""), std::string(62, '4'), std::string(66, '4'), std::string(64, 'g')}) {
    SCOPED_TRACE(bad);
    auto r = CheckPreimage(text, bad);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(kPreimageMismatch)) << "unreadable, not a mismatch";
  }
  auto bad_invoice = CheckPreimage("lnbc1xyz", hexEncode(preimage));
  ASSERT_FALSE(bad_invoice);
  // An invoice that cannot be decoded offers no hash to compare, so this must not be reported as a
  // mismatch either.
  EXPECT_FALSE(bad_invoice.error().is(kPreimageMismatch));
}

}  // namespace
}  // namespace qb::cashu
