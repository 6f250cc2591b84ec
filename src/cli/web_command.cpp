// "quillbox web": the mailbox and the wallet in the browser, served on
// 127.0.0.1 until the process is stopped (Ctrl-C: status 130, as for every
// command).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "web/server.h"

extern char** environ;

namespace qb::cli {

namespace {

struct WebFlags {
  FlagRef<std::int64_t> port;
  FlagRef<bool> noOpen;
  const FlagSet* set;  // for its usage after a bad port
  static WebFlags define(FlagSet& fs) {
    return {fs.intFlag("port", 0, "port on 127.0.0.1 (0: any free one)"),
            fs.boolFlag("no-open", false, "only print the URL; do not open a browser"), &fs};
  }
};

bool hasDesktop() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (display != nullptr && *display != 0) || (wayland != nullptr && *wayland != 0);
}

// A page only this user can read that sends the browser on to `url`: the
// opener's command line, which every local user can read, names the file,
// not the login code inside it. Removed when the command ends.
class ForwardPage {
 public:
  explicit ForwardPage(const std::string& url) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = runtime != nullptr && *runtime != 0 ? runtime : tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
    std::string name = dir + "/quillbox-web-XXXXXX.html";
    const int fd = ::mkstemps(name.data(), 5);  // 0600
    if (fd < 0) return;
    const std::string page =
        "<!DOCTYPE html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
        "<meta http-equiv=\"refresh\" content=\"0;url=" +
        url + "\"><title>quillbox</title>";
    const bool whole = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
    ::close(fd);
    if (whole) path_ = name;
    else ::unlink(name.c_str());
  }
  ~ForwardPage() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  ForwardPage(const ForwardPage&) = delete;
  ForwardPage& operator=(const ForwardPage&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Hands the page to the desktop's opener, on a thread of its own so the
// server never waits for it; its output would only clutter the terminal.
void openBrowser(const std::string& path) {
  std::thread([path] {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::string arg = path;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
    posix_spawn_file_actions_destroy(&actions);
  }).detach();
}

int runWeb(Runtime& rt, const WebFlags& f, Args args) {
  if (!args.empty() || *f.port < 0 || *f.port > 65535) {
    rt.io.err << f.set->usage();
    return 2;
  }
  auto backend = web::accountBackend(*rt.account);
  web::Server server(*backend, {.port = static_cast<int>(*f.port)});
  if (auto s = server.bind(); !s) {
    rt.io.err << "quillbox: " << s.error().text() << "\n";
    return 1;
  }
  // The address carries a one-time login code: it goes to standard output
  // only. The browser the command opens gets a code of its own.
  rt.io.out << server.loginUrl() << "\n" << std::flush;
  if (rt.io.errIsTerminal()) rt.io.err << "quillbox: serving the web interface; Ctrl-C stops it\n" << std::flush;
  std::optional<ForwardPage> forward;
  if (!*f.noOpen && hasDesktop()) {
    forward.emplace(server.loginUrl());
    if (!forward->path().empty()) openBrowser(forward->path());
  }
  if (auto s = server.run(); !s) {
    rt.io.err << "quillbox: " << s.error().text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

extern const Command kWebCommand = {.word = "web",
                                    .summary = "serve the mailbox and the wallet as a web page on 127.0.0.1",
                                    .handler = handler<runWeb>(),
                                    .usesWallet = true};

}  // namespace qb::cli
