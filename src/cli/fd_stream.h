// Output streams over the process's standard output and error that notice a
// failed write: the run then ends with status 1 and says so, instead of
// losing a result (a key from keygen, say) without a word.
#pragma once

#include <streambuf>
#include <string>
#include <vector>

namespace qb::cli {

class FdOutBuf : public std::streambuf {
 public:
  // bufferSize 0 writes every piece at once (standard error).
  FdOutBuf(int fd, std::size_t bufferSize);
  ~FdOutBuf() override;
  FdOutBuf(const FdOutBuf&) = delete;
  FdOutBuf& operator=(const FdOutBuf&) = delete;

  // The errno of the first write that failed, 0 while none has.
  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool writeAll(const char* p, std::size_t n);
  bool drain();

  int fd_;
  std::vector<char> buf_;
  int error_ = 0;
};

// "<what>: <reason>" for a stream whose buffer is an FdOutBuf that failed;
// just `what` for any other stream.
std::string writeErrorText(const std::streambuf* buf, const std::string& what);

}  // namespace qb::cli
