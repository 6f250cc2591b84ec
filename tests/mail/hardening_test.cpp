// What a damaged key file or an oversized answer can do: the key file as
// LoadKey reads and creates it, and the cap on every service answer.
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

class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("QUILLBOX_NSEC"); }
  std::string write(const std::string& name, const std::string& text, unsigned mode) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
  qb::testing::TempDir tmp_{"qb-key"};
  const std::string dir_ = tmp_.path();
};

constexpr const char* kNsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";

TEST_F(KeyFileTest, KeyOpenToOthersIsUsedWithOneWarning) {
  for (unsigned mode : {0600u, 0400u, 0640u, 0604u, 0620u}) {
    std::string line(kNsec);
    line.push_back('\n');  // not "+": g++ 12 takes that for an overrun (-Warray-bounds)
    auto k = LoadKey(write("nsec", line, mode), false);
    ASSERT_TRUE(k) << std::oct << mode;
    EXPECT_EQ(k->text, kNsec);
    EXPECT_FALSE(k->created);
    if ((mode & 077) == 0) {
      EXPECT_EQ(k->warning, "") << std::oct << mode;
    } else {
      EXPECT_EQ(k->warning, "quillbox: warning: key file \"" + dir_ +
                                "/nsec\" can be read or written by other users (chmod 600 it)")
          << std::oct << mode;
      EXPECT_EQ(k->warning.find('\n'), std::string::npos);
    }
    std::filesystem::remove(dir_ + "/nsec");
  }
}

TEST_F(KeyFileTest, WhatIsNotAKeyFileIsRefused) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string big = write("big", std::string(kMaxKeyFile + 1, 'a'), 0600);
  struct Case {
    std::string path, want, dir;
  } cases[] = {
      {fifo, fifo, dir_},  // without waiting for a writer
      {"/dev/zero", "/dev/zero", "/dev"},
      {big, big, dir_},
  };
  for (const auto& c : cases) {
    for (bool create : {false, true}) {
      auto k = LoadKey(c.path, create);
      ASSERT_FALSE(k) << c.path;
      EXPECT_EQ(k.error().text(),
                "no key: run quillbox init to make one and its mailbox, or make one with (umask "
                "077; mkdir -p " +
                    c.dir + "; quillbox keygen > " + c.want + ")");
    }
  }
  EXPECT_EQ(std::filesystem::file_size(big), kMaxKeyFile + 1);  // never replaced
}

TEST_F(KeyFileTest, InitCreatesOnlyTheKeyFileOwnerOnly) {
  std::string p = dir_ + "/conf/quillbox/nsec";
  auto k = LoadKey(p, true);
  ASSERT_TRUE(k);
  EXPECT_TRUE(k->created);
  EXPECT_EQ(k->warning, "");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_ + "/conf/quillbox")) ++entries;
  EXPECT_EQ(entries, 1);
  auto again = LoadKey(p, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->text, k->text);
}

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
