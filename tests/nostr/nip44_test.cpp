/*
 * Checks the key two parties derive from one's secret key and the other's public key: against
 * published vectors, for symmetry with fresh keys, and for the exact error given to each kind of
 * bad public key.
 */
#include "nostr/nip44.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "nostr/vectors.h"

namespace qb::nostr {
namespace {

TEST(ConversationKey, OfficialVectors) {
  auto v = test::loadVectors("nip44_conversation_key.json");
  int valid = 0, invalid = 0;
  for (const auto& c : v["cases"]) {
    std::string sec = c["sec1"], pub = c["pub2"];
    SCOPED_TRACE(testing::Message() << (c["valid"].get<bool>() ? "valid " : "invalid ") << c["index_in_source"]);
    // An invalid case fails either as a secret key or in the agreement.
    auto sk = SecretKey::parse(sec);
    // Carries a parse error over into the same result type, so both ways of failing meet in one
    // check below.
    Result<Hash32> key = sk ? conversationKey(*sk, pub) : Result<Hash32>(fail(sk.error()));
    if (c["valid"].get<bool>()) {
      ++valid;
      ASSERT_TRUE(key.has_value()) << key.error().text();
      EXPECT_EQ(hexEncode(key->data(), key->size()), c["conversation_key"]);
    } else {
      ++invalid;
      EXPECT_FALSE(key.has_value());
    }
  }
  // Fixed counts catch a vector file that was cut short; with an empty list the loop alone would
  // pass.
  EXPECT_EQ(valid, 13);
  EXPECT_EQ(invalid, 8);
}

// Both sides of a conversation arrive at the same key.
TEST(ConversationKey, IsSymmetric) {
  SecretKey a = SecretKey::generate(), b = SecretKey::generate();
  auto ab = conversationKey(a, b.publicKeyHex());
  auto ba = conversationKey(b, a.publicKeyHex());
  ASSERT_TRUE(ab.has_value() && ba.has_value());
  EXPECT_EQ(*ab, *ba);
}

TEST(ConversationKey, ErrorTexts) {
  const auto sec = SecretKey::parse("315aa38861b4f76a100dc57ad391c8c9f8016368039807d265259375b937d4a2");
  ASSERT_TRUE(sec.has_value());
  const std::string pub = "c2f9d9948dc8c7c38321e4b85c8558872eafa0641cd269db76848a6073e69133";
  struct Case {
    std::string pub, want;
  };
  // Cutting two hex digits leaves 31 bytes and adding two makes 33. The 64 f's have the right
  // length but exceed the field prime, so they cannot be an x coordinate.
  const Case cases[] = {
      {"zz", "nip44: bad public key: \"z\" is not a hex digit"},
      {pub.substr(2), "nip44: bad public key: length 31, not 32 bytes"},
      {pub + "00", "nip44: bad public key: length 33, not 32 bytes"},
      {std::string(64, 'f'), "nip44: bad public key: not on the curve"},
  };
  for (const auto& c : cases) {
    auto key = conversationKey(*sec, c.pub);
    ASSERT_FALSE(key.has_value()) << c.want;
    EXPECT_EQ(key.error().text(), c.want);
  }
}

}  // namespace
}  // namespace qb::nostr
