// The account key at rest: opening it for the commands that need it, the
// key commands that seal, open or re-seal the key file in place, and the
// agent that holds the unlocked key for a session.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "cli/handlers.h"
#include "cli/output.h"
#include "keyfile/agent.h"
#include "keyfile/keyfile.h"
#include "keyfile/password.h"
#include "keyfile/unlock.h"
#include "nostr/nip19.h"
#include "nostr/nip49.h"

namespace qb::cli {

namespace {

using json::field;

// Shared by init, key encrypt and key passwd, so that the range is worded once. The numbers here
// are plain text, while logNFrom checks against nostr::kMaxLogN; a change of that limit has to be
// made here too.
constexpr const char* kLogNHelp = "scrypt cost of the encryption: 2^N rounds, about 2^N KiB of memory (1 to 22)";

// --log-n as the codec takes it; an error names the flag.
Result<std::uint8_t> logNFrom(std::int64_t n) {
  // The range is checked before the narrowing cast, because a large value would otherwise wrap
  // into a valid one: 300 cast to eight bits is 44.
  if (n < 1 || n > nostr::kMaxLogN) return fail(sprintf("--log-n must be from 1 to %u", unsigned{nostr::kMaxLogN}));
  return static_cast<std::uint8_t>(n);
}

// The sealing of a new key (init --encrypt): the password asked for first,
// so that a refusal leaves no file. The key sealed is kept in `made`, so the
// run goes on without asking for the password a third time.
keyfile::KeyWriter sealer(const Config& config, std::uint8_t logN,
                          std::shared_ptr<std::optional<nostr::SecretKey>> made) {
  // The writer holds config by reference and must not outlive it. The logN and the shared pointer
  // are copied, so the caller sees through its own pointer what the writer stores.
  return [&config, logN, made](const nostr::SecretKey& key) -> Result<SecretText> {
    auto pw = keyfile::newPassword(config.keyFile, config.unlock);
    if (!pw) return std::unexpected(pw.error());
    // Made here and never written in clear: the honest key-security byte.
    auto text = nostr::encryptKey(key, pw->view(), logN, nostr::KeySecurity::NeverInClear);
    // made is filled only once the sealing has succeeded, so a value in it means that the password
    // was given and the text was made.
    if (!text) return std::unexpected(text.error());
    *made = key;
    return SecretText(std::move(*text));
  };
}

// What the three key commands print when they succeed. LogN and KeySecurity are set only when the
// file ends up encrypted; key decrypt leaves both without a value.
struct KeyFileOut {
  std::string KeyFile;
  bool Encrypted = false;
  std::optional<std::int64_t> LogN;
  std::optional<std::int64_t> KeySecurity;
  static constexpr auto json_fields() {
    return std::tuple{field("key_file", &KeyFileOut::KeyFile), field("encrypted", &KeyFileOut::Encrypted),
                      field("log_n", &KeyFileOut::LogN, json::Omit::Empty),
                      field("key_security", &KeyFileOut::KeySecurity, json::Omit::Empty)};
  }
};

// The key file's text, which must be there.
Result<keyfile::LoadedKey> readKeyFile(const Config& config, IO& io) {
  // The false keeps a missing file from being created; only openAccountKey passes true, and only
  // for init.
  auto k = keyfile::LoadKey(config.keyFile, false);
  if (!k) return k;
  // The warning goes to the error stream, because standard output carries the command's result,
  // which for the agent is text for a shell to evaluate.
  if (!k->warning.empty()) io.err << k->warning << "\n";
  return k;
}

// Shared by key encrypt and key passwd. The default applies to both, so key passwd without --log-n
// seals with nostr::kDefaultLogN, whatever cost the file had before.
struct LogNFlags {
  FlagRef<std::int64_t> logN;
  static LogNFlags define(FlagSet& fs) { return {fs.intFlag("log-n", nostr::kDefaultLogN, kLogNHelp)}; }
};

// Flags, file state and key text are all checked before the password is asked for, and the file is
// rewritten only after the sealing has succeeded. A failure in any of these steps leaves the key
// file as it was.
int runKeyEncrypt(Runtime& rt, const LogNFlags& f, Args args) {
  if (!args.empty()) return usage(rt.io);
  auto logN = logNFrom(*f.logN);
  if (!logN) return die(rt.io, logN.error());
  const std::string& path = rt.config.keyFile;
  auto text = readKeyFile(rt.config, rt.io);
  if (!text) return die(rt.io, text.error());
  if (nostr::isNcryptsec(text->text.view()))
    return die(rt.io, Error("the key in " + path + " is already encrypted (quillbox key passwd changes its password)"));
  auto key = keyfile::parsePlainKey(text->text.view());
  if (!key) return die(rt.io, Error::wrap("the key in " + path + ": ", key.error()));
  auto pw = keyfile::newPassword(path, rt.config.unlock);
  // An interrupted prompt ends with 130, the shell convention of 128 plus signal 2, and prints no
  // error line. The other commands here that prompt do the same.
  if (!pw) return pw.error().find<keyfile::Interrupted>() ? 130 : die(rt.io, pw.error());
  // It lay in clear in this file: the key-security byte says so.
  auto sealed = nostr::encryptKey(*key, pw->view(), *logN, nostr::KeySecurity::HandledInClear);
  if (!sealed) return die(rt.io, sealed.error());
  if (auto s = keyfile::rewriteKeyFile(path, *sealed); !s) return die(rt.io, s.error());
  // The 0 is the key-security byte that NIP-49 gives a key known to have been handled in clear,
  // matching HandledInClear above.
  return out(rt.io, Result<KeyFileOut>(KeyFileOut{path, true, *logN, 0}));
}

// Refuses a file that is not encrypted, then unlocks the key, turns it back into its plain text
// and rewrites the same path with it.
int runKeyDecrypt(Runtime& rt, Args args) {
  if (!args.empty()) return usage(rt.io);
  const std::string& path = rt.config.keyFile;
  auto text = readKeyFile(rt.config, rt.io);
  if (!text) return die(rt.io, text.error());
  if (!nostr::isNcryptsec(text->text.view())) return die(rt.io, Error("the key in " + path + " is not encrypted"));
  // Writing the key in clear takes the password itself, not the agent.
  keyfile::Unlockers u = rt.config.unlock;
  u.useAgent = false;
  auto key = keyfile::unlockKey(text->text.view(), path, u);
  if (!key) return key.error().find<keyfile::Interrupted>() ? 130 : die(rt.io, key.error());
  auto plain = keyfile::plainText(key->key);
  if (auto s = keyfile::rewriteKeyFile(path, plain->view()); !s) return die(rt.io, s.error());
  return out(rt.io, Result<KeyFileOut>(KeyFileOut{path, false, std::nullopt, std::nullopt}));
}

// Unlocks with the old password, asks for a new one and seals the same key again. The old password
// comes first, so a wrong one ends the run before a new one is chosen.
int runKeyPasswd(Runtime& rt, const LogNFlags& f, Args args) {
  if (!args.empty()) return usage(rt.io);
  auto logN = logNFrom(*f.logN);
  if (!logN) return die(rt.io, logN.error());
  const std::string& path = rt.config.keyFile;
  auto text = readKeyFile(rt.config, rt.io);
  if (!text) return die(rt.io, text.error());
  if (!nostr::isNcryptsec(text->text.view()))
    return die(rt.io, Error("the key in " + path + " is not encrypted (quillbox key encrypt encrypts it)"));
  keyfile::Unlockers u = rt.config.unlock;
  // With the agent allowed, anyone at a shell with a running agent could set a new password
  // without knowing the old one.
  u.useAgent = false;
  auto key = keyfile::unlockKey(text->text.view(), path, u);
  if (!key) return key.error().find<keyfile::Interrupted>() ? 130 : die(rt.io, key.error());
  auto pw = keyfile::newPassword(path, u);
  if (!pw) return pw.error().find<keyfile::Interrupted>() ? 130 : die(rt.io, pw.error());
  // The key's past does not change with its password.
  auto sealed = nostr::encryptKey(key->key, pw->view(), *logN, key->security);
  if (!sealed) return die(rt.io, sealed.error());
  if (auto s = keyfile::rewriteKeyFile(path, *sealed); !s) return die(rt.io, s.error());
  return out(rt.io, Result<KeyFileOut>(KeyFileOut{path, true, *logN, static_cast<std::int64_t>(key->security)}));
}

// The table is static because the returned span only points into it. The false in each row is
// needsKey: these handlers read the key file themselves, so the dispatcher must not open the key
// first.
std::span<const Command> keyCommands() {
  static const Command table[] = {
      {"encrypt", "", "encrypt the key file in place with a password", handler<runKeyEncrypt>(), false},
      {"decrypt", "", "write the key file back in clear", handler<runKeyDecrypt>(), false},
      {"passwd", "", "change the password of the encrypted key file", handler<runKeyPasswd>(), false},
  };
  return table;
}

// A word the shell reads back as it stands.
std::string shellQuoted(std::string_view s) {
  // Single quotes keep everything literal except a single quote itself, which is written by
  // closing the quotes, adding an escaped quote and opening them again: it's becomes 'it'\''s'. An
  // empty string becomes a pair of quotes, still one word.
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct AgentFlags {
  FlagRef<std::int64_t> timeout;
  FlagRef<bool> stop;
  static AgentFlags define(FlagSet& fs) {
    return {fs.secondsFlag("timeout", std::chrono::seconds(keyfile::kAgentIdleDefault).count(),
                           "forget the key and end after this long without a question"),
            fs.boolFlag("stop", false, "stop the agent QUILLBOX_AGENT names")};
  }
};

// Standard output is shell code for the calling shell to evaluate: an assignment and export of the
// socket path on start, an unset on --stop. Anything else printed there would be run as a command,
// so messages go to the error stream.
int runAgent(Runtime& rt, const AgentFlags& f, Args args) {
  if (!args.empty()) return usage(rt.io);
  const Config& config = rt.config;
  if (*f.stop) {
    if (config.unlock.agentSocket.empty()) return die(rt.io, Error("QUILLBOX_AGENT is not set: no agent to stop"));
    if (auto s = keyfile::stopAgent(config.unlock.agentSocket); !s) return die(rt.io, s.error());
    rt.io.out << "unset " << keyfile::kAgentVariable << ";\n";
    return 0;
  }
  if (*f.timeout <= 0) return die(rt.io, Error("--timeout must be more than 0"));
  // QUILLBOX_NSEC wins over the key file, the same order as in openAccountKey, so the agent holds
  // the key the other commands would use.
  const bool fromEnv = !config.keyText.empty();
  const std::string where = fromEnv ? "QUILLBOX_NSEC" : config.keyFile;
  SecretText text;
  if (fromEnv) {
    text = SecretText(config.keyText);
  } else {
    auto k = readKeyFile(config, rt.io);
    if (!k) return die(rt.io, k.error());
    text = std::move(k->text);
  }
  if (!nostr::isNcryptsec(text.view()))
    return die(rt.io, Error("the key in " + where + " is not encrypted: there is nothing for an agent to hold"));
  // The agent asks the password itself, never another agent.
  keyfile::Unlockers u = config.unlock;
  u.useAgent = false;
  auto opened = keyfile::unlockKey(text.view(), where, u);
  if (!opened) return opened.error().find<keyfile::Interrupted>() ? 130 : die(rt.io, opened.error());
  // An optional, so that the parent can destroy its copy after the fork while the child goes on
  // with its own.
  std::optional<nostr::SecretKey> key(std::move(opened->key));
  // The id is computed from the encrypted text, not from the opened key.
  const std::string id = keyfile::agentKeyId(text.view());
  // Listening starts before the fork, so a failure can still be reported on the terminal, and the
  // socket already exists when the parent prints its path.
  auto server = keyfile::AgentServer::listen(config.runtimeDir);
  if (!server) return die(rt.io, server.error());
  // The fork copies unwritten buffers too; flushing first keeps the child from holding output that
  // belongs to the parent.
  rt.io.out.flush();
  rt.io.err.flush();
  const pid_t pid = ::fork();
  if (pid < 0) return die(rt.io, Error("agent: cannot start"));
  if (pid == 0) {
    // The agent: a session of its own, no terminal, no inherited streams.
    ::setsid();
    // Opened for reading and writing, so one descriptor can stand in for all three streams. A
    // child that kept the standard output pipe open would leave a shell's command substitution
    // waiting until the agent ends.
    std::FILE* null = std::fopen("/dev/null", "r+");
    if (null != nullptr) {
      for (int fd : {0, 1, 2}) ::dup2(::fileno(null), fd);
    }
    auto s = server->serve(key, id, std::chrono::seconds(*f.timeout));
    ::_exit(s ? 0 : 1);
  }
  // Only the parent gets here, since the child leaves through _exit. From now on the agent alone
  // needs the key.
  key.reset();
  // The parent forgets the socket without removing it: it is the agent's.
  const std::string socket = server->socketPath();
  server->release();
  rt.io.out << keyfile::kAgentVariable << "=" << shellQuoted(socket) << "; export " << keyfile::kAgentVariable
            << ";\necho quillbox agent pid " << pid << ";\n";
  return 0;
}

}  // namespace

// The same two flags are read in openAccountKey, before init's handler runs; --log-n matters there
// only together with --encrypt.
InitFlags InitFlags::define(FlagSet& fs) {
  return {fs.boolFlag("encrypt", false, "encrypt a new key file with a password (asked twice on the terminal)"),
          fs.intFlag("log-n", nostr::kDefaultLogN, kLogNHelp)};
}

std::string initProblem(const CommandLine& line) {
  // Commands other than init pass unchecked, as does a line with parseEnd set.
  if (line.path != "init" || line.parseEnd) return "";
  if (!line.positional.empty() && line.positional[0].starts_with('-'))
    return "a mailbox name cannot begin with \"-\" (flags go before the name)";
  return "";
}

// Takes the key from QUILLBOX_NSEC if that is set, else from the key file, which init may create.
// The variable write stays empty except for init --encrypt, and is later tested as the sign that
// encryption was asked for.
Result<nostr::SecretKey> openAccountKey(const CommandLine& line, const Config& config, IO& io) {
  const bool isInit = line.path == "init";
  keyfile::KeyWriter write;
  auto made = std::make_shared<std::optional<nostr::SecretKey>>();
  if (isInit && line.flags != nullptr && !line.parseEnd) {
    // The cast relies on the path test above: init's handler takes InitFlags, so its flag set is
    // of this type. Changing runInit's flag type means changing this line as well.
    const auto& f = static_cast<const detail::TypedFlags<InitFlags>&>(*line.flags).view();
    if (*f.encrypt) {
      auto logN = logNFrom(*f.logN);
      if (!logN) return std::unexpected(logN.error());
      write = sealer(config, *logN, made);
    }
  }
  if (!config.keyText.empty()) {
    // With the key in the environment no file is written, so --encrypt would silently do nothing;
    // it is refused instead.
    if (write) return fail("init --encrypt: the key comes from QUILLBOX_NSEC, not from a key file to encrypt");
    auto key = keyfile::openKey(config.keyText, "QUILLBOX_NSEC", config.unlock);
    if (key && nostr::isNcryptsec(config.keyText)) keyfile::keepOutOfCoreDumps();
    return key;
  }
  // The writer comes into play only when a new file is made. A refused password prompt comes back
  // as an error here.
  auto text = keyfile::LoadKey(config.keyFile, isInit, osFileSystem(), write);
  if (!text) return std::unexpected(text.error());
  const bool sealed = nostr::isNcryptsec(text->text.view());
  // An existing file in clear is refused, since --encrypt would leave it unencrypted. One that is
  // already encrypted passes and is opened below with its present password.
  if (write && !text->created && !sealed)
    return fail("init --encrypt: the key file " + config.keyFile +
                " exists already, in clear (quillbox key encrypt encrypts it)");
  if (text->created) io.err << "new key saved to " << config.keyFile << " (back it up: it is the account)\n";
  if (!text->warning.empty()) io.err << text->warning << "\n";
  // made has a value only if sealer's writer ran, so a new key written in clear goes on to openKey
  // like an existing one.
  if (text->created && *made) {
    keyfile::keepOutOfCoreDumps();
    return **made;
  }
  auto key = keyfile::openKey(text->text.view(), config.keyFile, config.unlock);
  // Only a key that is encrypted at rest gets this; one stored in clear can be read from its file
  // anyway.
  if (key && sealed) keyfile::keepOutOfCoreDumps();
  return key;
}

// Has sub-commands in place of a handler; the word after "key" selects one from keyCommands.
extern const Command kKeyCommand = {.word = "key",
                                    .summary = "encrypt, decrypt or re-password the key file",
                                    .needsKey = false,
                                    .subcommands = keyCommands};

// needsKey is false because runAgent opens the key itself, with the agent turned off, and --stop
// needs no key at all.
extern const Command kAgentCommand = {.word = "agent",
                                      .summary = "keep the key unlocked for this shell session (--stop ends it)",
                                      .handler = handler<runAgent>(),
                                      .needsKey = false};

}  // namespace qb::cli
