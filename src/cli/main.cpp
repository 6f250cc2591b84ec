// quillbox: start-up and dispatch.
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/output.h"
#include "mail/client.h"
#include "nostr/nip19.h"

using namespace qb;
using namespace qb::cli;

namespace {

std::string envVerbatim(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) usage();
  const std::string& word = args[0];

  if (word == "keygen") {
    // Touches no environment, file or network, and stores nothing.
    writeOut(nostr::encodeNsec(nostr::SecretKey::generate()) + "\n");
    exitWith(0);
  }

  std::string base = envVerbatim("QUILLBOX_URL");
  std::string keyFile = envVerbatim("QUILLBOX_KEY_FILE");

  auto key = mail::LoadKey(keyFile, word == "init");
  if (key && key->created) {
    std::string path = keyFile.empty() ? mail::DefaultKeyFile() : keyFile;
    writeErr("new key saved to " + path + " (back it up: it is the account)\n");
  }
  if (!key) die(key.error());
  if (!key->warning.empty()) writeErr(key->warning + "\n");

  auto client = mail::Client::New(base.empty() ? std::string(defaults::kServiceURL) : base, key->text);
  if (!client) die(client.error());

  const Command* cmd = findCommand(commands(), word);
  if (cmd == nullptr) usage();
  Runtime rt{Context::background(), *client};
  cmd->run(rt, Args(args).subspan(1));
  exitWith(0);
}
