// Errors are values: every fallible operation returns Result<T> or Status.
// An Error carries its full text, an optional typed detail (APIError,
// MintError, LimitError, ...) and the error it wraps, so "is, or wraps"
// questions walk one chain.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qb {

// Base of typed error payloads; find<T>() locates one anywhere in a chain.
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() : Error(std::string()) {}
  explicit Error(std::string text, std::shared_ptr<const ErrorDetail> detail = nullptr)
      : text_(std::move(text)), detail_(std::move(detail)), id_(nextId()) {}

  // An error that puts `cause` in context: its text is before + cause's text
  // + after, and the cause stays reachable through find() and is().
  static Error wrap(std::string_view before, const Error& cause, std::string_view after = {}) {
    Error e(std::string(before) + cause.text_ + std::string(after));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // wrap, with a typed detail on the new outer error.
  static Error wrap(std::string_view before, const Error& cause, std::string_view after,
                    std::shared_ptr<const ErrorDetail> detail) {
    Error e = wrap(before, cause, after);
    e.detail_ = std::move(detail);
    return e;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  const ErrorDetail* detail() const { return detail_.get(); }

  // The first detail of type D in this error or anything it wraps.
  template <class D>
  const D* find() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (auto* d = dynamic_cast<const D*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

  // True when this error, or one it wraps, is a copy of `sentinel`.
  bool is(const Error& sentinel) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->id_ == sentinel.id_) return true;
    }
    return false;
  }

 private:
  static std::uint64_t nextId() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
  }

  std::string text_;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
  std::uint64_t id_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline Status ok() { return {}; }

}  // namespace qb
