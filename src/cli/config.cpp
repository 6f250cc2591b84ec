#include "cli/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "mail/defaults.h"

namespace qb::cli {

namespace {

// $HOME, else the password database; "" when neither knows.
std::string homeDir(const Environment& env) {
  if (std::string h = env("HOME"); !h.empty()) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "";
}

std::string configFile(const std::string& home, std::string_view name) {
  return joinPath(joinPath(joinPath(home, ".config"), "quillbox"), name);
}

// The value trimmed of white space, or def when nothing is left.
std::string trimmedOr(const Environment& env, std::string_view name, std::string_view def) {
  std::string v = env(name);
  std::string_view t = trimSpace(v);
  return std::string(t.empty() ? def : t);
}

// A host name or address as the URL writes it: letters, digits and the
// characters a registered name may hold, or anything past ASCII (an
// internationalised name); "[...]" for an IPv6 address.
bool hostCharacter(unsigned char ch) {
  return std::isalnum(ch) || ch >= 0x80 ||
         std::string_view("-._~%!$&'()*+,;=").find(static_cast<char>(ch)) != std::string_view::npos;
}

// Without a scheme, the transport would make up a URL of its own and send
// to it; anything else it could not read fails later with a less clear
// message, so it is refused here too.
Status checkURL(std::string_view variable, std::string_view url) {
  auto refuse = [&](std::string_view why) {
    return fail(std::string(variable) + " " + quote(url) + " is not a URL: " + std::string(why));
  };
  for (unsigned char ch : url)
    if (ch <= ' ' || ch == 0x7f) return refuse("it holds a space or a control character");
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return refuse("it needs http:// or https:// in front");
  std::string scheme(url.substr(0, sep));
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http" && scheme != "https") return refuse("it must begin with http:// or https://");
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse("its IPv6 address lacks the closing ]");
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return refuse("something follows the ] of its IPv6 address");
    if (!after.empty()) port = after.substr(1);
  } else {
    if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    for (unsigned char ch : host)
      if (!hostCharacter(ch)) return refuse("its host name holds " + quote(std::string(1, static_cast<char>(ch))));
  }
  if (host.empty()) return refuse("it names no host");
  if (!port.empty()) {
    std::uint32_t n = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9' || n > 65535) return refuse("its port is not a number from 1 to 65535");
      n = n * 10 + static_cast<std::uint32_t>(ch - '0');
    }
    if (n == 0 || n > 65535) return refuse("its port is not a number from 1 to 65535");
  }
  return {};
}

}  // namespace

Status Config::checkURLs(bool wallet) const {
  if (auto s = checkURL("QUILLBOX_URL", serviceURL); !s) return s;
  if (!wallet) return {};
  if (auto s = checkURL("QUILLBOX_MINT", this->wallet.Mint); !s) return s;
  return checkURL("QUILLBOX_COINPERCH_URL", this->wallet.CoinperchURL);
}

Environment processEnvironment() {
  return [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
}

Config Config::fromEnvironment(const Environment& env) {
  const std::string home = homeDir(env);
  Config c;
  // These two are used verbatim.
  c.serviceURL = env("QUILLBOX_URL");
  if (c.serviceURL.empty()) c.serviceURL = std::string(defaults::kServiceURL);
  c.keyFile = env("QUILLBOX_KEY_FILE");
  if (c.keyFile.empty()) c.keyFile = configFile(home, "nsec");
  std::string nsec = env("QUILLBOX_NSEC");
  c.keyText = std::string(trimSpace(nsec));
  wipe(nsec.data(), nsec.size());
  c.unlock.agentSocket = env("QUILLBOX_AGENT");
  c.unlock.passwordCommand = env("QUILLBOX_PASSWORD_COMMAND");
  c.unlock.newPasswordCommand = env("QUILLBOX_NEW_PASSWORD_COMMAND");
  c.runtimeDir = env("XDG_RUNTIME_DIR");
  c.wallet.WalletFile = trimmedOr(env, "QUILLBOX_WALLET_FILE", configFile(home, "wallet.json"));
  c.wallet.Mint = trimmedOr(env, "QUILLBOX_MINT", defaults::kMintURL);
  c.wallet.CoinperchURL =
      std::string(trimTrailingSlashes(trimmedOr(env, "QUILLBOX_COINPERCH_URL", defaults::kCoinperchURL)));
  // The cache folder as the XDG rules have it: a relative XDG_CACHE_HOME is
  // ignored, and without a home there is no cache at all.
  if (std::string xdg = env("XDG_CACHE_HOME"); xdg.starts_with("/")) c.wallet.CacheDir = xdg + "/quillbox";
  else if (!home.empty()) c.wallet.CacheDir = home + "/.cache/quillbox";
  return c;
}

Config::~Config() { wipe(keyText.data(), keyText.size()); }

}  // namespace qb::cli
