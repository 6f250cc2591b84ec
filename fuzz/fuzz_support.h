// Shared pieces of the fuzz targets: a transport that answers every request
// with the fuzzer's bytes, and a cursor that takes a few choices off the
// front of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http.h"

namespace qb::fuzz {

// Stops the run with a message: a property the target checks did not hold.
[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property broken: %s: %s\n", what, std::string(detail).c_str());
  std::abort();
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}
  // One byte of choice; 0 once the input is used up.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Every request gets the same answer: the status and body under test.
class AnswerTransport final : public HttpTransport {
 public:
  long status = 200;
  std::string body;
  bool truncated = false;
  int requests = 0;
  Result<HttpResponse> roundTrip(const Context&, const HttpRequest&) override {
    ++requests;
    return HttpResponse{status, body, truncated};
  }
  // The next answer from the input: one byte for the status (its top bit
  // cuts the answer short), the rest for the body.
  void answerFrom(Input& in);
};

// The statuses a server might answer with, picked by one byte.
inline long pickStatus(std::uint8_t b) {
  static constexpr long kStatuses[] = {200, 200, 200, 200, 201, 204, 301, 400, 401, 402, 404, 409, 429, 500, 502, 599};
  return kStatuses[b % (sizeof kStatuses / sizeof kStatuses[0])];
}

inline void AnswerTransport::answerFrom(Input& in) {
  const std::uint8_t st = in.byte();
  status = pickStatus(st & 0x7f);
  truncated = (st & 0x80) != 0;
  body = std::string(in.rest());
  requests = 0;
}

}  // namespace qb::fuzz
