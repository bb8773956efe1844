// The built kvcheck on a pseudo-terminal, as a user at a terminal meets it:
// the Escape key stops the run, and on every way out the terminal is left
// in the mode it had.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/common/testutil.h"
#include "tools/writer/records_writer.h"
#include "tools/writer/writer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The settings a fresh pseudo-terminal starts with (canonical, echo).
termios defaultTerminalModes() {
  int master = -1, slave = -1;
  termios modes{};
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    tcgetattr(slave, &modes);
    close(slave);
    close(master);
  }
  return modes;
}

// kvcheck running with a pseudo-terminal as its controlling terminal and
// as its standard streams.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const std::string& cwd, const termios& modes,
              const std::string& typed_ahead = "") {
    termios initial = modes;
    pid_ = forkpty(&master_, nullptr, &initial, nullptr);
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    if (pid_ == 0) {
      // As from an interactive shell: the stop signals take their default
      // action, even when the tests themselves run with them ignored.
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) signal(s, SIG_DFL);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(KVCHECK_BINARY));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(KVCHECK_BINARY, argv.data());
      _exit(127);
    }
    if (!typed_ahead.empty()) type(typed_ahead);
  }
  ~TerminalRun() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  void type(const std::string& keys) {
    ssize_t n = write(master_, keys.data(), keys.size());
    ASSERT_EQ(n, static_cast<ssize_t>(keys.size()));
  }
  // Reads the terminal until `text` has appeared; false after the timeout.
  bool waitFor(const std::string& text, int seconds = 60) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (output().find(text) == std::string::npos) {
      if (Clock::now() > deadline) return false;
      drain(50);
    }
    return true;
  }
  // Waits for the end; the exit status, 128 + signal, or -1 on timeout.
  int wait(int seconds = 120) {
    auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (status_ < 0 && Clock::now() < deadline) {
      drain(20);
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      }
    }
    while (drain(20)) {
    }
    return status_;
  }
  termios modes() const {
    termios now{};
    tcgetattr(master_, &now);
    return now;
  }
  pid_t pid() const { return pid_; }
  // What the terminal showed, with its line ends as "\n".
  std::string output() const {
    std::string text;
    for (size_t i = 0; i < raw_.size(); ++i) {
      if (raw_[i] == '\r' && i + 1 < raw_.size() && raw_[i + 1] == '\n') continue;
      text.push_back(raw_[i]);
    }
    return text;
  }

 private:
  // Reads what is there within `ms`; false when nothing more can come now.
  bool drain(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0 || !(p.revents & POLLIN)) return false;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    raw_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string raw_;
};

bool sameInputModes(const termios& a, const termios& b) {
  return a.c_lflag == b.c_lflag && a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Keys typed before the program looks are waiting for it without a line
// end: input that is not line-buffered.
termios keysWaitingModes() {
  termios modes = defaultTerminalModes();
  modes.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  return modes;
}

class ConsoleTest : public ::testing::Test {
 protected:
  // A tree of `count` directories, each with a clean bank file.
  void makeTree(int count) {
    auto bank = kvw::bankFile({kvw::bankRecord("123456", "A BANK", "A BRANCH")});
    for (int i = 0; i < count; ++i) {
      std::string dir = tree_.file("d" + std::to_string(1000 + i));
      ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
      kvw::writeFile(dir + "/kvbanks.dat", bank);
    }
  }
  kvtest::TempDir tree_;
  kvtest::TempDir cwd_;
};

TEST_F(ConsoleTest, EscapeBeforeTheFirstSearchEntry) {
  kvw::writeFile(tree_.file("kvconfig.dat"), kvw::configFile(kvw::configRecord()));
  TerminalRun run({tree_.path()}, cwd_.path(), keysWaitingModes(), "\x1b");
  // Nothing was checked: the run is not clean.
  ASSERT_EQ(run.wait(), 2);
  const std::string out = run.output();
  EXPECT_EQ(out.find("Checking"), std::string::npos) << out;
  EXPECT_NE(out.find("by record.\n\n**** Program stopped by user ****\n\n"
                     "No Korvanta data files were found.\nNo errors found.\n"),
            std::string::npos)
      << out;
}

TEST_F(ConsoleTest, KeysThatAreNotEscapeDoNotStop) {
  kvw::writeFile(tree_.file("kvconfig.dat"), kvw::configFile(kvw::configRecord()));
  // A letter, and an arrow key, which sends Escape followed by more bytes.
  TerminalRun run({tree_.path()}, cwd_.path(), keysWaitingModes(), "q\x1b[A");
  ASSERT_EQ(run.wait(), 0);
  const std::string out = run.output();
  EXPECT_EQ(out.find("stopped by user"), std::string::npos) << out;
  EXPECT_NE(out.find("Checked 1 file:\n    1 configuration file\n"), std::string::npos) << out;
}

TEST_F(ConsoleTest, EscapeDuringAWalkStillGivesTheSummaries) {
  const int directories = 1500;
  makeTree(directories);
  TerminalRun run({"-s", "-e", tree_.path() + "/*"}, cwd_.path(), defaultTerminalModes());
  ASSERT_TRUE(run.waitFor("Checking bank file")) << run.output();
  run.type("\x1b");
  // No error was found, but not every file was checked.
  ASSERT_EQ(run.wait(), 2);
  const std::string out = run.output();
  // The stop message stands on a line of its own (what precedes it depends
  // on where in a file's check the key was seen).
  size_t stop = out.find("\n**** Program stopped by user ****\n\n");
  ASSERT_NE(stop, std::string::npos) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  // Per-file summary, error summary (empty) and final summary follow.
  size_t summary = out.find("  Bank file", stop);
  EXPECT_NE(summary, std::string::npos);
  size_t checked = out.find("Checked ", stop);
  ASSERT_NE(checked, std::string::npos);
  unsigned files = static_cast<unsigned>(std::stoul(out.substr(checked + 8)));
  EXPECT_GE(files, 1u);
  EXPECT_LT(files, static_cast<unsigned>(directories)) << "the walk was not stopped";
  EXPECT_NE(out.find("No errors found.\n", checked), std::string::npos);
  // Every file counted has its result in the summary but the last, and no
  // other: files checked side by side after the one the key stopped are not
  // counted. A file is counted as it is handed to its check, so the one
  // whose check met the key at its very start, before checking anything,
  // is counted without a result (one after another, the key is looked for
  // again there; side by side, while the file waits for a worker).
  unsigned results = 0;
  for (size_t at = out.find("  Bank file", stop); at < checked; at = out.find("  Bank file", at + 1)) ++results;
  EXPECT_TRUE(results == files || results + 1 == files)
      << results << " results for " << files << " files\n" << out.substr(stop);
}

TEST_F(ConsoleTest, TerminalModeIsRestoredOnEveryWayOut) {
  const termios original = defaultTerminalModes();
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"normal end", {cwd_.path()}, 0},
      {"usage", {}, 1},
      {"version", {"-V"}, 0},
      {"fatal error", {"-q", "dir"}, 1},
      {"fatal error in a search argument", {"5-x"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalRun run(c.args, cwd_.path(), original);
    EXPECT_EQ(run.wait(), c.status) << run.output();
    EXPECT_TRUE(sameInputModes(run.modes(), original));
  }
}

TEST_F(ConsoleTest, TerminalModeIsRestoredAfterSignals) {
  makeTree(1500);
  const termios original = defaultTerminalModes();
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    TerminalRun run({tree_.path() + "/*"}, cwd_.path(), original);
    ASSERT_TRUE(run.waitFor("Checking bank file")) << run.output();
    // While it runs the terminal reads keys one by one without echo.
    EXPECT_EQ(run.modes().c_lflag & (ICANON | ECHO), 0u);
    kill(run.pid(), signal_number);
    EXPECT_EQ(run.wait(), 128 + signal_number);
    EXPECT_TRUE(sameInputModes(run.modes(), original));
  }
}

TEST_F(ConsoleTest, BeepSoundsAfterAFatalError) {
  TerminalRun run({"-aq", "dir"}, cwd_.path(), defaultTerminalModes());
  EXPECT_EQ(run.wait(), 1);
  const std::string out = run.output();
  size_t fatal = out.find("duvirav: unknown command line argument `...q'.\n");
  ASSERT_NE(fatal, std::string::npos) << out;
  EXPECT_NE(out.find('\a', fatal), std::string::npos);
}

TEST_F(ConsoleTest, ConsoleShowsProgressAndItsOwnLevel) {
  kvw::writeFile(tree_.file("kvconfig.dat"), kvw::configFile(kvw::configRecord()));
  TerminalRun run({"-v2", tree_.path()}, cwd_.path(), defaultTerminalModes());
  ASSERT_EQ(run.wait(), 0);
  const std::string out = run.output();
  // Progress lines are shown: a carriage return that ends no line.
  EXPECT_NE(out.find('\r'), std::string::npos) << out;
  // The banner, the directory heading and the closing lines are at level 2;
  // no level-3 line (the per-file error count) reaches the console.
  EXPECT_NE(out.find(tree_.path() + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("    No errors found."), std::string::npos) << out;
  EXPECT_NE(out.find("Checked 1 file:\n    1 configuration file\n\nNo errors found.\n"), std::string::npos)
      << out;
}

// The run's report of a run that the Escape key stopped: every file shown
// has its result, the one the key stopped says so, and the run is
// incomplete; the company verdicts are not "clean" for what was not checked.
TEST_F(ConsoleTest, StoppedRunReportsIncomplete) {
  makeTree(1500);
  const std::string report = cwd_.file("report.json");
  TerminalRun run({"-j" + report, tree_.path() + "/*"}, cwd_.path(), defaultTerminalModes());
  ASSERT_TRUE(run.waitFor("Checking bank file")) << run.output();
  run.type("\x1b");
  ASSERT_EQ(run.wait(), 2);
  ASSERT_NE(run.output().find("**** Program stopped by user ****"), std::string::npos);
  const nlohmann::json r = nlohmann::json::parse(kvtest::readFileText(report), nullptr, false);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["verdict"], "incomplete");
  EXPECT_EQ(r["stopped_by_user"], true);
  EXPECT_EQ(r["exit_status"], 2);
  ASSERT_GE(r["files"].size(), 1u);
  EXPECT_LT(r["files"].size(), 1500u);
  for (size_t k = 0; k + 1 < r["files"].size(); ++k) EXPECT_EQ(r["files"][k]["result"], "clean") << k;
  const std::string last = r["files"].back()["result"];
  EXPECT_TRUE(last == "clean" || last == "stopped") << last;
}

// A run killed in the middle leaves the report it wrote at its start, which
// says "running": never the verdict of an earlier run.
TEST_F(ConsoleTest, KilledRunLeavesRunning) {
  makeTree(1500);
  const std::string report = cwd_.file("report.json");
  {
    TerminalRun earlier({"-j" + report, tree_.path() + "/d1000"}, cwd_.path(), defaultTerminalModes());
    ASSERT_EQ(earlier.wait(), 0);
    ASSERT_NE(kvtest::readFileText(report).find("\"verdict\": \"clean\""), std::string::npos);
  }
  TerminalRun run({"-j" + report, tree_.path() + "/*"}, cwd_.path(), defaultTerminalModes());
  ASSERT_TRUE(run.waitFor("Checking bank file")) << run.output();
  kill(run.pid(), SIGKILL);
  EXPECT_EQ(run.wait(), 128 + SIGKILL);
  const nlohmann::json r = nlohmann::json::parse(kvtest::readFileText(report), nullptr, false);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["verdict"], "running");
  EXPECT_TRUE(r["ended"].is_null());
  EXPECT_TRUE(r["exit_status"].is_null());
}

}  // namespace
