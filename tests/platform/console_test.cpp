// The console through a pseudo-terminal: a child process takes it as its
// controlling terminal, the way a user's shell gives it to the program.
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

// A pseudo-terminal whose slave a child process owns as its controlling
// terminal. The child reports back through a pipe; the parent types on the
// master.
class Terminal {
 public:
  Terminal() {
    ok_ = openpty(&master_, &slave_, nullptr, nullptr, nullptr) == 0 && tcgetattr(slave_, &initial_) == 0;
    EXPECT_EQ(pipe(to_parent_), 0);
    EXPECT_EQ(pipe(to_child_), 0);
  }
  ~Terminal() {
    for (int fd : {master_, slave_, to_parent_[0], to_parent_[1], to_child_[0], to_child_[1]}) {
      if (fd >= 0) close(fd);
    }
  }

  // Starts `body` in a child that has the terminal as its controlling one.
  void start(const std::function<int(Terminal&)>& body) {
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      if (ioctl(slave_, TIOCSCTTY, 0) != 0) _exit(90);
      _exit(body(*this));
    }
  }
  // The child's exit status, or 128 + the signal that ended it.
  int finish() {
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  void tellChild() { ASSERT_EQ(write(to_child_[1], "g", 1), 1); }
  void tellParent(const std::string& text) { (void)!write(to_parent_[1], text.data(), text.size()); }
  bool waitChild() {
    char c;
    return read(to_child_[0], &c, 1) == 1;
  }
  std::string fromChild(size_t n) {
    std::string text;
    char buffer[64];
    while (text.size() < n) {
      ssize_t r = read(to_parent_[0], buffer, std::min(sizeof buffer, n - text.size()));
      if (r <= 0) break;
      text.append(buffer, r);
    }
    return text;
  }
  // What the child wrote to the terminal so far.
  std::string output() {
    std::string text;
    struct pollfd p {master_, POLLIN, 0};
    char buffer[256];
    while (poll(&p, 1, 100) == 1) {
      ssize_t r = read(master_, buffer, sizeof buffer);
      if (r <= 0) break;
      text.append(buffer, r);
    }
    return text;
  }
  struct termios modes() const {
    struct termios t {};
    tcgetattr(slave_, &t);
    return t;
  }
  const struct termios& initial() const { return initial_; }
  bool ok() const { return ok_; }

 private:
  int master_ = -1, slave_ = -1;
  int to_parent_[2] = {-1, -1}, to_child_[2] = {-1, -1};
  struct termios initial_ {};
  pid_t pid_ = -1;
  bool ok_ = false;
};

// Polls until a key other than -1 comes, for at most two seconds.
int nextKey(kv::Console& keys) {
  for (int i = 0; i < 2000; ++i) {
    int key = keys.pollKey();
    if (key != -1) return key;
    struct timespec ms = {0, 1000000};
    nanosleep(&ms, nullptr);
  }
  return -1;
}

bool sameOutputAndInputFlags(const struct termios& a, const struct termios& b) {
  return a.c_oflag == b.c_oflag && a.c_iflag == b.c_iflag && a.c_cflag == b.c_cflag;
}

TEST(Console, KeysAreReadWithoutWaitingAndSequencesDropped) {
  Terminal tty;
  if (!tty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
  const struct termios before = tty.initial();
  tty.start([&](Terminal& t) {
    kv::Console keys;
    FILE* console = keys.open();
    if (console == nullptr) return 10;
    if (!kv::isTerminal(console)) return 11;
    struct termios now = t.modes();
    if (now.c_lflag & (ICANON | ECHO)) return 12;  // keys come one by one, unechoed
    if (!(now.c_lflag & ISIG)) return 13;          // Ctrl-C still interrupts
    if (!sameOutputAndInputFlags(now, before)) return 14;
    if (keys.pollKey() != -1) return 15;     // nothing waits: no wait either
    t.tellParent("R");
    t.waitChild();
    // typed: "x", an arrow key, "y"
    std::string seen;
    seen += std::to_string(nextKey(keys)) + " ";
    seen += std::to_string(nextKey(keys)) + " ";
    t.tellParent("S");
    t.waitChild();
    // typed: a lone Escape
    seen += std::to_string(nextKey(keys));
    if (keys.pollKey() != -1) return 16;
    std::fprintf(console, "bye\n");
    std::fclose(console);
    kv::restoreConsole();
    kv::restoreConsole();  // again: harmless
    struct termios after = t.modes();
    if ((after.c_lflag & (ICANON | ECHO)) != (before.c_lflag & (ICANON | ECHO))) return 17;
    seen.resize(16, '.');
    t.tellParent(seen);
    return 0;
  });
  ASSERT_EQ(tty.fromChild(1), "R");
  tty.type("x\x1b[Ay");
  tty.tellChild();
  ASSERT_EQ(tty.fromChild(1), "S");
  tty.type("\x1b");
  tty.tellChild();
  EXPECT_EQ(tty.fromChild(16), "120 121 27......");
  EXPECT_NE(tty.output().find("bye"), std::string::npos);
  EXPECT_EQ(tty.finish(), 0);
}

TEST(Console, StopSignalsRestoreTheTerminalThenEndTheProgram) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal_number);
    Terminal tty;
    if (!tty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    tty.start([&](Terminal& t) {
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      kv::Console keys;
      if (keys.open() == nullptr) return 10;
      if (t.modes().c_lflag & ICANON) return 12;
      raise(signal_number);
      return 20;  // the default action ends the child before this
    });
    EXPECT_EQ(tty.finish(), 128 + signal_number);
    struct termios after = tty.modes();
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO), tty.initial().c_lflag & (ICANON | ECHO));
  }
}

TEST(Console, RestoredAtExitAndBellRings) {
  Terminal tty;
  if (!tty.ok()) GTEST_SKIP() << "no pseudo-terminals here";
  tty.start([](Terminal&) {
    kv::Console keys;
    if (keys.open() == nullptr) return 10;
    keys.soundTone(932, 50);
    std::exit(0);  // no explicit restore
  });
  EXPECT_EQ(tty.finish(), 0);
  EXPECT_EQ(tty.modes().c_lflag & (ICANON | ECHO), tty.initial().c_lflag & (ICANON | ECHO));
  EXPECT_EQ(tty.output(), "\a");
}

TEST(Console, NoTerminalMeansNoConsoleAndNoKeys) {
  pid_t pid = fork();
  if (pid == 0) {
    setsid();  // a new session has no controlling terminal
    kv::Console keys;
    if (keys.open() != nullptr) _exit(1);
    if (keys.pollKey() != -1) _exit(2);
    kv::restoreConsole();
    keys.soundTone(932, 50);
    _exit(kv::isTerminal(nullptr) ? 3 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
