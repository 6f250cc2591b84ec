// Round trip through the sandbox's own sealing code, written apart from the
// client's: a shared misreading of the format cannot pass here.
#include <gtest/gtest.h>

#include "mail/fake_service.h"
#include "mail/seal.h"
#include "seal.h"  // the sandbox's

namespace qb::mail {
namespace {

TEST(SandboxSeal, ClientOpensWhatTheSandboxSeals) {
  static_assert(seal::kLabel == sandbox::kSealLabel);
  auto sealer = sandbox::Sealer::forRecipient(testing::accountPubHex());
  ASSERT_TRUE(sealer.has_value());
  for (std::string plain :
       {std::string(), std::string(R"({"subject":"Grüße","codes":["042117"]})"), std::string(5000, 'x')}) {
    auto got = seal::Open(testing::accountKey(), sealer->seal(plain));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, plain);
  }
  std::string otherKey(63, '0');
  otherKey.push_back('1');  // not "+": g++ 12 takes that for an overrun (-Warray-bounds)
  auto other = seal::Open(*nostr::SecretKey::parse(otherKey), sealer->seal("{}"));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().is(seal::ErrAuthentication));
}

TEST(SandboxSeal, MessageWithBothFieldsSealed) {
  auto sealer = sandbox::Sealer::forRecipient(testing::accountPubHex());
  ASSERT_TRUE(sealer.has_value());
  testing::Service s;
  s.fake->reply(200, R"({"id":"m1","sealed":)" +
                         json::quoteString(sealer->seal(R"({"subject":"S","mail_from":"a@b"})")) +
                         R"(,"sealed_body":)" + json::quoteString(sealer->seal(R"({"text":"T"})")) + "}");
  auto m = s.client.Message(Context::background(), "m1", false);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->Subject, "S");
  EXPECT_EQ(m->MailFrom, "a@b");
  EXPECT_EQ(m->Text, "T");
}

}  // namespace
}  // namespace qb::mail
