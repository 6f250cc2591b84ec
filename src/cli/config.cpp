#include "cli/config.h"

#include <pwd.h>
#include <unistd.h>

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

}  // namespace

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
  c.wallet.WalletFile = trimmedOr(env, "QUILLBOX_WALLET_FILE", configFile(home, "wallet.json"));
  c.wallet.Mint = std::string(trimTrailingSlashes(trimmedOr(env, "QUILLBOX_MINT", defaults::kMintURL)));
  c.wallet.CoinperchURL =
      std::string(trimTrailingSlashes(trimmedOr(env, "QUILLBOX_COINPERCH_URL", defaults::kCoinperchURL)));
  return c;
}

Config::~Config() { wipe(keyText.data(), keyText.size()); }

}  // namespace qb::cli
