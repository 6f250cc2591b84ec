/*
 * Converts between bytes, hex, Base64, UTF-8 text and escaped URL pieces, and formats strings for
 * the rest of the code. Decoders return a Result and stop at the first fault, with the offending
 * byte passed through quote or its offset given. The text functions share one loop: decodeRune
 * reads a rune from the front of a view, the rune is judged or mapped, and the view moves on by
 * its length. That loop ends because decodeRune gives length 0 for empty input alone.
 */
#include "base/encoding.h"

#include <locale.h>
#include <wctype.h>

#include <cstdio>

namespace qb {

std::string sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The measuring pass uses up ap, so the writing pass needs its own copy.
  va_list ap2;
  va_copy(ap2, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // The count leaves out the terminator: "abc" gives 3, so 4 bytes are made for the write and
    // the last is cut off again. A count of zero or below returns an empty string.
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap2);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(ap2);
  return out;
}

std::string hexEncode(const std::uint8_t* data, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The high half comes first: 0xAF gives index 10, 'a', then index 15, 'f'.
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

static int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Going through quote keeps a control or non-ASCII byte visible in the message, a line feed as \n
// and 0xff as \xff.
static std::string invalidByte(unsigned char c) {
  return quote(std::string_view(reinterpret_cast<const char*>(&c), 1)) + " is not a hex digit";
}

Result<Bytes> hexDecode(std::string_view text) {
  Bytes out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    int hi = hexValue(static_cast<unsigned char>(text[i]));
    if (hi < 0) return fail(invalidByte(static_cast<unsigned char>(text[i])));
    int lo = hexValue(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return fail(invalidByte(static_cast<unsigned char>(text[i + 1])));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  // The loop leaves a lone last character unread. It is checked before the count is blamed, so
  // "12g" reports the g and "123" reports an odd number of digits.
  if (text.size() % 2 == 1) {
    if (hexValue(static_cast<unsigned char>(text[i])) < 0)
      return fail(invalidByte(static_cast<unsigned char>(text[i])));
    return fail("odd number of hex digits");
  }
  return out;
}

static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::uint8_t* data, std::size_t n) {
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < n; i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes from the top: "Man" is 0x4D616E, whose
    // first index is 19, 'T', and the whole reads "TWFu".
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte fills two digits and two bytes fill three; the unused low bits are zero, which
  // base64Decode insists on.
  if (n - i == 1) {
    std::uint32_t v = data[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

static int b64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

static Error badBase64(std::size_t offset) {
  return Error(sprintf("not base64: bad character or padding at offset %zu", offset));
}

Result<Bytes> base64Decode(std::string_view text) {
  // Line breaks go first, so the length test and the offsets in errors count the text without
  // them.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  if (clean.size() % 4 != 0) return fail("not base64: the length is not a multiple of 4");
  Bytes out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      unsigned char c = static_cast<unsigned char>(clean[i + j]);
      // Padding is accepted in the last two places of the final group; elsewhere '=' falls through
      // to b64Value and is refused.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      // After one '=' nothing but another may follow: "QQ=A" fails at offset 3.
      if (pad > 0) return fail(badBase64(i + j));
      v[j] = b64Value(c);
      if (v[j] < 0) return fail(badBase64(i + j));
    }
    if (pad == 1 && clean[i + 2] == '=') return fail(badBase64(i + 2));
    // "QQ==" gives 0x410000 and yields the one byte 0x41. "QR==" gives 0x411000, whose leftover
    // low 16 bits are not zero, so it is refused at offset 1, the R.
    std::uint32_t w = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    // Non-canonical padding bits are refused, as a strict decoder does.
    if ((pad == 1 && (w & 0xff)) || (pad == 2 && (w & 0xffff))) return fail(badBase64(i + 4 - pad - 1));
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

Rune decodeRune(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could encode just values below 0x80, which
  // have a one-byte form.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1)) return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (cont(1) && cont(2)) {
      char32_t cp = (c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
      // Refuses overlong forms and surrogates: E0 80 80 would give 0, and ED A0 80 would give
      // 0xD800.
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3};
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (cont(1) && cont(2) && cont(3)) {
      char32_t cp = (c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
      // F4 90 80 80 would give 0x110000, past the last code point, so the lead byte's range alone
      // is not enough.
      if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4};
    }
  }
  return {0xFFFD, 1};
}

void appendRune(std::string& out, char32_t cp) {
  // Values that UTF-8 cannot carry become U+FFFD, so the output stays well formed.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // The lead byte marks the length and holds the top bits, and each later byte holds six more:
    // U+00E9 becomes C3 A9.
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isUnicodeSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return cp >= 0x2000 && cp <= 0x200A;
  }
}

// glibc's C.UTF-8 locale carries the Unicode case and class tables; the
// process locale stays "C" so nothing else changes behaviour.
static locale_t utf8Locale() {
  // Made once on first use and kept until the process ends; if C.UTF-8 cannot be loaded, the plain
  // C locale takes its place.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) l = newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

std::string toLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8Locale();
  while (!s.empty()) {
    Rune r = decodeRune(s);
    char32_t cp = r.cp;
    if (cp < 0x80) {
      if (cp >= 'A' && cp <= 'Z') cp += 32;
    } else {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    // The result can outgrow the reserved size: an invalid byte takes one byte in and three out,
    // as U+FFFD.
    appendRune(out, cp);
    s.remove_prefix(r.len);
  }
  return out;
}

static bool isPrintRune(char32_t cp) {
  if (cp == ' ') return true;
  if (cp < 0x20 || cp == 0x7f) return false;
  if (cp < 0x7f) return true;
  // The plain space has already passed, so other white space such as U+00A0 ends up escaped and
  // can be told from it.
  if (isUnicodeSpace(cp)) return false;
  // Format (Cf) and private-use characters are shown escaped too, whatever
  // the C library's class tables say: they are invisible or change how the
  // text around them reads.
  static constexpr char32_t kFormat[][2] = {
      {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
      {0x2060, 0x2064},   {0x2066, 0x206F},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF}};
  for (const auto& r : kFormat)
    if (cp >= r[0] && cp <= r[1]) return false;
  return iswprint_l(static_cast<wint_t>(cp), utf8Locale()) != 0;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = decodeRune(s);
    // A genuine U+FFFD in the text has length 3, so length 1 tells a decoding failure from it and
    // the raw byte is shown.
    if (r.cp == 0xFFFD && r.len == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      out += sprintf("\\x%02x", static_cast<unsigned char>(s[0]));
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (isPrintRune(r.cp)) {
      out.append(s.substr(0, r.len));
    } else {
      switch (r.cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.cp < ' ' || r.cp == 0x7f) out += sprintf("\\x%02x", static_cast<unsigned>(r.cp));
          else if (r.cp < 0x10000) out += sprintf("\\u%04x", static_cast<unsigned>(r.cp));
          else out += sprintf("\\U%08x", static_cast<unsigned>(r.cp));
      }
    }
    s.remove_prefix(r.len);
  }
  out += '"';
  return out;
}

// The result is a view into the caller's text, which must outlive it; text of white space alone
// gives an empty view.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (!(r.len > 0 && isUnicodeSpace(r.cp) && !(r.cp == 0xFFFD && r.len == 1))) break;
    s.remove_prefix(r.len);
  }
  // Goes back over at most three continuation bytes to reach the lead byte: for U+3000, bytes E3
  // 80 80, it stops at E3.
  while (!s.empty()) {
    // Step back over one UTF-8 sequence.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    Rune r = decodeRune(s.substr(start));
    // The rune must end exactly where the view ends. A stray continuation byte after a space
    // decodes as the space alone, falls one byte short, and trimming stops.
    if (start + r.len != s.size() || !isUnicodeSpace(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return s;
}

// "a//" becomes "a", and "/" becomes empty, so a root path does not survive.
std::string_view trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// ---- URL pieces

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

// Works byte by byte, so a two-byte letter such as U+00E9 becomes %C3%A9 and '/' becomes %2F. '%'
// is escaped as well, so text that is already escaped must not be passed in again.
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

// A literal '+' becomes %2B, which keeps it apart from the '+' that stands for a space.
std::string escapeQueryComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (isUnreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else appendPercent(out, c);
  }
  return out;
}

}  // namespace qb
