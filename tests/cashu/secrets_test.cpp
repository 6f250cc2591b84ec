/*
 * Checks the two derivations a wallet's ecash rests on: a 64-byte seed from a Nostr key, and from
 * a seed, a keyset id and a counter the secret and blinding factor of one output. Expected values
 * come from published vectors, from pinned constants and from an HMAC message put together by
 * hand. The same input must give the same output every time, whether through the one-off function
 * or a reused deriver.
 */
#include "cashu/secrets.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace qb::cashu {
namespace {

using testing::bytesToString;
using testing::loadVectors;
using testing::unhex;

TEST(DeriveV2Vectors, SecretsAndBlindingFactors) {
  auto v = loadVectors("nut13_secrets_v01.json");
  // The exact count also guarantees that case 0 exists, whose seed is read next.
  ASSERT_EQ(v["cases"].size(), 5u);
  // One deriver for all counters: reusing the keyed MAC must not leak state
  // from one derivation into the next.
  Bytes seed = unhex(v["cases"][0]["seed_hex"].get<std::string>());
  Deriver batch(seed);
  for (const auto& c : v["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    // batch was keyed with the seed of case 0, so comparing it with the other cases makes sense
    // only while they all share that seed.
    ASSERT_EQ(c["seed_hex"], v["cases"][0]["seed_hex"]);
    auto id = c["keyset_id"].get<std::string>();
    auto counter = c["counter"].get<std::uint64_t>();

    auto d = DeriveV2(unhex(c["seed_hex"].get<std::string>()), id, counter);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->secret, c["secret"].get<std::string>());
    EXPECT_EQ(d->r.hex(), c["r"].get<std::string>());

    auto b = batch.derive(id, counter);
    ASSERT_TRUE(b);
    // d has just been matched against the vector, so agreeing with it is as good as matching the
    // vector again.
    EXPECT_EQ(b->secret, d->secret);
    EXPECT_EQ(b->r, d->r);
  }
}

// The base message, spelled out byte by byte for the shortest valid id.
TEST(DeriveV2, SingleByteIdAndBigEndianCounter) {
  const Bytes seed = unhex(std::string(128, 'a'));
  // The third value has eight different bytes, so any mix-up in byte order shows. The last is the
  // largest counter there is.
  const std::uint64_t counters[] = {0, 1, 0x0102030405060708ull, ~0ull};
  for (std::uint64_t counter : counters) {
    SCOPED_TRACE(counter);
    // The message is the label, the id as raw bytes, the counter in eight bytes with the highest
    // first, and one closing byte. Counter 1 therefore adds seven zero bytes and then 01.
    std::string base = "Cashu_KDF_HMAC_SHA256";
    base += '\x01';
    for (int shift = 56; shift >= 0; shift -= 8) base += static_cast<char>(counter >> shift);
    // The closing byte is 00 for the secret and 01 for r. It is appended as a char, because a
    // string literal holding only a zero byte would add nothing.
    Hash32 secret = hmacSha256(bytesToString(seed), base + '\x00');
    Hash32 r = hmacSha256(bytesToString(seed), base + '\x01');

    auto d = DeriveV2(seed, "01", counter);
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->secret, hexEncode(secret.data(), secret.size()));
    // r has to be a scalar, so its digest is reduced modulo the group order. The secret is the
    // plain digest in hex.
    EXPECT_EQ(d->r.hex(), Scalar::reduce(r)->hex());
  }
}

// The id goes into the message as decoded bytes, so both spellings must lead to the same secret
// and r.
TEST(DeriveV2, IdLetterCaseDoesNotMatter) {
  const Bytes seed = unhex(std::string(128, '5'));
  const std::string lower = "015ba18a8adcd02e715a58358eb618da4a4b3791151a4bee5e968bb88406ccf76a";
  const std::string upper = "015BA18A8ADCD02E715A58358EB618DA4A4B3791151A4BEE5E968BB88406CCF76A";
  for (std::uint64_t counter : {0ull, 7ull}) {
    auto a = DeriveV2(seed, lower, counter);
    auto b = DeriveV2(seed, upper, counter);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->secret, b->secret);
    EXPECT_EQ(a->r, b->r);
  }
}

// An id must be whole bytes of hex that begin with 01. The error quotes the id with escapes, so a
// line break inside it cannot split the message.
TEST(DeriveV2, OnlyVersion01Ids) {
  const Bytes seed = unhex(std::string(128, '5'));
  struct Case {
    const char* name;
    std::string id;
    std::string error;
  } cases[] = {
      {"empty", "", R"(cashu: keyset "" is not a version-01 keyset)"},
      {"version 00", "00456a94ab4e1c46", R"(cashu: keyset "00456a94ab4e1c46" is not a version-01 keyset)"},
      {"version 02", "02ab", R"(cashu: keyset "02ab" is not a version-01 keyset)"},
      {"odd length", "015", R"(cashu: keyset "015" is not a version-01 keyset)"},
      {"half a byte", "1", R"(cashu: keyset "1" is not a version-01 keyset)"},
      {"not hex", "01zz", R"(cashu: keyset "01zz" is not a version-01 keyset)"},
      {"quoted with escapes", "01\"\n", R"(cashu: keyset "01\"\n" is not a version-01 keyset)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DeriveV2(seed, c.id, 0);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), c.error);
  }
}

TEST(SeedFromNostrKey, FixedForEveryKey) {
  // Pinned values: every wallet's proofs hang on this derivation, so any
  // change to the label or the construction must fail here.
  struct Case {
    // The key is 32 bytes in hex and the seed 64.
    std::string key;
    std::string seed;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000001",
       "e68e8b0a5176a50018518e40d934fd167485c8b4a4bdca266c670816cd2908bb"
       "91c89bde5234c2e8ae70366ff56531504b9b46512fc829fd6e4dac5283218031"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "ca312e3d8c6ebcb71a3004e9b5164df9700441105130d7b4cb2f0e65a339931f"
       "02483e9fbd3793828f2d2927be58d0eb6caaf543b6051f6a3efc2e282e6528c0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Bytes key = unhex(c.key);
    Seed s = SeedFromNostrKey(key);
    EXPECT_EQ(hexEncode(s.bytes().data(), s.bytes().size()), c.seed);
    Seed again = SeedFromNostrKey(key);
    EXPECT_TRUE(std::equal(s.bytes().begin(), s.bytes().end(), again.bytes().begin()));
  }
}

}  // namespace
}  // namespace qb::cashu
