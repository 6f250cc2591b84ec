#include "nostr/nip49.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "nostr/nip19.h"
#include "nostr/vectors.h"

namespace qb::nostr {
namespace {

std::string hexOf(const SecretKey& k) { return hexEncode(k.bytes().data(), k.bytes().size()); }

// Every valid vector opens with its password (and with the same password in
// other normal forms), and sealing its key again with its own salt and nonce
// gives the very same string: the writer agrees with the reader byte for byte.
TEST(Nip49, ValidVectorsBothWays) {
  auto v = test::loadVectors("nip49.json");
  ASSERT_FALSE(v["valid"].empty());
  for (const auto& c : v["valid"]) {
    const std::string text = c["ncryptsec"], password = c["password"], hex = c["secret_hex"];
    SCOPED_TRACE(text);
    EXPECT_TRUE(isNcryptsec(text));
    EXPECT_GT(text.size(), 90u);  // past bech32's usual length, which the reader must allow
    auto opened = decryptKey(text, password);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(hexOf(opened->key), hex);
    EXPECT_EQ(opened->logN, c["log_n"].get<int>());
    if (c.contains("key_security")) {
      EXPECT_EQ(static_cast<int>(opened->security), c["key_security"].get<int>());
    }
    for (const auto& other : c.value("password_other_forms", nlohmann::json::array())) {
      ASSERT_NE(other.get<std::string>(), password);
      auto again = decryptKey(text, other.get<std::string>());
      ASSERT_TRUE(again.has_value()) << again.error().text();
      EXPECT_EQ(hexOf(again->key), hex);
    }

    auto raw = bech32Decode("ncryptsec", text);
    ASSERT_TRUE(raw.has_value());
    std::array<std::uint8_t, 16> salt;
    std::array<std::uint8_t, 24> nonce;
    std::copy_n(raw->begin() + 2, 16, salt.begin());
    std::copy_n(raw->begin() + 18, 24, nonce.begin());
    auto sk = SecretKey::parse(hex);
    ASSERT_TRUE(sk.has_value());
    auto written = encryptKeyWith(*sk, password, opened->logN, opened->security, salt, nonce);
    ASSERT_TRUE(written.has_value()) << written.error().text();
    EXPECT_EQ(*written, text);
  }
}

// The five bad strings are refused, each for its own reason; a failed seal
// is told only as a wrong password, and no error text repeats the string or
// the password.
TEST(Nip49, InvalidVectorsRefused) {
  auto v = test::loadVectors("nip49.json");
  ASSERT_EQ(v["invalid"].size(), 5u);
  for (const auto& c : v["invalid"]) {
    const std::string text = c["ncryptsec"], password = c["password"], why = c["why"];
    SCOPED_TRACE(why);
    auto opened = decryptKey(text, password);
    ASSERT_FALSE(opened.has_value());
    const Error& e = opened.error();
    const bool sealBroken = why.find("version") == std::string::npos && why.find("checksum") == std::string::npos;
    EXPECT_EQ(e.find<WrongPassword>() != nullptr, sealBroken) << e.text();
    if (why.find("version") != std::string::npos) {
      EXPECT_NE(e.text().find("version 1"), std::string::npos);
    }
    if (why.find("checksum") != std::string::npos) {
      EXPECT_NE(e.text().find("checksum"), std::string::npos);
    }
    EXPECT_EQ(e.text().find(text.substr(10, 20)), std::string::npos);
    EXPECT_EQ(e.text().find(password), std::string::npos);
  }
}

// A fresh key sealed at each key-security value opens again with the same
// password and keeps its byte; salt and nonce are fresh each time.
TEST(Nip49, WrittenKeysOpenAgain) {
  const SecretKey sk = SecretKey::generate();
  for (auto sec : {KeySecurity::HandledInClear, KeySecurity::NeverInClear, KeySecurity::Untracked}) {
    auto a = encryptKey(sk, "pässword", 4, sec);
    auto b = encryptKey(sk, "pässword", 4, sec);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->size(), 162u);
    auto opened = decryptKey(*a, "pässword");
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(hexOf(opened->key), hexOf(sk));
    EXPECT_EQ(opened->security, sec);
    EXPECT_EQ(opened->logN, 4);
    auto wrong = decryptKey(*a, "password");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().find<WrongPassword>(), nullptr);
  }
}

TEST(Nip49, RefusedParameters) {
  const SecretKey sk = SecretKey::generate();
  for (std::uint8_t logN : {std::uint8_t{0}, std::uint8_t{kMaxLogN + 1}, std::uint8_t{64}})
    EXPECT_FALSE(encryptKey(sk, "pw", logN, KeySecurity::Untracked).has_value()) << int{logN};
  auto notUtf8 = encryptKey(sk, "\xff\xfe", 4, KeySecurity::Untracked);
  ASSERT_FALSE(notUtf8.has_value());
  EXPECT_NE(notUtf8.error().text().find("UTF-8"), std::string::npos);
  // An nsec is not an ncryptsec, and a string that names LOG_N 40 is refused
  // before any memory is asked for.
  EXPECT_FALSE(decryptKey(encodeNsec(sk), "pw").has_value());
  std::array<std::uint8_t, 91> payload{};
  payload[0] = 2;
  payload[1] = 40;
  auto huge = decryptKey(bech32Encode("ncryptsec", payload.data(), payload.size()), "pw");
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(huge.error().text().find("LOG_N 40"), std::string::npos);
}

}  // namespace
}  // namespace qb::nostr
