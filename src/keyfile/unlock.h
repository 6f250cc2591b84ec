// Opening the account key once per process: a plain key as it stands, an
// encrypted one by the first of the agent (QUILLBOX_AGENT), the password
// command (QUILLBOX_PASSWORD_COMMAND) and a prompt on the terminal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/secret_text.h"
#include "nostr/keys.h"
#include "nostr/nip49.h"

namespace qb::keyfile {

// The ways a password or the key itself may come, as the front end read
// them from its configuration; an empty one is not there.
struct Unlockers {
  std::string agentSocket;         // QUILLBOX_AGENT
  std::string passwordCommand;     // QUILLBOX_PASSWORD_COMMAND
  std::string newPasswordCommand;  // QUILLBOX_NEW_PASSWORD_COMMAND: a new password, for the key commands
  std::string tty = "/dev/tty";
  std::chrono::milliseconds commandLimit{std::chrono::seconds(60)};
  bool useAgent = true;  // false for the agent itself, and where the password is the point
};

// The account key from its text (nsec, hex or ncryptsec); `where` names the
// text's place in messages: the key file's path, or QUILLBOX_NSEC. A wrong
// password gives "wrong password for the key in WHERE" (WrongPassword);
// Ctrl-C at the prompt gives an error carrying Interrupted.
Result<nostr::SecretKey> openKey(std::string_view text, std::string_view where, const Unlockers& u);

// The same for an ncryptsec text, with what it says about itself.
Result<nostr::DecryptedKey> unlockKey(std::string_view ncryptsec, std::string_view where, const Unlockers& u);

// A new password for the key in `where`: from the new-password command when
// there is one, else typed twice on the terminal. Refuses an empty one and
// two typings that differ.
Result<SecretText> newPassword(std::string_view where, const Unlockers& u);

}  // namespace qb::keyfile
