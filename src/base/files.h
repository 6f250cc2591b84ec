// The file-system seam (the operating system behind a small interface, so
// tests can inject a failure or a crash at any write).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb {

// Marks an error that means "the file does not exist".
struct NotFoundDetail : ErrorDetail {};
inline bool isNotFound(const Error& e) { return e.find<NotFoundDetail>() != nullptr; }
// Marks readRegularFile's refusal of a file that exists: not a regular file,
// or larger than the bound.
struct UnfitFileDetail : ErrorDetail {};

// Held while alive; releasing the lock is closing the file.
class FileLock {
 public:
  virtual ~FileLock() = default;
};

// A file read whole, with its permission bits.
struct FileContent {
  std::string data;
  unsigned mode = 0600;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole file. A missing file gives an error carrying NotFoundDetail.
  virtual Result<std::string> readFile(const std::string& path) = 0;
  // The whole file when it is a regular file of at most maxBytes. Anything
  // else is refused without waiting or reading past the bound: a FIFO would
  // block for ever, a device such as /dev/zero never ends. A missing file
  // gives an error carrying NotFoundDetail. The default reads through
  // readFile, for seams that hold no real files.
  virtual Result<FileContent> readRegularFile(const std::string& path, std::size_t maxBytes);
  // True when the file's status can be read.
  virtual bool exists(const std::string& path) = 0;
  // Creates dir and missing parents with `mode`; existing ones stay as they are.
  virtual Status mkdirAll(const std::string& dir, unsigned mode) = 0;
  // Creates path exclusively (fails if it exists) with `mode` holding data.
  // The data goes to a temporary file that is flushed to disk and then linked
  // into place, so a failure at any point leaves no file at path.
  virtual Status createExclusive(const std::string& path, std::string_view data, unsigned mode) = 0;
  // Replaces path whole and durably: path + ".tmp" (never through a symbolic
  // link, owner-only), flushed to disk, renamed over path, directory flushed.
  // A crash at any point leaves the old or the new content, never a mix.
  virtual Status replaceFile(const std::string& path, std::string_view data) = 0;
  // An exclusive advisory lock on `path` (created owner-only if missing),
  // waited for at most `wait`.
  virtual Result<std::unique_ptr<FileLock>> lockFile(const std::string& path, std::chrono::milliseconds wait) = 0;
};

// The real operating system.
FileSystem& osFileSystem();

// Path helpers.
std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);

}  // namespace qb
