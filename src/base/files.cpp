/*
 * Implements the FileSystem interface on POSIX calls, with failures turned into Error values that
 * carry a typed detail for a missing or unfit file. Both writing methods follow one order: fill a
 * temporary file beside the target, flush it, give it the final name, then flush the directory.
 * That order keeps half-written data from appearing under the target's name. Descriptors are
 * closed on each path out, except that a successful lockFile hands its descriptor to an FdLock.
 */
#include "base/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/encoding.h"

namespace qb {

namespace {

// An operating-system failure reads "<op> <path>: <reason>".
Error osError(const char* op, const std::string& path, int err) {
  // The error number comes in as an argument because close and unlink may overwrite errno; callers
  // that clean up first save it beforehand.
  std::string text = sprintf("%s %s: %s", op, path.c_str(), std::strerror(err));
  if (err == ENOENT) return Error(text, std::make_shared<NotFoundDetail>());
  return Error(text);
}

Error unfit(const std::string& path, const std::string& why) {
  return Error(sprintf("read %s: %s", path.c_str(), why.c_str()), std::make_shared<UnfitFileDetail>());
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path, errno));
    }
    // write may take fewer bytes than asked: after 4096 of 10000, the next call starts at the
    // remaining 5904.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Owns the descriptor. flock belongs to the open file, so closing it in the destructor releases
// the lock.
class FdLock final : public FileLock {
 public:
  explicit FdLock(int fd) : fd_(fd) {}
  ~FdLock() override { ::close(fd_); }

 private:
  int fd_;
};

class OsFileSystem final : public FileSystem {
 public:
  Result<std::string> readFile(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(osError("open", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return fail(osError("read", path, e));
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  }

  bool exists(const std::string& path) override {
    // stat follows symbolic links, so a dangling link counts as absent, as does a path whose
    // status cannot be read.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  Status mkdirAll(const std::string& dir, unsigned mode) override {
    if (dir.empty()) return {};
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return fail(osError("mkdir", dir, ENOTDIR));
    }
    // Parents come first: "a/b/c" makes a, then a/b, then a/b/c. The recursion ends at an existing
    // directory, or where dirName gives "." or "/".
    std::string parent = dirName(dir);
    if (parent != dir && parent != "." && parent != "/") {
      if (auto s = mkdirAll(parent, mode); !s) return s;
    }
    // Another process may create the directory after the stat above, so EEXIST is no failure.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(osError("mkdir", dir, errno));
    return {};
  }

  Result<FileContent> readRegularFile(const std::string& path, std::size_t maxBytes) override {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail(osError("open", path, errno));
    struct stat st;
    // Checking the open descriptor rather than the path means the file examined is the very one
    // read below.
    if (::fstat(fd, &st) != 0) {
      int e = errno;
      ::close(fd);
      return fail(osError("stat", path, e));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return fail(unfit(path, "not a regular file"));
    }
    auto tooLarge = [&] { return fail(unfit(path, sprintf("larger than %zu bytes", maxBytes))); };
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
      ::close(fd);
      return tooLarge();
    }
    FileContent out;
    // Keeps the permission, set-id and sticky bits and drops the file type.
    out.mode = st.st_mode & 07777;
    out.data.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    // The file may grow after fstat: read one byte past the size to notice.
    for (;;) {
      // A full buffer means the file grew. With a bound of 1000 and a file first seen at 800
      // bytes, the buffer goes from 801 to 1001, not 1603; filling all 1001 proves the file too
      // large.
      if (got == out.data.size()) {
        if (got > maxBytes) {
          ::close(fd);
          return tooLarge();
        }
        out.data.resize(std::min(maxBytes + 1, got * 2 + 1));
      }
      ssize_t n = ::read(fd, out.data.data() + got, out.data.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        ::close(fd);
        return fail(osError("read", path, e));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got > maxBytes) return tooLarge();
    out.data.resize(got);
    return out;
  }

  Status createExclusive(const std::string& path, std::string_view data, unsigned mode) override {
    // Written beside the target, so that the link stays on one file system.
    std::string tmp = path + ".tmp-XXXXXX";
    // mkostemp writes the chosen name into tmp in place, so later calls use the real name.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return fail(osError("create", path, errno));
    // The Error argument is built before the body runs, so it holds errno as it was before close
    // and unlink.
    auto abandon = [&](Error e) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(std::move(e));
    };
    // mkostemp creates the file owner-only; fchmod then sets the exact mode, which the umask does
    // not reduce.
    if (::fchmod(fd, mode) != 0) return abandon(osError("chmod", tmp, errno));
    if (auto s = writeAll(fd, data, tmp); !s) return abandon(s.error());
    if (::fsync(fd) != 0) return abandon(osError("sync", tmp, errno));
    if (::close(fd) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return fail(osError("close", tmp, e));
    }
    // link() never replaces an existing file, unlike rename().
    int rc = ::link(tmp.c_str(), path.c_str());
    // Saved before unlink can change it. The temporary name goes whether or not link worked, since
    // a linked file lives on under path.
    int e = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) return fail(osError("create", path, e));
    std::string dir = dirName(path);
    // Flushing the file does not make its new directory entry durable; that takes a flush of the
    // directory.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fail(osError("open", dir, errno));
    rc = ::fsync(dfd);
    e = errno;
    ::close(dfd);
    if (rc != 0) return fail(osError("sync", dir, e));
    return {};
  }

  Status replaceFile(const std::string& path, std::string_view data) override {
    // The temporary name is fixed, so callers must keep two writers of one path apart, for which
    // lockFile can serve. Content left by an interrupted run is truncated on opening.
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(osError("open", tmp, errno));
    // An old temporary file may carry wider permissions.
    if (::fchmod(fd, 0600) != 0) {
      int e = errno;
      ::close(fd);
      return fail(osError("chmod", tmp, e));
    }
    if (auto s = writeAll(fd, data, tmp); !s) {
      ::close(fd);
      return s;
    }
    // Must come before the rename, or a crash could leave the new name on data that never reached
    // the disk.
    if (::fsync(fd) != 0) {
      int e = errno;
      ::close(fd);
      return fail(osError("sync", tmp, e));
    }
    if (::close(fd) != 0) return fail(osError("close", tmp, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(osError("rename", tmp, errno));
    std::string dir = dirName(path);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return fail(osError("open", dir, errno));
    int rc = ::fsync(dfd);
    int e = errno;
    ::close(dfd);
    if (rc != 0) return fail(osError("sync", dir, e));
    return {};
  }

  Result<std::unique_ptr<FileLock>> lockFile(const std::string& path, std::chrono::milliseconds wait) override {
    // The lock file stays in place after release. Deleting it would let one process lock the old
    // file while another locks a new one of the same name.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(osError("open", path, errno));
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      // Tried before the deadline is looked at, so a wait of zero still makes one attempt.
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::unique_ptr<FileLock>(new FdLock(fd));
      if (errno != EWOULDBLOCK && errno != EINTR) {
        int e = errno;
        ::close(fd);
        return fail(osError("lock", path, e));
      }
      if (std::chrono::steady_clock::now() >= until) {
        ::close(fd);
        return fail(sprintf("lock %s: another quillbox process is using this file; try again when it has finished",
                            path.c_str()));
      }
      // flock has no timeout, so waiting is done by polling: a 100 ms wait allows about six
      // attempts.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

}  // namespace

// The bound is checked after readFile has returned everything, and the mode stays at FileContent's
// default of 0600.
Result<FileContent> FileSystem::readRegularFile(const std::string& path, std::size_t maxBytes) {
  auto r = readFile(path);
  if (!r) return fail(r.error());
  if (r->size() > maxBytes) return fail(unfit(path, sprintf("larger than %zu bytes", maxBytes)));
  return FileContent{std::move(*r)};
}

FileSystem& osFileSystem() {
  static OsFileSystem fs;
  return fs;
}

// Adds a slash just when a lacks one and does not treat an absolute b specially: "a" and "/b" give
// "a//b".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (a.back() == '/') return std::string(a) + std::string(b);
  return std::string(a) + "/" + std::string(b);
}

// "a/b" gives "a", "/a" gives "/", "a" gives "." and "a/" gives "a". The result is never empty, so
// it can be opened as a directory name when flushing.
std::string dirName(std::string_view path) {
  auto p = path.find_last_of('/');
  if (p == std::string_view::npos) return ".";
  if (p == 0) return "/";
  return std::string(path.substr(0, p));
}

}  // namespace qb
