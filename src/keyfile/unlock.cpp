/*
 * Turns key text into a usable secret key, and obtains new passwords. Plain text is parsed at
 * once; encrypted text goes to the agent, then to the password command, and to the terminal only
 * when no command is set. Both password sources end in openWith, which does the decryption.
 * Markers carried by the errors steer the result: NoTerminal and Interrupted are answered
 * differently from other prompt failures.
 */
#include "keyfile/unlock.h"

#include "keyfile/agent.h"
#include "keyfile/keyfile.h"
#include "keyfile/password.h"

namespace qb::keyfile {

namespace {

// A wrong password gets a fresh error, so that the message names the key's place while callers can
// still find the WrongPassword marker.
Result<nostr::DecryptedKey> openWith(std::string_view text, std::string_view where, const SecretText& password) {
  auto k = nostr::decryptKey(text, password.view());
  if (k) return k;
  if (k.error().find<nostr::WrongPassword>() != nullptr)
    return fail(Error("wrong password for the key in " + std::string(where), std::make_shared<nostr::WrongPassword>()));
  return fail(Error::wrap("the key in " + std::string(where) + ": ", k.error()));
}

}  // namespace

Result<nostr::DecryptedKey> unlockKey(std::string_view text, std::string_view where, const Unlockers& u) {
  // 1. An agent that holds this very key. One that is gone, or holds
  // another key, is passed over for the next way.
  if (u.useAgent && !u.agentSocket.empty()) {
    auto held = askAgent(u.agentSocket, agentKeyId(text));
    // Nothing is decrypted on this path, so the values beside the key are fixed ones, not read
    // from the text.
    if (held && *held) return nostr::DecryptedKey{std::move(**held), nostr::KeySecurity::Untracked, 0};
  }
  // 2. The password command: its answer is final, right or wrong.
  if (!u.passwordCommand.empty()) {
    auto pw = commandPassword(u.passwordCommand, u.commandLimit);
    // A command that fails or runs out of time also ends the attempt; the terminal is not tried
    // after it.
    if (!pw) return std::unexpected(pw.error());
    return openWith(text, where, *pw);
  }
  // 3. The terminal.
  auto pw = promptPassword(u.tty, "password for the key in " + std::string(where) + ": ");
  if (!pw) {
    if (pw.error().find<NoTerminal>() != nullptr)
      return fail("the key in " + std::string(where) +
                  " is encrypted and nothing can unlock it: start quillbox agent, set QUILLBOX_PASSWORD_COMMAND, "
                  "or run on a terminal");
    // Passed on without added text, so that the caller still finds the Interrupted marker.
    if (pw.error().find<Interrupted>() != nullptr) return std::unexpected(pw.error());
    return fail(Error::wrap("the key in " + std::string(where) + " stays locked: ", pw.error()));
  }
  return openWith(text, where, *pw);
}

Result<nostr::SecretKey> openKey(std::string_view text, std::string_view where, const Unlockers& u) {
  if (!nostr::isNcryptsec(text)) return parsePlainKey(text);
  auto k = unlockKey(text, where, u);
  if (!k) return std::unexpected(k.error());
  return std::move(k->key);
}

Result<SecretText> newPassword(std::string_view where, const Unlockers& u) {
  if (!u.newPasswordCommand.empty()) {
    std::string cmd = u.newPasswordCommand;
    auto pw = commandPassword(cmd, u.commandLimit);
    if (!pw) return fail(Error::wrap("new password: ", pw.error()));
    return pw;
  }
  const std::string w(where);
  auto first = promptPassword(u.tty, "new password for the key in " + w + ": ");
  if (!first) {
    if (first.error().find<NoTerminal>() != nullptr)
      return fail("no terminal to ask for a new password (or set QUILLBOX_NEW_PASSWORD_COMMAND)");
    return first;
  }
  // Enter alone comes back from promptPassword as a success with no text, so emptiness is checked
  // here. commandPassword refuses it by itself.
  if (first->empty()) return fail("an empty password protects nothing; key left as it was");
  auto again = promptPassword(u.tty, "the same password again: ");
  if (!again) return again;
  if (again->view() != first->view()) return fail("the two passwords differ; key left as it was");
  return first;
}

}  // namespace qb::keyfile
