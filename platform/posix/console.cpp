// The console on POSIX: the controlling terminal.
//
// Output goes to /dev/tty through its own stream. Keys are read without
// waiting from a second descriptor of the terminal, whose input is put in
// non-canonical mode without echo for the run; output processing is left
// alone. The saved settings come back on every way out: at exit, through
// restoreConsole, and on the stop signals, whose handlers restore, remove
// the lock files the process holds, and then let the signal take its
// default action.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <chrono>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace kv {
namespace {

constexpr int ESCAPE = 27;
// How long the rest of an escape sequence may take to follow its ESC.
constexpr int SEQUENCE_WAIT_MS = 25;
// No sequence of a key is longer; a longer run is dropped in pieces.
constexpr int SEQUENCE_LIMIT = 32;
constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the signal and exit handlers need of the console, and so the
// process's: the terminal's settings to put back and the descriptor to put
// them back on (the console's key descriptor, which stays open to the end),
// and a worker's stop key, which the process that made it presses with
// SIGUSR1.
struct ConsoleSignals {
  struct termios saved_modes {};
  volatile sig_atomic_t modes_saved = 0;
  int terminal = -1;
  volatile sig_atomic_t stop_key_pressed = 0;
};
constinit ConsoleSignals console_signals{};

void onStopSignal(int signal_number) {
  int saved_errno = errno;
  restoreConsole();
  platform_detail::removeHeldLockFiles();
  errno = saved_errno;
  // The handler was reset to the default on entry (SA_RESETHAND): the signal
  // raised here is delivered with the default action when the handler returns.
  raise(signal_number);
}

}  // namespace

namespace platform_detail {

// Installs the restoring handler on each stop signal that still has its
// default action (an ignored signal stays ignored, another handler stays).
void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int s : STOP_SIGNALS) sigaddset(&action.sa_mask, s);
  for (int s : STOP_SIGNALS) {
    struct sigaction current {};
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) sigaction(s, &action, nullptr);
  }
}

}  // namespace platform_detail

StopsDeferred::StopsDeferred() {
  static_assert(sizeof(sigset_t) <= sizeof saved_ && alignof(sigset_t) <= 8);
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : STOP_SIGNALS) sigaddset(&stops, s);
  deferred_ = pthread_sigmask(SIG_BLOCK, &stops, reinterpret_cast<sigset_t*>(saved_)) == 0;
}

StopsDeferred::~StopsDeferred() {
  // A stop that came meanwhile is taken now.
  if (deferred_) pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved_), nullptr);
}

namespace {

bool inForeground(int fd) { return fd >= 0 && tcgetpgrp(fd) == getpgrp(); }

// One byte of input from `fd`, waiting at most `wait_ms` for it.
bool readByte(int fd, unsigned char& byte, int wait_ms) {
  if (wait_ms > 0) {
    struct pollfd p {fd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, wait_ms);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
  }
  ssize_t n;
  do {
    n = read(fd, &byte, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1;
}

// Runs `write_to_terminal` with SIGTTOU held back, so that a process that has
// been moved to the background is not stopped by touching its terminal.
template <typename Fn>
void withoutTerminalStop(Fn write_to_terminal) {
  sigset_t hold, old;
  sigemptyset(&hold);
  sigaddset(&hold, SIGTTOU);
  sigprocmask(SIG_BLOCK, &hold, &old);
  write_to_terminal();
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

FILE* Console::open() {
  int out_fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (out_fd < 0) return nullptr;  // no controlling terminal
  FILE* stream = fdopen(out_fd, "w");
  if (stream == nullptr) {
    close(out_fd);
    return nullptr;
  }
  if (keys_ < 0) {
    const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    keys_ = fd;
    // Keys are read only by a foreground process: a background one would be
    // stopped by the terminal for reading it or changing its modes. The
    // terminal's own settings are saved once, by the first console of the
    // process that changes them.
    if (fd >= 0 && !console_signals.modes_saved && inForeground(fd) &&
        tcgetattr(fd, &console_signals.saved_modes) == 0) {
      struct termios keys = console_signals.saved_modes;
      keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
      keys.c_cc[VMIN] = 1;
      keys.c_cc[VTIME] = 0;
      console_signals.terminal = fd;
      console_signals.modes_saved = 1;
      platform_detail::installStopHandlers();
      std::atexit(restoreConsole);
      tcsetattr(fd, TCSANOW, &keys);
    }
  }
  return stream;
}

void restoreConsole() {
  if (!console_signals.modes_saved || console_signals.terminal < 0) return;
  withoutTerminalStop([] { tcsetattr(console_signals.terminal, TCSANOW, &console_signals.saved_modes); });
}

int Console::pollKey() {
  if (console_signals.stop_key_pressed) return ESCAPE;
  if (!console_signals.modes_saved) return -1;
  // Asking the terminal for a key takes three system calls, and the stop key
  // is polled at every page and record of a check: the terminal is asked at
  // most this often, which is still at once to the one pressing the key.
  if (!polls_.due()) return -1;
  const int fd = int(keys_);
  if (!inForeground(fd)) return -1;
  unsigned char byte = 0;
  if (!readByte(fd, byte, 0)) return -1;
  if (byte != ESCAPE) return byte;
  unsigned char next = 0;
  if (!readByte(fd, next, SEQUENCE_WAIT_MS) || next == ESCAPE) return ESCAPE;
  // An escape sequence: ESC [ ... final byte, ESC O x, or ESC and one key.
  if (next == '[') {
    for (int i = 0; i < SEQUENCE_LIMIT; ++i) {
      if (!readByte(fd, next, SEQUENCE_WAIT_MS) || (next >= 0x40 && next <= 0x7E)) break;
    }
  } else if (next == 'O') {
    readByte(fd, next, SEQUENCE_WAIT_MS);
  }
  return -1;
}

void onWorkerStop(int) { console_signals.stop_key_pressed = 1; }

void leaveConsoleToParent() {
  console_signals.modes_saved = 0;
  struct sigaction action {};
  action.sa_handler = onWorkerStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, nullptr);
  sigset_t stop_key;
  sigemptyset(&stop_key);
  sigaddset(&stop_key, SIGUSR1);
  sigprocmask(SIG_UNBLOCK, &stop_key, nullptr);
  for (int s : STOP_SIGNALS) {
    struct sigaction current {};
    if (sigaction(s, nullptr, &current) == 0 && current.sa_handler == onStopSignal) signal(s, SIG_DFL);
  }
}

bool isTerminal(FILE* stream) {
  if (stream == nullptr) return false;
  int fd = fileno(stream);
  return fd >= 0 && isatty(fd) == 1;
}

void Console::soundTone(unsigned /*frequency*/, unsigned /*milliseconds*/) {
  // No tone generator here: the terminal's bell stands in for the tone.
  if (keys_ < 0) return;
  const int fd = int(keys_);
  withoutTerminalStop([fd] {
    constexpr char BELL = '\a';
    ssize_t ignored = write(fd, &BELL, 1);
    (void)ignored;
  });
}

}  // namespace kv
