// "quillbox web": the mailbox and the wallet in the browser, served on
// 127.0.0.1 until the process is stopped (Ctrl-C: status 130, as for every
// command).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>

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

// Hands the URL to the desktop's opener when there is a desktop; its output
// would only clutter the terminal the URL was printed on.
void openBrowser(const std::string& url) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == 0) && (wayland == nullptr || *wayland == 0)) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ) == 0) ::waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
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
  // The URL carries the access token: it goes to standard output only.
  rt.io.out << server.url() << "\n" << std::flush;
  if (rt.io.errIsTerminal()) rt.io.err << "quillbox: serving the web interface; Ctrl-C stops it\n" << std::flush;
  if (!*f.noOpen) openBrowser(server.url());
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
