/*
 * Hands an unlocked account key from one long-running process to other processes of the same user
 * over a UNIX socket. Each connection carries one line each way: "key <id>" is answered with "ok
 * <64 hex digits>" or "no", and "stop" with "stopped". The asking side connects, sends and reads
 * through the same helpers as the serving side, and both check the peer's user before any text
 * passes. A server is made by listen and then either runs serve, which removes the socket at its
 * end, or is given up with release after a fork.
 */
#include "keyfile/agent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"

namespace qb::keyfile {

namespace {

// The time limit covers a whole line, not a single byte. The longest regular lines are "key " or
// "ok " with 64 hex digits, 68 and 67 characters, so both fit in kMaxLine.
constexpr std::chrono::milliseconds kExchangeLimit{2000};
constexpr std::size_t kMaxLine = 128;

// The error number is passed in because a close between the failure and the message could change
// errno.
std::string sysError(std::string_view what, int e) { return std::string(what) + ": " + std::strerror(e); }

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too, since the terminating zero needs a byte: with 108
  // bytes the longest path is 107. The memset above supplies that zero.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Whether the process at the other end runs as this user.
bool sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel fills in these credentials, so the peer cannot choose them. If they cannot be read,
  // the peer counts as another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  return cred.uid == ::geteuid();
}

Status sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    // send may take only part of the text, so the loop goes on with the rest. Without
    // MSG_NOSIGNAL, a peer that has hung up would end this process with SIGPIPE.
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(sysError("agent: send", errno));
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One line (without its newline), read within the exchange limit.
Result<std::string> readLine(int fd) {
  std::string line;
  // Fixed once, before the loop: a peer that sends one byte a second still runs out of time after
  // two seconds.
  const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // A negative timeout would make poll wait forever, so time already used up becomes 0.
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // The partial line may already hold digits of a key, so each failure below wipes it before
      // returning.
      wipe(line.data(), line.size());
      return fail("agent: no answer in time");
    }
    char c = 0;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      wipe(line.data(), line.size());
      return fail("agent: connection closed");
    }
    if (c == '\n') return line;
    // Tested before the character is added: a line of 128 characters passes and a 129th is
    // refused.
    if (line.size() >= kMaxLine) {
      wipe(line.data(), line.size());
      return fail("agent: line too long");
    }
    line.push_back(c);
  }
}

// On success the caller owns the descriptor and must close it; on failure it is closed here.
Result<int> connectTo(const std::string& socketPath) {
  sockaddr_un addr;
  if (!fillAddress(socketPath, addr)) return fail("QUILLBOX_AGENT: the socket path is too long");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(sysError("agent: socket", errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(sysError("no agent at QUILLBOX_AGENT", e));
  }
  // What answers must be this user's own agent, not a socket someone else
  // put where the variable points.
  if (!sameUser(fd)) {
    ::close(fd);
    return fail("the agent at QUILLBOX_AGENT runs as another user; not asked");
  }
  return fd;
}

// The key's page: locked in memory, left out of core dumps, wiped and
// unmapped when the agent ends.
class LockedPage {
 public:
  LockedPage() {
    size_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Locking and the dump setting work on whole pages, so the key gets a mapping of its own. If
    // that fails, page_ stays null, which serve tests for.
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    page_ = static_cast<std::uint8_t*>(p);
    ::madvise(page_, size_, MADV_DONTDUMP);
    locked_ = ::mlock(page_, size_) == 0;
  }
  ~LockedPage() {
    if (page_ == nullptr) return;
    // Wiped while still locked; after munlock the page could be written to swap with the key in
    // it.
    wipe(page_, size_);
    if (locked_) ::munlock(page_, size_);
    ::munmap(page_, size_);
  }
  LockedPage(const LockedPage&) = delete;
  LockedPage& operator=(const LockedPage&) = delete;
  std::uint8_t* data() const { return page_; }
  bool locked() const { return locked_; }

 private:
  std::uint8_t* page_ = nullptr;
  std::size_t size_ = 0;
  bool locked_ = false;
};

}  // namespace

void keepOutOfCoreDumps() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // The hard limit is zero as well, so an unprivileged process cannot raise the soft one again.
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

std::string agentKeyId(std::string_view ncryptsec) {
  // Bech32 text may be all upper or all lower case, so both spellings, with or without surrounding
  // white space, must give the same name.
  std::string lower(trimSpace(ncryptsec));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const Hash32 h = sha256(lower);
  return hexEncode(h.data(), h.size());
}

Result<std::optional<nostr::SecretKey>> askAgent(const std::string& socketPath, std::string_view keyId) {
  auto fd = connectTo(socketPath);
  if (!fd) return std::unexpected(fd.error());
  // Closes the connection on every return below, early ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  if (auto s = sendAll(*fd, "key " + std::string(keyId) + "\n"); !s) return std::unexpected(s.error());
  auto line = readLine(*fd);
  if (!line) return std::unexpected(line.error());
  // An empty optional is a success: the agent answered but holds another key. Callers can tell
  // this from an error.
  if (*line == "no") return std::optional<nostr::SecretKey>();
  if (!line->starts_with("ok ")) {
    wipe(line->data(), line->size());
    return fail("agent: an answer it should not give");
  }
  // parse reads from a view into the line, so the wipe must come after it. The result is checked
  // only after the wipe, so a malformed answer is cleared as well.
  auto key = nostr::SecretKey::parse(std::string_view(*line).substr(3));
  wipe(line->data(), line->size());
  if (!key) return fail("agent: an answer it should not give");
  return std::optional<nostr::SecretKey>(std::move(*key));
}

Status stopAgent(const std::string& socketPath) {
  auto fd = connectTo(socketPath);
  if (!fd) return std::unexpected(fd.error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  if (auto s = sendAll(*fd, "stop\n"); !s) return s;
  auto line = readLine(*fd);
  if (!line) return std::unexpected(line.error());
  // serve sends this answer before it removes its files, so the socket may still exist for a
  // moment when this returns.
  if (*line != "stopped") return fail("agent: an answer it should not give");
  return {};
}

Result<AgentServer> AgentServer::listen(const std::string& runtimeDir) {
  std::string base = runtimeDir;
  if (base.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  // mkdtemp replaces the six X in place, so dir holds the real name afterwards.
  std::string dir = base + "/quillbox-agent.XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) return fail(sysError("agent: cannot make a directory in " + base, errno));
  ::chmod(dir.c_str(), 0700);
  std::string socket = dir + "/socket";
  sockaddr_un addr;
  if (!fillAddress(socket, addr)) {
    ::rmdir(dir.c_str());
    return fail("agent: the socket path " + socket + " is too long");
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ::rmdir(dir.c_str());
    return fail(sysError("agent: socket", errno));
  }
  // Owner-only from its first moment: the directory is, and the mask makes
  // the socket so too.
  const mode_t old = ::umask(0177);
  // The mask 0177 takes 0777 down to 0600. It applies to the whole process, so it is put back
  // right after the bind.
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int e = errno;
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    ::unlink(socket.c_str());
    ::rmdir(dir.c_str());
    return fail(sysError("agent: cannot listen on " + socket, rc != 0 ? e : errno));
  }
  ::chmod(socket.c_str(), 0600);
  // From here the object owns the descriptor and both paths, and its destructor removes them.
  return AgentServer(fd, std::move(dir), std::move(socket));
}

AgentServer::AgentServer(AgentServer&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), dir_(std::move(o.dir_)), socket_(std::move(o.socket_)) {
  // A moved-from string may keep its text, and the old object's destructor would then delete files
  // that now belong to the new one.
  o.dir_.clear();
  o.socket_.clear();
}

AgentServer::~AgentServer() { removeFiles(); }

// With the paths cleared, the destructor later finds nothing to remove.
void AgentServer::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  socket_.clear();
  dir_.clear();
}

void AgentServer::removeFiles() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // The socket goes first because rmdir works only on an empty directory. Clearing the paths makes
  // a second call harmless, as when the destructor runs after serve.
  if (!socket_.empty()) ::unlink(socket_.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
  socket_.clear();
  dir_.clear();
}

Status AgentServer::serve(std::optional<nostr::SecretKey>& key, std::string_view keyId,
                          std::chrono::milliseconds idle) {
  // Comes before the key is copied, so no dump can catch the page with the key in it.
  keepOutOfCoreDumps();
  LockedPage page;
  if (page.data() == nullptr || !key) return fail("agent: no memory for the key");
  // The answer is built in the locked page too: "ok " + 64 hex digits + "\n".
  constexpr std::size_t kAnswer = 3 + 64 + 1;
  std::uint8_t* answer = page.data();
  std::memcpy(answer, "ok ", 3);
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes two digits: a first byte of 0xA7 puts 'a' at 3 and '7' at 4. The last byte
  // fills 65 and 66, leaving 67 for the newline.
  for (std::size_t i = 0; i < 32; ++i) {
    answer[3 + 2 * i] = static_cast<std::uint8_t>(kHex[key->bytes()[i] >> 4]);
    answer[4 + 2 * i] = static_cast<std::uint8_t>(kHex[key->bytes()[i] & 15]);
  }
  answer[kAnswer - 1] = '\n';
  key.reset();
  const std::string want = "key " + std::string(keyId);

  // Moved forward only by a question for the held key; other questions do not keep the agent
  // alive.
  auto lastQuestion = std::chrono::steady_clock::now();
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(lastQuestion + idle - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail(sysError("agent: poll", errno));
    if (ready == 0) break;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{c};
    if (!sameUser(c)) continue;  // another user's process: not a word
    // Clients are served one after another, so a silent one holds up the rest for at most the
    // exchange limit.
    auto line = readLine(c);
    if (!line) continue;
    if (*line == "stop") {
      (void)sendAll(c, "stopped\n");
      break;
    }
    if (*line == want) {
      lastQuestion = std::chrono::steady_clock::now();
      (void)sendAll(c, std::string_view(reinterpret_cast<const char*>(answer), kAnswer));
    } else {
      (void)sendAll(c, "no\n");
    }
  }
  // The page is wiped just after this, when its destructor runs on return.
  removeFiles();
  return {};
}

}  // namespace qb::keyfile
