#include "cashu/bolt11.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include "base/secp.h"
#include "cashu/test_util.h"

namespace qb::cashu {
namespace {

using testing::unhex;

// Examples published in BOLT #11, all signed by the node key below.
const std::string kPayee = "03e7156ae33b0a208d0744199163177e909e80176e55d97a2f221ede0f934dd9ad";
const std::string kNodeKey = "e126f68f7eafcc8b74f54d269fe206be715000f94dac067d1c04a8ca3b2db734";
const std::string kHash = "0001020304050607080900010203040506070809000102030405060708090102";
const std::string kSecret(64, '1');
const std::string kListHash = "3925b6f67e2c340036ed12093dd44e0368df1b6ea26c53dbe4811f58fd5db8c1";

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
const std::string kHashedList =
    "lnbc20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcy"
    "q5rqwzqfqypqhp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98klysy043l2ahrqs9qrsgq7ea976txfraylvgzuxs8kgcw23ezlrszfnh8r6qtf"
    "pr6cxga50aj6txm9rxrydzd06dfeawfk6swupvz4erwnyutnjq7x39ymw6j38gp7ynn44";
const std::string kTestnetFallback =
    "lntb20m1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygshp58yjmdan79s6qqdhdzgynm4zwqd5d7xmw5fk98kl"
    "ysy043l2ahrqspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqypqfpp3x9et2e20v6pu37c5d9vax37wxq72un989qrsgqdj5"
    "45axuxtnfemtpwkc45hx9d2ft7x04mt8q7y6t0k2dge9e7h8kpy9p34ytyslj3yu569aalz2xdk8xkd7ltxqld94u8h2esmsmacgpghe9k8";

std::string hex(const Hash32& h) { return hexEncode(h.data(), h.size()); }
std::string hex(const std::array<std::uint8_t, 33>& k) { return hexEncode(k.data(), k.size()); }

// ------------------------------------------------------- a test encoder
// Crafts invoices the examples do not cover: words are re-signed with the
// examples' node key (or another) and the checksum is computed afresh.

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

std::uint32_t polymod(const std::vector<std::uint8_t>& v) {
  static constexpr std::uint32_t g[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t c = 1;
  for (auto x : v) {
    auto t = c >> 25;
    c = ((c & 0x1ffffff) << 5) ^ x;
    for (int i = 0; i < 5; ++i) c ^= ((t >> i) & 1) ? g[i] : 0;
  }
  return c;
}

std::string withChecksum(const std::string& hrp, std::vector<std::uint8_t> words) {
  std::vector<std::uint8_t> v;
  for (char c : hrp) v.push_back(static_cast<std::uint8_t>(c) >> 5);
  v.push_back(0);
  for (char c : hrp) v.push_back(static_cast<std::uint8_t>(c) & 31);
  v.insert(v.end(), words.begin(), words.end());
  v.insert(v.end(), 6, 0);
  const std::uint32_t mod = polymod(v) ^ 1;
  for (int i = 0; i < 6; ++i) words.push_back((mod >> (5 * (5 - i))) & 31);
  std::string out = hrp + "1";
  for (auto w : words) out += kCharset[w];
  return out;
}

std::vector<std::uint8_t> toWords(const Bytes& b) {
  std::vector<std::uint8_t> w;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto x : b) {
    acc = (acc << 8) | x;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      w.push_back((acc >> bits) & 31);
    }
  }
  if (bits > 0) w.push_back((acc << (5 - bits)) & 31);
  return w;
}

Bytes toBytesPadded(const std::vector<std::uint8_t>& w) {
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (auto x : w) {
    acc = (acc << 5) | x;
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
  return out;
}

std::vector<std::uint8_t> field(char type, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> f{static_cast<std::uint8_t>(kCharset.find(type)), static_cast<std::uint8_t>(data.size() / 32),
                              static_cast<std::uint8_t>(data.size() % 32)};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

struct Signing {
  std::string key = kNodeKey;
  bool high_s = false;
};

// Signs hrp + words (timestamp and fields) and adds signature and checksum.
std::string sign(const std::string& hrp, std::vector<std::uint8_t> words, Signing how = {}) {
  Bytes msg(hrp.begin(), hrp.end());
  Bytes packed = toBytesPadded(words);
  msg.insert(msg.end(), packed.begin(), packed.end());
  const Hash32 digest = sha256(msg);
  const Bytes sk = unhex(how.key);
  secp256k1_ecdsa_recoverable_signature rs;
  EXPECT_TRUE(secp256k1_ecdsa_sign_recoverable(secp(), &rs, digest.data(), sk.data(), nullptr, nullptr));
  Bytes sig(65);
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(secp(), sig.data(), &recid, &rs);
  if (how.high_s) {
    // s -> n - s, which flips the parity of R's y in the recovery id.
    Bytes s(sig.begin() + 32, sig.begin() + 64);
    EXPECT_EQ(secp256k1_ec_seckey_negate(secp(), s.data()), 1);
    std::copy(s.begin(), s.end(), sig.begin() + 32);
    recid ^= 1;
  }
  sig[64] = static_cast<std::uint8_t>(recid);
  auto sw = toWords(sig);
  words.insert(words.end(), sw.begin(), sw.end());
  return withChecksum(hrp, words);
}

std::vector<std::uint8_t> timestamp(std::uint64_t t) {
  std::vector<std::uint8_t> w(7);
  for (int i = 6; i >= 0; --i, t >>= 5) w[i] = t & 31;
  return w;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string payeeOf(const std::string& sk_hex) {
  secp256k1_pubkey pk;
  const Bytes sk = unhex(sk_hex);
  EXPECT_TRUE(secp256k1_ec_pubkey_create(secp(), &pk, sk.data()));
  std::array<std::uint8_t, 33> out;
  std::size_t n = 33;
  secp256k1_ec_pubkey_serialize(secp(), out.data(), &n, &pk, SECP256K1_EC_COMPRESSED);
  return hex(out);
}

// ---------------------------------------------------------------- tests

TEST(Bolt11, PublishedExamples) {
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
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(inv->Network, c.network);
    EXPECT_EQ(inv->AmountMsat, c.msat);
    EXPECT_EQ(inv->Timestamp, 1496314658u);
    EXPECT_EQ(hex(inv->PaymentHash), kHash);
    ASSERT_TRUE(inv->PaymentSecret);
    EXPECT_EQ(hex(*inv->PaymentSecret), kSecret);
    EXPECT_EQ(inv->Description, c.description);
    EXPECT_EQ(inv->DescriptionHash ? hex(*inv->DescriptionHash) : "", c.description_hash);
    EXPECT_EQ(inv->Expiry, c.expiry);
    EXPECT_EQ(inv->MinFinalCltvExpiry, 18u);
    EXPECT_EQ(hex(inv->Payee), kPayee) << "recovered from the signature";
    EXPECT_FALSE(inv->PayeeFromTag);
    // Upper case and a URI prefix read the same.
    std::string upper = c.text;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto u = DecodeBolt11("LIGHTNING:" + upper);
    ASSERT_TRUE(u) << u.error().text();
    EXPECT_EQ(hex(u->Payee), kPayee);
  }
  EXPECT_EQ(DecodeBolt11(kCoffee)->AmountSat(), 250000u);
  EXPECT_FALSE(DecodeBolt11(kDonation)->AmountSat());
  auto coffee = DecodeBolt11(kCoffee);
  EXPECT_FALSE(coffee->ExpiredAt(1496314658 + 59));
  EXPECT_TRUE(coffee->ExpiredAt(1496314658 + 60));
}

TEST(Bolt11, OurEncoderReproducesAnExample) {
  // Re-signing the example's data with its published key gives the example
  // back (deterministic nonces), which pins the signed-bytes layout.
  const std::string data = kCoffee.substr(10, kCoffee.size() - 10 - 104 - 6);
  std::vector<std::uint8_t> words;
  for (char c : data) words.push_back(static_cast<std::uint8_t>(kCharset.find(c)));
  EXPECT_EQ(sign("lnbc2500u", words), kCoffee);
}

TEST(Bolt11, AmountsAndPrefixes) {
  const auto fields = cat({timestamp(1700000000), field('p', toWords(unhex(kHash)))});
  struct Case {
    std::string hrp;
    std::optional<std::uint64_t> msat;  // nullopt with error set: refused
    std::string error;
  } cases[] = {
      {"lnbc", std::nullopt, ""},
      {"lnbc1", 100000000000, ""},
      {"lnbc10n", 1000, ""},                      // 1 sat
      {"lnbc15n", 1500, ""},                      // 1.5 sats
      {"lnbc10p", 1, ""},                         // 1 msat
      {"lnbcrt210n", 21000, ""},                  // regtest
      {"lntbs5m", 500000000, ""},                 // signet
      {"lnbc184467440737u", 18446744073700000, ""},
      {"lnbc184467440737095516", std::nullopt, "amount too large"},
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
    if (!c.error.empty()) {
      ASSERT_FALSE(inv);
      EXPECT_NE(inv.error().text().find(c.error), std::string::npos) << inv.error().text();
      continue;
    }
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(inv->AmountMsat, c.msat);
  }
  auto sub = DecodeBolt11(sign("lnbc15n", fields));
  EXPECT_EQ(sub->AmountSat(), 2u) << "rounded up";
  EXPECT_TRUE(sub->SubSatAmount());
  EXPECT_FALSE(DecodeBolt11(sign("lnbc10n", fields))->SubSatAmount());
}

TEST(Bolt11, TaggedFields) {
  const auto ts = timestamp(1700000000);
  const auto p = field('p', toWords(unhex(kHash)));
  const std::string other_hash(64, 'a');
  const std::string other_key = std::string(63, '3') + "1";
  {
    SCOPED_TRACE("wrong-length fields skipped, unknown tags skipped, first payment hash wins");
    auto short_p = field('p', std::vector<std::uint8_t>(51, 3));
    auto inv = DecodeBolt11(sign("lnbc10n", cat({ts, short_p, field('v', {1, 2, 3}), p,
                                                 field('p', toWords(unhex(other_hash))), field('x', {1, 0}),
                                                 field('c', {4, 0}), field('9', {1, 2}), field('r', std::vector<std::uint8_t>(100, 7))})));
    ASSERT_TRUE(inv) << inv.error().text();
    EXPECT_EQ(hex(inv->PaymentHash), kHash);
    EXPECT_EQ(inv->Expiry, 32u);
    EXPECT_EQ(inv->MinFinalCltvExpiry, 128u);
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
    auto forged = DecodeBolt11(sign("lnbc10n", cat({ts, p, n}), {other_key}));
    ASSERT_FALSE(forged);
    EXPECT_NE(forged.error().text().find("does not verify"), std::string::npos) << forged.error().text();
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
    EXPECT_EQ(hex(inv->Payee), payeeOf(other_key));
  }
  struct Bad {
    const char* name;
    std::string text;
    const char* error;
  } bad[] = {
      {"no payment hash", sign("lnbc10n", cat({ts, field('d', toWords(Bytes{'h', 'i'}))})), "no payment hash"},
      {"field runs into the signature", sign("lnbc10n", cat({ts, p, {1, 1, 0}})), "runs into"},
      {"expiry beyond 60 bits", sign("lnbc10n", cat({ts, p, field('x', std::vector<std::uint8_t>(13, 1))})), "too long"},
      {"bad checksum", kCoffee.substr(0, kCoffee.size() - 1) + (kCoffee.back() == 'q' ? "p" : "q"), "checksum"},
      {"mixed case", "lnbc2500U" + kCoffee.substr(9), "mixed"},
      {"no separator", "lnbcpvjluez", "separator"},
      {"character outside the alphabet", kCoffee.substr(0, 20) + "b" + kCoffee.substr(21), "alphabet"},
      {"too short", withChecksum("lnbc", std::vector<std::uint8_t>(100, 0)), "too short"},
      {"recovery id above 3", [&] {
         std::string s = sign("lnbc10n", cat({ts, p}));
         std::vector<std::uint8_t> w;
         for (char c : s.substr(8, s.size() - 8 - 6)) w.push_back(static_cast<std::uint8_t>(kCharset.find(c)));
         w.back() = 31;  // the last word holds the recovery id's low bits
         return withChecksum("lnbc10n", w);
       }(), "cannot be read"},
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
  std::vector<std::uint8_t> w;
  for (char c : tampered.substr(8, tampered.size() - 8 - 6)) w.push_back(static_cast<std::uint8_t>(kCharset.find(c)));
  w[0] ^= 1;  // the timestamp
  auto moved = DecodeBolt11(withChecksum("lnbc10n", w));
  if (moved) {
    EXPECT_NE(hex(moved->Payee), kPayee);
  }
}

TEST(Bolt11, PreimageCheck) {
  const Bytes preimage(32, 0x42);
  const Hash32 hash = sha256(preimage);
  const std::string text = sign("lnbcrt10n", cat({timestamp(1700000000), field('p', toWords(Bytes(hash.begin(), hash.end())))}));
  EXPECT_TRUE(CheckPreimage(text, hexEncode(preimage)));
  std::string upper = hexEncode(preimage);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(CheckPreimage(text, upper)) << "either letter case";

  auto wrong = CheckPreimage(text, std::string(64, '4'));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(kPreimageMismatch));
  // The hash itself is not its own preimage.
  auto hash_given = CheckPreimage(text, hexEncode(hash.data(), hash.size()));
  ASSERT_FALSE(hash_given);
  EXPECT_TRUE(hash_given.error().is(kPreimageMismatch));

  for (const std::string& bad : {std::string(""), std::string(62, '4'), std::string(66, '4'), std::string(64, 'g')}) {
    SCOPED_TRACE(bad);
    auto r = CheckPreimage(text, bad);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is(kPreimageMismatch)) << "unreadable, not a mismatch";
  }
  auto bad_invoice = CheckPreimage("lnbc1xyz", hexEncode(preimage));
  ASSERT_FALSE(bad_invoice);
  EXPECT_FALSE(bad_invoice.error().is(kPreimageMismatch));
}

}  // namespace
}  // namespace qb::cashu
