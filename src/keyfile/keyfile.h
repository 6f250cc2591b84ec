// The account key at rest: the key file (or the key given in the
// environment) in one of its three forms, nsec, hex or ncryptsec, read and
// written here alone. The mail client and the wallet get the typed key.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/secret_text.h"
#include "nostr/keys.h"

namespace qb::keyfile {

// A key file is a few hundred bytes; anything past this is not one.
inline constexpr std::size_t kMaxKeyFile = 4096;

struct LoadedKey {
  SecretText text;  // trimmed of white space
  bool created = false;
  // One line for standard error when the key file is open to other users;
  // the key is still used. Empty otherwise.
  std::string warning;
};

// The text a new key is written as: its nsec, or an ncryptsec when the key
// is to be sealed. Called once, before anything is written.
using KeyWriter = std::function<Result<SecretText>(const nostr::SecretKey&)>;
// The nsec of the key.
Result<SecretText> plainText(const nostr::SecretKey& key);

// Reads the account key text from the key file. With allowCreate, a missing
// file is created (0600, in 0700 directories) holding a new key as `write`
// gives it (plainText when empty); a failure leaves no file. A key file is
// never overwritten here. A key file that is not a regular file, or larger
// than kMaxKeyFile, is refused.
Result<LoadedKey> LoadKey(const std::string& path, bool allowCreate, FileSystem& fs = osFileSystem(),
                          const KeyWriter& write = {});

// The error text for a missing key file at path: how to make one, as a line
// that works when pasted into a shell.
std::string noKeyText(const std::string& path);

// The key of a plain text: nsec, or 64 hex digits. Error texts never hold
// the text.
Result<nostr::SecretKey> parsePlainKey(std::string_view text);

// Replaces the key file's content with `text` and a newline, atomically and
// owner-only: the old content or the new, never a mix and never a copy.
Status rewriteKeyFile(const std::string& path, std::string_view text, FileSystem& fs = osFileSystem());

}  // namespace qb::keyfile
