/*
 * Exercises the operating system's FileSystem on real files, in a temporary directory made anew
 * for each test. The tests look at the disk afterwards, at modes, contents and leftover entries,
 * and not just at the returned result. Some set up conditions that are awkward to meet by chance,
 * such as a failing write, a planted symbolic link, a FIFO and a lock that is already held.
 */
#include "base/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace qb {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  static unsigned modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type bits, so the result compares directly with an octal mode.
    return st.st_mode & 0777;
  }
  qb::testing::TempDir tmp_{"qb-files"};
  // Must stay declared after tmp_, because members are initialised in declaration order and this
  // one reads tmp_.
  const std::string dir_ = tmp_.path();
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
  // The parent made on the way gets the requested mode too, not just the last directory.
  EXPECT_EQ(modeOf(dir_ + "/a"), 0700u);
  ASSERT_TRUE(fs_.createExclusive(p, "one\n", 0600));
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_FALSE(fs_.createExclusive(p, "two\n", 0600));
  // The refused second call must leave the first content as it was.
  EXPECT_EQ(*fs_.readFile(p), "one\n");
}

TEST_F(FilesTest, ReplaceIsWholeAndOwnerOnly) {
  std::string p = dir_ + "/w.json";
  // A stale temporary file with wide permissions must not leak them.
  int fd = ::open((p + ".tmp").c_str(), O_WRONLY | O_CREAT, 0666);
  ::fchmod(fd, 0666);
  ::close(fd);
  // The first call creates the file and the second goes over an existing one, so both paths are
  // covered.
  ASSERT_TRUE(fs_.replaceFile(p, "first"));
  ASSERT_TRUE(fs_.replaceFile(p, "second"));
  EXPECT_EQ(*fs_.readFile(p), "second");
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_FALSE(fs_.exists(p + ".tmp"));

  // The temporary name is never followed through a link.
  std::string target = dir_ + "/elsewhere";
  // The link dangles on purpose: opening it for creation would make the target, so the target's
  // absence below shows that it was not followed.
  ASSERT_EQ(::symlink(target.c_str(), (p + ".tmp").c_str()), 0);
  EXPECT_FALSE(fs_.replaceFile(p, "third"));
  EXPECT_FALSE(fs_.exists(target));
  EXPECT_EQ(*fs_.readFile(p), "second");
}

TEST_F(FilesTest, FailedCreateLeavesNoFile) {
  std::string p = dir_ + "/key";
  // Counts whatever is in the directory, so a leftover under an unexpected name is noticed too.
  auto entries = [&] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_)) ++n;
    return n;
  };
  // A full disk, played by a file size limit: the write fails part-way.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process; when it is ignored, the write past the limit returns an
  // error instead.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowering the soft limit alone lets the test raise it again without privileges.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked only after the limit and handler are restored, since a failing
  // ASSERT returns at once and would leave both in place for later tests.
  auto s = fs_.createExclusive(p, "nsec1-longer-than-four-bytes\n", 0600);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(s);
  EXPECT_FALSE(fs_.exists(p));
  EXPECT_EQ(entries(), 0);  // nor a temporary file

  // A later create then succeeds, and leaves only its file.
  ASSERT_TRUE(fs_.createExclusive(p, "nsec\n", 0600));
  EXPECT_EQ(*fs_.readFile(p), "nsec\n");
  EXPECT_EQ(entries(), 1);
}

TEST_F(FilesTest, BoundedReadRefusesWhatIsNotAnOrdinaryFile) {
  std::string small = dir_ + "/small", big = dir_ + "/big", fifo = dir_ + "/fifo";
  ASSERT_TRUE(fs_.createExclusive(small, "0123456789", 0644));
  // Eleven bytes is one more than the limit of 10 used below, while the small file has exactly 10
  // and must pass.
  ASSERT_TRUE(fs_.createExclusive(big, std::string(11, 'x'), 0600));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto r = fs_.readRegularFile(small, 10);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "0123456789");
  EXPECT_EQ(r->mode, 0644u);

  struct Case {
    std::string path, want;
  } cases[] = {
      {big, "read " + big + ": larger than 10 bytes"},
      {fifo, "read " + fifo + ": not a regular file"},  // must not wait for a writer
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir_, "read " + dir_ + ": not a regular file"},
  };
  for (const auto& c : cases) {
    auto e = fs_.readRegularFile(c.path, 10);
    ASSERT_FALSE(e) << c.path;
    EXPECT_EQ(e.error().text(), c.want);
    // The typed detail lets a caller tell an unfit file from a missing one without reading the
    // message text.
    EXPECT_NE(e.error().find<UnfitFileDetail>(), nullptr);
    EXPECT_FALSE(isNotFound(e.error()));
  }
  auto missing = fs_.readRegularFile(dir_ + "/none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
}

TEST_F(FilesTest, LockIsExclusiveAcrossOpens) {
  std::string p = dir_ + "/w.lock";
  auto first = fs_.lockFile(p, std::chrono::milliseconds(0));
  ASSERT_TRUE(first);
  // The second attempt comes from the same process and must still fail, so the lock has to belong
  // to the open file and not to the process.
  auto second = fs_.lockFile(p, std::chrono::milliseconds(50));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("another quillbox process"), std::string::npos);
  first->reset();
  // Dropping the first handle released the lock, so an attempt that may not wait succeeds.
  EXPECT_TRUE(fs_.lockFile(p, std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace qb
