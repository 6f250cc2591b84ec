// Text that is a secret (a password, a key's text form): wiped when it goes
// and never copied by accident. Moving it leaves the source empty.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/crypto.h"

namespace qb {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string s) : s_(std::move(s)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& o) noexcept : s_(std::move(o.s_)) { o.clear(); }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      clear();
      s_ = std::move(o.s_);
      o.clear();
    }
    return *this;
  }
  ~SecretText() { clear(); }

  std::string_view view() const { return s_; }
  bool empty() const { return s_.empty(); }
  std::size_t size() const { return s_.size(); }
  // For building the text in place; the buffer must not be copied out.
  std::string& buffer() { return s_; }
  // Wipes the whole allocation, not only the part in use, so a text that
  // shrank leaves nothing behind it either.
  void clear() {
    s_.resize(s_.capacity());
    wipe(s_.data(), s_.size());
    s_.clear();
  }

 private:
  std::string s_;
};

}  // namespace qb
