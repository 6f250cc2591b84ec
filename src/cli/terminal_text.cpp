/*
 * Turns control characters, direction-changing characters and undecodable bytes into visible
 * backslash escapes, and copies other text unchanged.
 */
#include "cli/terminal_text.h"

#include "base/encoding.h"

namespace qb::cli {

std::string escapeForTerminal(std::string_view s, KeepLines keep) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = decodeRune(s);
    // A real U+FFFD is three bytes long, so length 1 means a byte that did not decode.
    if (r.cp == 0xFFFD && r.len == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out += sprintf("\\x%02X", static_cast<unsigned char>(s[0]));
    } else {
      char32_t c = r.cp;
      bool unsafe = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
                    (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
      // Carriage return stays escaped, since it would let later text overwrite the line.
      if (keep == KeepLines::Yes && (c == '\n' || c == '\t')) unsafe = false;
      if (unsafe) out += sprintf("\\u%04X", static_cast<unsigned>(c));
      else out.append(s.substr(0, r.len));
    }
    s.remove_prefix(r.len);
  }
  return out;
}

}  // namespace qb::cli
