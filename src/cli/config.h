// The run's configuration, read once by the front end and passed down: the
// service locations, the files and where the key comes from. No library
// below the front end reads the environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "keyfile/unlock.h"
#include "ops/account.h"

namespace qb::cli {

// Reads one environment variable; "" when it is unset.
using Environment = std::function<std::string(std::string_view name)>;

// The process environment.
Environment processEnvironment();

struct Config {
  // The mail service's base URL (QUILLBOX_URL, verbatim, else the built-in).
  std::string serviceURL;
  // The key file (QUILLBOX_KEY_FILE, verbatim, else ~/.config/quillbox/nsec).
  std::string keyFile;
  // The key itself when QUILLBOX_NSEC holds one (trimmed of white space): it
  // then wins and the key file is not read. Wiped when the record goes.
  std::string keyText;
  // How an encrypted key is unlocked: the agent's socket (QUILLBOX_AGENT),
  // the password command (QUILLBOX_PASSWORD_COMMAND) and the command for a
  // new password (QUILLBOX_NEW_PASSWORD_COMMAND). Never a password itself.
  keyfile::Unlockers unlock;
  // Where quillbox agent puts its socket ($XDG_RUNTIME_DIR).
  std::string runtimeDir;
  // The wallet file (QUILLBOX_WALLET_FILE, else ~/.config/quillbox/wallet.json),
  // the mint (QUILLBOX_MINT) and the Lightning-address service
  // (QUILLBOX_COINPERCH_URL), trimmed, else the built-in ones.
  ops::Places wallet;

  static Config fromEnvironment(const Environment& env);

  // Refuses a service location that is not an http or https URL with a
  // host (no scheme, a space, no host, a bad port), naming its variable.
  // The mint and the Lightning-address service are checked when `wallet`.
  Status checkURLs(bool wallet) const;

  Config() = default;
  Config(const Config&) = default;
  Config(Config&&) = default;
  Config& operator=(const Config&) = default;
  Config& operator=(Config&&) = default;
  ~Config();
};

}  // namespace qb::cli
