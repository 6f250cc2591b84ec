/*
 * Gathers output in a buffer and sends it to a file descriptor with write(2), keeping the errno of
 * the first failure. Text that fits is copied in; otherwise drain() empties the buffer first, so
 * bytes leave in the order they came. The destructor's drain reports nothing, so flush and look at
 * error() before the buffer goes.
 */
#include "cli/fd_stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qb::cli {

FdOutBuf::FdOutBuf(int fd, std::size_t bufferSize) : fd_(fd), buf_(bufferSize) {
  if (!buf_.empty()) setp(buf_.data(), buf_.data() + buf_.size());
}

FdOutBuf::~FdOutBuf() { drain(); }

bool FdOutBuf::writeAll(const char* p, std::size_t n) {
  if (error_ != 0) return false;  // a stream that failed once stays failed
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A result of 0 counts as EIO: errno says nothing then, and trying again might loop without
    // end.
    if (w <= 0) {
      error_ = w < 0 ? errno : EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool FdOutBuf::drain() {
  if (buf_.empty()) return error_ == 0;
  const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
  // Emptied whatever the write's outcome. n is taken first, since setp moves pptr() back to the
  // start.
  setp(buf_.data(), buf_.data() + buf_.size());
  return writeAll(buf_.data(), n);
}

FdOutBuf::int_type FdOutBuf::overflow(int_type ch) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  if (buf_.empty()) {
    const char c = traits_type::to_char_type(ch);
    return writeAll(&c, 1) ? ch : traits_type::eof();
  }
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

std::streamsize FdOutBuf::xsputn(const char* s, std::streamsize n) {
  const auto size = static_cast<std::size_t>(n);
  if (!buf_.empty() && size <= static_cast<std::size_t>(epptr() - pptr())) {
    std::memcpy(pptr(), s, size);
    pbump(static_cast<int>(n));
    return n;
  }
  if (!drain() || !writeAll(s, size)) return 0;
  return n;
}

int FdOutBuf::sync() { return drain() ? 0 : -1; }

std::string writeErrorText(const std::streambuf* buf, const std::string& what) {
  if (const auto* fd = dynamic_cast<const FdOutBuf*>(buf); fd != nullptr && fd->error() != 0)
    return what + ": " + std::strerror(fd->error());
  return what;
}

}  // namespace qb::cli
