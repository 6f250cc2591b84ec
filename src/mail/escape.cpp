/*
 * Percent-encodes text for use in a URL, byte by byte, with one rule for path segments and a
 * stricter one for query components; each byte of a non-ASCII UTF-8 character is escaped on its
 * own.
 */
#include <string>
#include <string_view>

#include "mail/client.h"

namespace qb::mail {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  // The high four bits pick the first digit and the low four the second: "/" is 0x2F and becomes
  // "%2F".
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Sub-delimiters that cannot end or split a segment stay readable.
    bool keep = isUnreserved(c) || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' || c == '@';
    if (keep) out += static_cast<char>(c);
    else appendPercent(out, c);
  }
  return out;
}

std::string escapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A space turns into "+", so a real "+" has to be escaped to stay distinct: "a b+c" gives
    // "a+b%2Bc".
    if (isUnreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else appendPercent(out, c);
  }
  return out;
}

}  // namespace qb::mail
