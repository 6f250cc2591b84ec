#include "mail_text.h"

#include <algorithm>
#include <regex>
#include <set>

#include "primitives.h"

namespace sandbox {

namespace {

bool isAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

const std::regex& urlPattern() {
  static const std::regex re(R"(https?://[^\s"'<>()\[\]{}]+)", std::regex::icase);
  return re;
}

std::string blankUrls(std::string_view s) {
  std::string out(s);
  for (auto it = std::sregex_iterator(out.begin(), out.end(), urlPattern()); it != std::sregex_iterator(); ++it) {
    std::fill(out.begin() + it->position(), out.begin() + it->position() + it->length(), ' ');
  }
  return out;
}

void keywordCodes(const std::string& s, std::vector<std::string>& out) {
  static const std::regex re(R"(\b(?:code|otp|passcode|pin)\b(?:\s+is)?\s*[:=#-]?\s*([A-Za-z0-9]{4,10})\b)",
                             std::regex::icase);
  for (auto it = std::sregex_iterator(s.begin(), s.end(), re); it != std::sregex_iterator(); ++it) {
    std::string code = (*it)[1];
    if (std::any_of(code.begin(), code.end(), isDigit)) out.push_back(code);
  }
}

void digitCodes(const std::string& s, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!isDigit(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && isDigit(s[j])) ++j;
    const std::size_t len = j - i;
    const char before = i > 0 ? s[i - 1] : ' ';
    const char after = j < s.size() ? s[j] : ' ';
    const char after2 = j + 1 < s.size() ? s[j + 1] : ' ';
    bool standalone = len >= 4 && len <= 8 && !isAlnum(before) && !isAlnum(after);
    // Parts of dates, times, versions, amounts and paths are not codes.
    if (std::string_view("-./:,_$#").find(before) != std::string_view::npos) standalone = false;
    if ((after == '-' || after == '/' || after == ':' || after == '.' || after == ',' || after == '_') &&
        isDigit(after2)) {
      standalone = false;
    }
    if (after == '-' || after == '_' || after == '/') standalone = false;
    if (standalone && len == 4) {
      const int n = std::stoi(s.substr(i, 4));
      if (n >= 1900 && n <= 2099) standalone = false;
    }
    if (standalone) out.push_back(s.substr(i, len));
    i = j;
  }
}

}  // namespace

std::string bareAddress(std::string_view v) {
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
    if (static_cast<unsigned char>(c) <= ' ' || c == '<' || c == '>' || c == ',' || c == '"') return false;
  }
  auto domain = a.substr(at + 1);
  auto dot = domain.find('.');
  return dot != std::string_view::npos && dot != 0 && domain.back() != '.';
}

std::vector<std::string> findCodes(std::string_view subject, std::string_view text) {
  std::vector<std::string> found;
  const std::string parts[] = {blankUrls(subject), blankUrls(text)};
  for (const auto& p : parts) keywordCodes(p, found);
  for (const auto& p : parts) digitCodes(p, found);
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto& c : found) {
    if (seen.insert(c).second) out.push_back(std::move(c));
  }
  return out;
}

std::vector<FoundLink> findLinks(std::string_view text, std::string_view html) {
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
        if (url.compare(i, 5, "&amp;") == 0) i += 4;
      }
      url = std::move(unescaped);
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
