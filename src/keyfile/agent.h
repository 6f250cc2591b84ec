// quillbox agent: holds the unlocked account key for a while so that the
// processes of one user's session need no password. It serves one UNIX
// socket, owner-only, in a directory of its own; it answers only processes
// of its own user (checked by the kernel's peer credentials) and only about
// the key it holds, named by the hash of its encrypted text. The key sits in
// locked memory that is left out of core dumps, and the process itself
// cannot be dumped or traced.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "nostr/keys.h"

namespace qb::keyfile {

inline constexpr std::chrono::minutes kAgentIdleDefault{15};
inline constexpr std::string_view kAgentVariable = "QUILLBOX_AGENT";

// The name the agent knows a key by: the SHA-256 of its ncryptsec text, in
// hex (no secret: the text itself is stored in the key file).
std::string agentKeyId(std::string_view ncryptsec);

// The key the agent at socketPath holds under that name; nothing when it
// holds another. An error when no agent answers there, or the socket
// belongs to another user.
Result<std::optional<nostr::SecretKey>> askAgent(const std::string& socketPath, std::string_view keyId);
// Tells the agent to forget its key and end.
Status stopAgent(const std::string& socketPath);

class AgentServer {
 public:
  // Makes a directory of its own (0700) in runtimeDir ($XDG_RUNTIME_DIR; the
  // temporary directory when empty) and listens there on a 0600 socket.
  static Result<AgentServer> listen(const std::string& runtimeDir);
  AgentServer(AgentServer&& o) noexcept;
  AgentServer& operator=(AgentServer&&) = delete;
  ~AgentServer();

  const std::string& socketPath() const { return socket_; }
  // Closes the listening socket here and leaves its files to the process
  // that serves (the parent's side after fork).
  void release();

  // Serves the key until `idle` passes with no question, or a stop request
  // comes; then wipes the key and removes the socket and its directory.
  // Locks the key's page in memory and keeps it and the process out of core
  // dumps before the key is copied there; `key` is emptied (wiped) then, so
  // the locked page holds the only copy.
  Status serve(std::optional<nostr::SecretKey>& key, std::string_view keyId, std::chrono::milliseconds idle);

 private:
  AgentServer(int fd, std::string dir, std::string socket)
      : fd_(fd), dir_(std::move(dir)), socket_(std::move(socket)) {}
  void removeFiles();
  int fd_ = -1;
  std::string dir_;
  std::string socket_;
};

// Keeps this process out of core dumps and away from tracers of the same
// user (prctl PR_SET_DUMPABLE 0, RLIMIT_CORE 0): for a process that holds
// the key.
void keepOutOfCoreDumps();

}  // namespace qb::keyfile
