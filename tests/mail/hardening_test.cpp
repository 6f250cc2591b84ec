// What an oversized answer can do: the cap on every service answer. (The key
// file's own tests live with the key-file module.)
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "mail/client.h"
#include "mail/fake_service.h"
#include "support/temp_dir.h"

namespace qb::mail {
namespace {

TEST(AnswerCap, EveryRequestIsCappedAndACutAnswerIsAnError) {
  testing::Service s;
  const Context ctx = Context::background();
  auto cut = [](long status) {
    return [status](const HttpRequest&) -> Result<HttpResponse> { return HttpResponse{status, "{\"npub\":\"", true}; };
  };
  s.fake->replyWith(cut(200));
  auto m = s.client.Mailbox(ctx);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().text(), "GET \"https://mail.test/v1/mailbox\": answer larger than 134217728 bytes");
  s.fake->replyWith(cut(500));  // not taken for the service's refusal
  auto r = s.client.Storage(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find<APIError>(), nullptr);
  s.fake->replyWith(cut(200));
  auto d = s.client.Discovery(ctx);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().text().find("answer larger than"), std::string::npos);
  ASSERT_EQ(s.fake->requests.size(), 3u);
  for (const auto& req : s.fake->requests) EXPECT_EQ(req.maxBody, kDefaultMaxAnswer);
}

}  // namespace
}  // namespace qb::mail
