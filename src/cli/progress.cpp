#include "cli/progress.h"

#include <signal.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <condition_variable>
#include <thread>

#include "base/encoding.h"
#include "mail/wait.h"

namespace qb::cli {

namespace {

// Carriage return, then the text; ESC [ K erases what an older, longer text
// left to the right of it.
constexpr std::string_view kEraseToEnd = "\x1b[K";

std::string rateText(double perSecond) {
  if (perSecond < 1e3) return sprintf("%.0f tries/s", perSecond);
  if (perSecond < 1e6) return sprintf("%.1f k tries/s", perSecond / 1e3);
  return sprintf("%.2f M tries/s", perSecond / 1e6);
}

// The descriptor of the status line on the screen, -1 when none is: all the
// signal handler may look at.
std::atomic<int> shownLineFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void eraseAndEnd(int sig) {
  const int fd = shownLineFd.load();
  if (fd >= 0) {
    static constexpr char kErase[] = "\r\x1b[K";
    ssize_t ignored = ::write(fd, kErase, sizeof kErase - 1);
    (void)ignored;
  }
  // Ctrl-C ends the process as the signal does, so that a shell running a
  // loop of commands stops too (its status is 130). A SIGTERM is the same
  // interruption asked for by another program: status 130 as well, rather
  // than the signal's own 143, so a script checks one number for "stopped
  // before the end". Either way nothing is unwound: the files a command
  // writes are kept whole by durable replaces, and the wallet's in-flight
  // records let its next command finish what was cut off.
  if (sig == SIGTERM) ::_exit(130);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void eraseStatusLineOnInterrupt() {
  struct sigaction sa {};
  sa.sa_handler = eraseAndEnd;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) {
    // A signal the caller chose to ignore (nohup, a background job) stays ignored.
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string miningStatus(std::int64_t target, std::chrono::nanoseconds elapsed, std::uint64_t tries) {
  const double secs = std::chrono::duration<double>(elapsed).count();
  std::string time;
  if (secs < 60) {
    time = sprintf("%.1f s", secs < 0 ? 0.0 : secs);
  } else {
    auto whole = static_cast<long long>(secs);
    time = sprintf("%lldm %02llds", whole / 60, whole % 60);
  }
  // Nothing is known about the pace before the first checkpoint.
  double rate = secs > 0 ? static_cast<double>(tries) / secs : 0;
  return sprintf("difficulty %lld, ", static_cast<long long>(target)) + time + ", " + rateText(rate);
}

std::string waitStatus(std::chrono::nanoseconds left, std::string_view what) {
  using namespace std::chrono;
  long long s = 0;
  if (left.count() > 0) {
    s = duration_cast<seconds>(left).count();
    if (duration_cast<nanoseconds>(seconds(s)) < left) ++s;
  }
  std::string text;
  if (s >= 3600) text = sprintf("%lldh %02lldm %02llds", s / 3600, s / 60 % 60, s % 60);
  else if (s >= 60) text = sprintf("%lldm %02llds", s / 60, s % 60);
  else text = sprintf("%llds", s);
  return "waiting for " + std::string(what) + ", " + text + " left";
}

std::string fitToWidth(std::string text, int columns) {
  const std::size_t room = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;  // inside a character
    if (chars == room) {
      text.resize(i);
      break;
    }
    ++chars;
  }
  return text;
}

// ---- StatusLine

int StatusLine::columns() const {
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

void StatusLine::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a display may fail; the command must not
    done += static_cast<std::size_t>(n);
  }
}

void StatusLine::draw(const std::string& text) {
  std::string fitted = fitToWidth(text, columns());
  std::lock_guard lk(mu_);
  if (drawn_ && fitted == last_) return;
  // Marked before the bytes go out, so a signal that comes once they are
  // on the screen always finds the mark.
  shownLineFd.store(fd_);
  write("\r" + fitted + std::string(kEraseToEnd));
  drawn_ = true;
  last_ = std::move(fitted);
}

void StatusLine::clear() {
  std::lock_guard lk(mu_);
  if (!drawn_) return;
  shownLineFd.store(-1);
  write("\r" + std::string(kEraseToEnd));
  drawn_ = false;
  last_.clear();
}

// ---- Ticker

struct Ticker::Loop {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
};

Ticker::Ticker(int fd) : line_(fd) {}

Ticker::~Ticker() { stop(); }

void Ticker::start(std::function<std::string()> text, std::chrono::milliseconds every) {
  stop();
  // The first frame is drawn here, so the line shows even when the step is
  // over before the thread is first scheduled.
  line_.draw(text());
  loop_ = std::make_unique<Loop>();
  Loop* loop = loop_.get();
  // Standard error is unbuffered, and the calling thread writes nothing while
  // the ticker runs, so the loop may write directly.
  loop->thread = std::thread([this, loop, text = std::move(text), every] {
    std::unique_lock lk(loop->mu);
    while (!loop->cv.wait_for(lk, every, [loop] { return loop->stop; })) {
      lk.unlock();
      line_.draw(text());
      lk.lock();
    }
  });
}

void Ticker::stop() {
  if (loop_) {
    {
      std::lock_guard lk(loop_->mu);
      loop_->stop = true;
    }
    loop_->cv.notify_all();
    if (loop_->thread.joinable()) loop_->thread.join();
    loop_.reset();
  }
  line_.clear();
}

// ---- MiningDisplay

void MiningDisplay::started(std::int64_t target, unsigned) {
  tries_.store(0, std::memory_order_relaxed);
  const auto t0 = std::chrono::steady_clock::now();
  ticker_.start(
      [this, target, t0] {
        return miningStatus(target, std::chrono::steady_clock::now() - t0, tries_.load(std::memory_order_relaxed));
      },
      std::chrono::milliseconds(250));
}

void MiningDisplay::tried(std::uint64_t tries) { tries_.fetch_add(tries, std::memory_order_relaxed); }

void MiningDisplay::finished() { ticker_.stop(); }

// ---- WaitDisplay

void WaitDisplay::polling(std::chrono::nanoseconds left) {
  {
    std::lock_guard lk(mu_);
    deadline_ = mail::deadlineAfter(std::chrono::steady_clock::now(), left);
    if (running_) return;
    running_ = true;
  }
  // Only the waiting thread calls this, so no second start can race in here.
  ticker_.start(
      [this] {
        std::lock_guard lk(mu_);
        return waitStatus(mail::remainingUntil(deadline_, std::chrono::steady_clock::now()), what_);
      },
      std::chrono::milliseconds(200));
}

}  // namespace qb::cli
