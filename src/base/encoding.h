// Text and byte encodings shared by every subsystem.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qb {

using Bytes = std::vector<std::uint8_t>;

// printf into a std::string (g++ 12 has no <format>).
std::string sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Lower-case hex of bytes.
std::string hexEncode(const std::uint8_t* data, std::size_t n);
inline std::string hexEncode(const Bytes& b) { return hexEncode(b.data(), b.size()); }
inline std::string hexEncode(std::string_view s) {
  return hexEncode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Hex in either letter case. An error names the first character that is
// not a hex digit ("\"g\" is not a hex digit"), or says the digits are odd
// in number.
Result<Bytes> hexDecode(std::string_view text);

// Standard Base64 (RFC 4648, "+/", padded).
std::string base64Encode(const std::uint8_t* data, std::size_t n);
inline std::string base64Encode(std::string_view s) {
  return base64Encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
// Strict padded standard Base64; "\r" and "\n" anywhere are skipped.
Result<Bytes> base64Decode(std::string_view text);

// Text in double quotes, safe to show: printable text verbatim, \a \b \f \n
// \r \t \v \\ \" escaped, other control bytes and invalid UTF-8 as \xNN,
// other non-printables as \uNNNN.
std::string quote(std::string_view s);

// Removes Unicode white space from both ends.
std::string_view trimSpace(std::string_view s);
// Removes every trailing '/'.
std::string_view trimTrailingSlashes(std::string_view s);

// UTF-8 helpers. decodeRune returns the code point and its length; an invalid
// sequence yields U+FFFD with length 1, so a reader always moves on.
struct Rune {
  char32_t cp;
  std::size_t len;
};
Rune decodeRune(std::string_view s);
void appendRune(std::string& out, char32_t cp);
bool isUnicodeSpace(char32_t cp);
// Unicode simple lower-case mapping, rune by rune; invalid bytes become U+FFFD.
std::string toLowerUnicode(std::string_view s);

// Escaping of one URL path segment (letters, digits and - _ . ~ $ & + = : @
// kept), so a peer's id cannot add a segment or a query; and of a query
// component (space as "+").
std::string escapePathSegment(std::string_view s);
std::string escapeQueryComponent(std::string_view s);

}  // namespace qb
