// Progress for a person watching: one status line on standard error that
// redraws itself, written only when standard error is a terminal. Scripts
// that read standard error from a file or a pipe see exactly the fixed
// messages, never this line. No colour is used, so NO_COLOR has nothing to
// turn off.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "nostr/pow.h"

namespace qb::cli {

// Whether anything beyond the fixed messages may go to standard error.
bool stderrIsTerminal();

// Ctrl-C (SIGINT) and SIGTERM erase a status line that is on the screen
// before the process ends with status 130: Ctrl-C as the signal ends it (the
// shell sees 130), SIGTERM with exit status 130. The handler only writes the
// erase sequence with write(2), then raises the signal again with its
// default action or calls _exit, so it is safe to run at any moment.
void eraseStatusLineOnInterrupt();

// The texts of the two status lines, apart from the drawing.
// "difficulty 20, 3.4 s, 1.25 M tries/s"
std::string miningStatus(std::int64_t target, std::chrono::nanoseconds elapsed, std::uint64_t tries);
// "waiting for mail, 1m 57s left": whole seconds, rounded up, so the count
// reaches 0 only when the time is up. `what` names what is awaited.
std::string waitStatus(std::chrono::nanoseconds left, std::string_view what = "mail");
// The text cut to fit a terminal `columns` wide with the cursor kept on the
// line (a line that wrapped could not be redrawn in place). Cuts between
// UTF-8 characters; columns <= 1 leaves nothing.
std::string fitToWidth(std::string text, int columns);

// One self-redrawing line on a terminal file descriptor: "\r", the text and
// "erase to end of line"; clear() leaves the cursor at the start of an empty
// line, as if nothing had been drawn. Safe to call from several threads.
class StatusLine {
 public:
  explicit StatusLine(int fd = STDERR_FILENO) : fd_(fd) {}
  void draw(const std::string& text);
  void clear();

 private:
  void write(const std::string& bytes);
  int columns() const;

  int fd_;
  std::mutex mu_;
  bool drawn_ = false;
  std::string last_;
};

// Redraws a status line from its own thread at a steady pace until stopped;
// stop() (or the destructor) joins the thread and erases the line.
class Ticker {
 public:
  explicit Ticker(int fd = STDERR_FILENO);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Draws text() at once on the calling thread, then every `every` from its
  // own; replaces a running loop.
  void start(std::function<std::string()> text, std::chrono::milliseconds every);
  void stop();

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
  StatusLine line_;
};

// The proof-of-work observer behind init's status line. The miner's workers
// only add to a counter; the ticker thread reads it.
class MiningDisplay : public nostr::MineProgress {
 public:
  explicit MiningDisplay(int fd = STDERR_FILENO) : ticker_(fd) {}
  void started(std::int64_t target, unsigned workers) override;
  void tried(std::uint64_t tries) override;
  void finished() override;

 private:
  std::atomic<std::uint64_t> tries_{0};
  Ticker ticker_;
};

// The countdown of wait and code. The first poll starts it; the destructor
// erases it, so let it go before anything else is printed.
class WaitDisplay {
 public:
  explicit WaitDisplay(int fd = STDERR_FILENO, std::string what = "mail") : what_(std::move(what)), ticker_(fd) {}
  void polling(std::chrono::nanoseconds left);

 private:
  const std::string what_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point deadline_{};
  bool running_ = false;
  Ticker ticker_;  // last: stopped before the members its thread reads
};

}  // namespace qb::cli
