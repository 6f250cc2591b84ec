// A mint's address, cut of its trailing "/" once, where the text enters the
// program: the configuration, a token, a peer's answer, the wallet file.
// Buckets, records and mint clients are keyed by this text, so a mint written
// "https://m/" and "https://m" is one key everywhere after that point.
#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace qb::cashu {

class MintUrl {
 public:
  MintUrl() = default;
  // Implicit: any text that becomes a mint's address is cut on the way in.
  MintUrl(std::string_view text);
  MintUrl(const std::string& text) : MintUrl(std::string_view(text)) {}
  MintUrl(const char* text) : MintUrl(std::string_view(text)) {}

  const std::string& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool empty() const { return text_.empty(); }
  // Keys and messages take the text as it is.
  operator std::string_view() const { return text_; }

  // The same mint as other wallets may write it: scheme and host in any
  // case, the scheme's default port written out or not. Keys stay the text
  // as written, so a file's buckets keep their names.
  bool sameMint(const MintUrl& other) const;

  friend bool operator==(const MintUrl&, const MintUrl&) = default;
  // Against a bucket key or other text, as written.
  friend bool operator==(const MintUrl& a, std::string_view b) { return a.text_ == b; }
  friend bool operator==(const MintUrl& a, const std::string& b) { return a.text_ == b; }
  friend bool operator==(const MintUrl& a, const char* b) { return a.text_ == b; }
  friend std::strong_ordering operator<=>(const MintUrl&, const MintUrl&) = default;

 private:
  std::string text_;
};

// Read and written as a JSON string; reading cuts the trailing "/".
inline std::string_view toText(const MintUrl& u) { return u.text(); }
inline void fromText(std::string_view s, MintUrl& u) { u = MintUrl(s); }

}  // namespace qb::cashu
