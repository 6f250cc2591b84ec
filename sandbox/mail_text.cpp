/*
 * Reads addresses, one-time codes and links out of mail text with regular expressions and
 * hand-written scans, keeping no state between calls beyond constant tables. findCodes blanks the
 * URLs, takes keyword-introduced codes from both parts, then runs the two free-standing scanners
 * over each part and merges their hits by offset before dropping repeats. findLinks works on the
 * unblanked input with the same URL pattern. The scanners overlap on purpose, and the final
 * removal of repeats in findCodes relies on the keyword hits coming first.
 */
#include "mail_text.h"

#include <algorithm>
#include <regex>
#include <set>

#include "primitives.h"

namespace sandbox {

namespace {

// Plain ASCII ranges, whatever the locale. Bytes of UTF-8 letters count as separators, so a code
// directly beside one still stands alone.
bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const std::regex& urlPattern() {
  static const std::regex re(R"(https?://[^\s"'<>()\[\]{}]+)", std::regex::icase);
  return re;
}

// Spaces replace each URL one for one, so the string keeps its length and the regex iterator
// running over it stays valid.
std::string blankUrls(std::string_view s) {
  std::string out(s);
  for (auto it = std::sregex_iterator(out.begin(), out.end(), urlPattern()); it != std::sregex_iterator(); ++it) {
    std::fill(out.begin() + it->position(), out.begin() + it->position() + it->length(), ' ');
  }
  return out;
}

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

std::size_t alnumCount(std::string_view code) {
  return static_cast<std::size_t>(std::count_if(code.begin(), code.end(), isAlnum));
}

// The pattern accepts any word after the keyword, so "code is valid" captures "valid"; the digit
// test below is what drops it.
void keywordCodes(const std::string& s, std::vector<std::string>& out) {
  // A code may come in two parts: "G-582044", "123 456".
  static const std::regex re(
      R"(\b(?:code|otp|passcode|pin)\b(?:\s+is)?\s*[:=#-]?\s*([A-Za-z0-9]{1,10}(?:-[A-Za-z0-9]{1,10}|(?: [0-9]{3,4}(?![0-9A-Za-z])))?)(?![A-Za-z0-9]))",
      std::regex::icase);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) {
    std::string code = (*it)[1];
    // Hyphens and spaces do not count towards the four characters: "A-12" has three and is
    // dropped.
    if (std::any_of(code.begin(), code.end(), isDigit) && alnumCount(code) >= 4) out.push_back(code);
  }
}

// The word before position i, lower-cased, skipping the signs that sit
// between a label and its number ("order #", "Order no.: ").
std::string wordBefore(const std::string& s, std::size_t i) {
  // A newline is not among the skipped signs, so a label ending the previous line does not reach
  // the number. The result is empty when no letter or digit precedes, and that matches no label.
  std::size_t end = i;
  while (end > 0 && std::string_view(" \t#:.").find(s[end - 1]) != std::string_view::npos) --end;
  std::size_t begin = end;
  while (begin > 0 && isAlnum(s[begin - 1])) --begin;
  return toLowerAscii(std::string_view(s).substr(begin, end - begin));
}

// Numbers a mail names as something else: an order, an invoice, a ticket.
bool labelledAsOther(const std::string& s, std::size_t i) {
  // Entries must be lower case, as wordBefore returns them. Only the nearest word is tested:
  // "order is 12345678" yields "is" and is not rejected.
  static const std::set<std::string> labels = {"order",  "invoice", "ref", "reference", "tracking", "account",
                                               "ticket", "case",    "no",  "nr",        "number",   "customer",
                                               "phone",  "tel",     "fax", "shipment",  "receipt",  "item"};
  return labels.contains(wordBefore(s, i));
}

// The offset is kept so that hits of both scanners can be sorted into reading order.
struct Found {
  std::size_t at;
  std::string code;
};

void digitCodes(const std::string& s, std::vector<Found>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!isDigit(s[i])) {
      ++i;
      continue;
    }
    // The whole run is taken at once, so a 12-digit number fails the length test instead of
    // yielding an 8-digit piece.
    std::size_t j = i;
    while (j < s.size() && isDigit(s[j])) ++j;
    const std::size_t len = j - i;
    const char before = i > 0 ? s[i - 1] : ' ';
    const char after = j < s.size() ? s[j] : ' ';
    const char after2 = j + 1 < s.size() ? s[j + 1] : ' ';
    bool standalone = len >= 4 && len <= 8 && !isAlnum(before) && !isAlnum(after);
    // Parts of dates, times, versions, amounts and paths are not codes.
    if (std::string_view("-./:,_$#").find(before) != std::string_view::npos) standalone = false;
    // These signs count only with a digit behind them: "1234.50" is rejected, while "4821." at the
    // end of a sentence passes.
    if ((after == '-' || after == '/' || after == ':' || after == '.' || after == ',' || after == '_') &&
        isDigit(after2)) {
      standalone = false;
    }
    if (after == '-' || after == '_' || after == '/') standalone = false;
    // One group of a longer number written in groups ("+1 555 123 4567").
    if ((before == ' ' && i >= 2 && isDigit(s[i - 2])) || (after == ' ' && isDigit(after2))) standalone = false;
    // Four digits cannot overflow stoi. A keyword still wins over the year test: "code 2024" is
    // reported by keywordCodes.
    if (standalone && len == 4) {
      const int n = std::stoi(s.substr(i, 4));
      if (n >= 1900 && n <= 2099) standalone = false;
    }
    if (standalone && labelledAsOther(s, i)) standalone = false;
    if (standalone) out.push_back({i, s.substr(i, len)});
    i = j;
  }
}

// Codes in two parts that stand alone: "X7K-9QZ", "G-582044" (capitals and
// digits, both present, around one hyphen) and "123 456" (two groups of three
// digits, not part of a longer row of numbers such as a phone number).
void groupedCodes(const std::string& s, std::vector<Found>& out) {
  // Neither pattern is anchored, so a match can begin inside a longer word: "ABCDE-12345" matches
  // from "B", and edgeOk rejects it because of the "A" before it.
  static const std::regex dashed(R"([A-Z0-9]{1,4}-[A-Z0-9]{3,8})");
  static const std::regex spaced(R"([0-9]{3} [0-9]{3})");
  auto at_ = [&](std::size_t i) { return i < s.size() ? s[i] : ' '; };
  // Not part of a longer word, number, version or path: a joining sign
  // between it and more letters or digits ("2.1-RC3", "+1 555") makes it one.
  auto edgeOk = [&](std::size_t at, std::size_t len, std::string_view joiners) {
    const char before = at > 0 ? s[at - 1] : ' ';
    const char after = at_(at + len);
    if (isAlnum(before) || isAlnum(after)) return false;
    // In "2.1-RC3" the match is "1-RC3"; the "." before it with "2" beyond marks a version. A
    // joiner with a space beyond it does not reject.
    if (joiners.find(before) != std::string_view::npos && at >= 2 && isAlnum(s[at - 2])) return false;
    if (joiners.find(after) != std::string_view::npos && isAlnum(at_(at + len + 1))) return false;
    return !labelledAsOther(s, at);
  };
  for (auto it = std::sregex_iterator(s.begin(), s.end(), dashed); it != std::sregex_iterator(); ++it) {
    const std::string code = it->str();
    const auto at = static_cast<std::size_t>(it->position());
    if (!std::any_of(code.begin(), code.end(), isDigit) || !std::any_of(code.begin(), code.end(), isUpper)) continue;
    // Letters, then a number: a name ("ISO-8601", "SHA-256") unless the
    // number is as long as a code's.
    const std::size_t dash = code.find('-');
    const bool lettersThenDigits = std::all_of(code.begin(), code.begin() + dash, isUpper) &&
                                   std::all_of(code.begin() + dash + 1, code.end(), isDigit);
    // "ISO-8601" has four digits and is skipped; "G-582044" has six and stays. Mixed parts such as
    // "X7K-9QZ" bypass this test.
    if (lettersThenDigits && code.size() - dash - 1 < 5) continue;
    if (edgeOk(at, code.size(), "-_/.@#$")) out.push_back({at, code});
  }
  for (auto it = std::sregex_iterator(s.begin(), s.end(), spaced); it != std::sregex_iterator(); ++it) {
    const auto at = static_cast<std::size_t>(it->position());
    const std::size_t end = at + it->length();
    // "+1 555 123 4567": a neighbour group of digits makes it a longer number.
    if (at >= 2 && s[at - 1] == ' ' && isDigit(s[at - 2])) continue;
    if (end + 1 < s.size() && s[end] == ' ' && isDigit(s[end + 1])) continue;
    if (edgeOk(at, it->length(), "-_/.,:+($#")) out.push_back({at, it->str()});
  }
}

}  // namespace

std::string bareAddress(std::string_view v) {
  // The last bracket pair wins, so brackets in a display name do no harm. "<>" gives an empty
  // string, and a value without brackets is only trimmed.
  auto lt = v.rfind('<');
  auto gt = v.rfind('>');
  if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) v = v.substr(lt + 1, gt - lt - 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return std::string(v);
}

std::string domainOf(std::string_view address) {
  auto at = address.rfind('@');
  if (at == std::string_view::npos) return {};
  return toLowerAscii(address.substr(at + 1));
}

bool looksLikeAddress(std::string_view a) {
  auto at = a.find('@');
  if (at == 0 || at == std::string_view::npos || a.find('@', at + 1) != std::string_view::npos) return false;
  if (a.size() > 254) return false;
  for (char c : a) {
    // Without the cast, UTF-8 bytes would be negative where char is signed and be refused as
    // control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == ',' || c == '"') return false;
  }
  auto domain = a.substr(at + 1);
  auto dot = domain.find('.');
  // An empty domain has no dot, so the first test fails before back() is called on it.
  return dot != std::string_view::npos && dot != 0 && domain.back() != '.';
}

std::vector<std::string> findCodes(std::string_view subject, std::string_view text) {
  std::vector<std::string> found;
  const std::string parts[] = {blankUrls(subject), blankUrls(text)};
  // Both parts are searched before any free-standing number: subject "4821 inside" with body "code
  // is 99120" gives 99120, then 4821.
  for (const auto& p : parts) keywordCodes(p, found);
  for (const auto& p : parts) {
    std::vector<Found> standing;
    digitCodes(p, standing);
    groupedCodes(p, standing);
    // Offsets are relative to one part, so each part is sorted by itself.
    std::stable_sort(standing.begin(), standing.end(), [](const Found& a, const Found& b) { return a.at < b.at; });
    for (auto& f : standing) found.push_back(std::move(f.code));
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& c : found) {
    // insert copies the string before the move empties it. Repeats are compared as written, so
    // "123 456" and "123456" both stay.
    if (seen.insert(c).second) out.push_back(std::move(c));
  }
  return out;
}

std::vector<FoundLink> findLinks(std::string_view text, std::string_view html) {
  // Matched as lower-case substrings anywhere in the URL, host included; "activat" covers both
  // "activate" and "activation".
  static constexpr std::string_view action_words[] = {"verify", "confirm", "activat", "reset",   "magic",    "login",
                                                      "log-in", "signin",  "sign-in", "approve", "validate", "token"};
  std::vector<FoundLink> out;
  std::set<std::string> seen;
  for (std::string_view src : {text, html}) {
    const std::string s(src);
    for (auto it = std::sregex_iterator(s.begin(), s.end(), urlPattern()); it != std::sregex_iterator(); ++it) {
      std::string url = it->str();
      while (!url.empty() && std::string_view(".,;:!?").find(url.back()) != std::string_view::npos) url.pop_back();
      // HTML attributes escape "&" as "&amp;".
      std::string unescaped;
      for (std::size_t i = 0; i < url.size(); ++i) {
        unescaped.push_back(url[i]);
        // Skipping four here plus the loop's own step passes the five characters of "&amp;" after
        // one "&" is kept.
        if (url.compare(i, 5, "&amp;") == 0) i += 4;
      }
      url = std::move(unescaped);
      // Compared after unescaping, so an HTML link with "&amp;" and the same link in the plain
      // text count as one, at the text's position.
      if (!seen.insert(url).second) continue;
      const std::string lower = toLowerAscii(url);
      bool action = false;
      for (auto w : action_words) action |= lower.find(w) != std::string::npos;
      out.push_back({url, action});
    }
  }
  return out;
}

std::string htmlToText(std::string_view html) {
  std::string out;
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') {
      in_tag = true;
      // The space keeps words in neighbouring elements apart: "<td>Code</td><td>4821</td>" must
      // not become "Code4821". Entities are left undecoded, and a "<" that is never closed drops
      // the rest.
      out.push_back(' ');
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace sandbox
