#include "base/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace qb {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qb-files-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static unsigned modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }
  std::string dir_;
  FileSystem& fs_ = osFileSystem();
};

TEST_F(FilesTest, MissingFileIsNotFound) {
  auto r = fs_.readFile(dir_ + "/none");
  ASSERT_FALSE(r);
  EXPECT_TRUE(isNotFound(r.error()));
  EXPECT_FALSE(fs_.exists(dir_ + "/none"));
}

TEST_F(FilesTest, CreateExclusiveNeverOverwrites) {
  std::string p = dir_ + "/a/b/key";
  ASSERT_TRUE(fs_.mkdirAll(dirName(p), 0700));
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  ASSERT_TRUE(fs_.createExclusive(p, "one\n", 0600));
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_FALSE(fs_.createExclusive(p, "two\n", 0600));
  EXPECT_EQ(*fs_.readFile(p), "one\n");
}

TEST_F(FilesTest, ReplaceIsWholeAndOwnerOnly) {
  std::string p = dir_ + "/w.json";
  // A stale temporary file with wide permissions must not leak them.
  int fd = ::open((p + ".tmp").c_str(), O_WRONLY | O_CREAT, 0666);
  ::fchmod(fd, 0666);
  ::close(fd);
  ASSERT_TRUE(fs_.replaceFile(p, "first"));
  ASSERT_TRUE(fs_.replaceFile(p, "second"));
  EXPECT_EQ(*fs_.readFile(p), "second");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_FALSE(fs_.exists(p + ".tmp"));

  // The temporary name is never followed through a link.
  std::string target = dir_ + "/elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), (p + ".tmp").c_str()), 0);
  EXPECT_FALSE(fs_.replaceFile(p, "third"));
  EXPECT_FALSE(fs_.exists(target));
  EXPECT_EQ(*fs_.readFile(p), "second");
}

TEST_F(FilesTest, LockIsExclusiveAcrossOpens) {
  std::string p = dir_ + "/w.lock";
  auto first = fs_.lockFile(p, std::chrono::milliseconds(0));
  ASSERT_TRUE(first);
  auto second = fs_.lockFile(p, std::chrono::milliseconds(50));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("another quillbox process"), std::string::npos);
  first->reset();
  EXPECT_TRUE(fs_.lockFile(p, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace qb
