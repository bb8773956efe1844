// Company locks and running out of descriptors, as users meet them: the
// built kvcheck on writer-made bureaus, ended by signals and fatal errors,
// run under a low descriptor limit, and given one directory by two names.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/testutil.h"

namespace {

// The lock files in `dir`, whatever their letter case; with `held`, only
// those that hold their record (the lock is taken).
std::vector<std::string> lockFilesIn(const std::string& dir, bool held = false) {
  std::vector<std::string> found;
  if (DIR* listing = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      std::string name = entry->d_name;
      if (name.size() <= 4 || strcasecmp(name.c_str() + name.size() - 4, ".lkf") != 0) continue;
      struct stat st {};
      if (held && (stat((dir + "/" + name).c_str(), &st) != 0 || st.st_size < 40)) continue;
      found.push_back(name);
    }
    closedir(listing);
  }
  return found;
}

// kvcheck with `workers` workers and at most `descriptors` open files, with
// no descriptor of the test's own left to it.
kvtest::RunResult checkWithDescriptors(const std::string& workers, int descriptors,
                                       const std::vector<std::string>& args) {
  std::string command = "exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&-; KVCHECK_WORKERS=" + workers +
                        " exec prlimit --nofile=" + std::to_string(descriptors) + " " + KVCHECK_BINARY;
  for (const std::string& arg : args) command += " '" + arg + "'";
  return kvtest::runProgram("/bin/sh", {"-c", command});
}

class LocksE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = std::make_unique<kvtest::TempDir>();
    // Company files only: the first check of a directory is a company's,
    // taken while the checks of the directory before are still queued.
    ASSERT_EQ(kvtest::runKvwrite({"bureau", data_->file("companies"), "--companies", "2", "--years", "99,101,110,112",
                                  "--employees", "200", "--archives", "3"})
                  .status,
              0);
    for (const char* name : {"kvconfig.dat", "kvsystem.dat", "kvbanks.dat"})
      std::remove(data_->file(std::string("companies/") + name).c_str());
    ASSERT_EQ(symlink("companies", data_->file("companies-link").c_str()), 0);
    ASSERT_EQ(kvtest::runKvwrite({"bureau", data_->file("bureau"), "--companies", "3", "--years", "110,112",
                                  "--employees", "20", "--archives", "2"})
                  .status,
              0);
  }
  static void TearDownTestSuite() { data_.reset(); }
  static std::unique_ptr<kvtest::TempDir> data_;
};

std::unique_ptr<kvtest::TempDir> LocksE2E::data_;

TEST_F(LocksE2E, OneDirectoryByTwoNamesIsLockedByTheRunItself) {
  const std::vector<std::string> args = {"-x", data_->file("companies"), data_->file("companies-link")};
  setenv("KVCHECK_WORKERS", "1", 1);
  const kvtest::RunResult straight = kvtest::runKvcheck(args);
  setenv("KVCHECK_WORKERS", "3", 1);
  const kvtest::RunResult side_by_side = kvtest::runKvcheck(args);
  unsetenv("KVCHECK_WORKERS");
  EXPECT_EQ(straight.status, 0) << straight.out;
  EXPECT_EQ(straight.out.find("unable to lock"), std::string::npos) << straight.out;
  EXPECT_EQ(side_by_side.status, straight.status);
  EXPECT_EQ(side_by_side.out, straight.out);
  EXPECT_EQ(side_by_side.err, straight.err);
  EXPECT_TRUE(lockFilesIn(data_->file("companies")).empty());
}

TEST_F(LocksE2E, RunningOutOfDescriptorsIsAFatalErrorThatLeavesNoLock) {
  // Four descriptors leave one for the listing; five let the company's lock
  // be taken but not its file be opened.
  for (int descriptors : {4, 5}) {
    for (const char* workers : {"1", "2"}) {
      SCOPED_TRACE(std::to_string(descriptors) + " descriptors, workers " + workers);
      const kvtest::RunResult run = checkWithDescriptors(workers, descriptors, {"-x", data_->file("companies")});
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_TRUE(run.err.ends_with("\nduvirav: Too many open files.\n")) << run.err;
      EXPECT_EQ(run.out.find("No Korvanta data files were found."), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("cannot open"), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("unable to lock"), std::string::npos) << run.out;
      EXPECT_TRUE(lockFilesIn(data_->file("companies")).empty());
    }
  }
}

TEST_F(LocksE2E, WorkersLeaveTheDescriptorsToTheChecks) {
  const kvtest::RunResult unlimited = checkWithDescriptors("1", 1024, {"-x", data_->file("bureau")});
  ASSERT_EQ(unlimited.status, 0) << unlimited.out;
  for (int descriptors : {9, 12, 30}) {
    SCOPED_TRACE(std::to_string(descriptors) + " descriptors");
    const kvtest::RunResult run = checkWithDescriptors("4", descriptors, {"-x", data_->file("bureau")});
    EXPECT_EQ(run.status, unlimited.status);
    EXPECT_EQ(run.out, unlimited.out);
    EXPECT_EQ(run.err, unlimited.err);
  }
}

// Starts kvcheck on `dir`, waits until it holds a company's lock and sends
// it `signal_number`; answers its wait status.
int signalWhileLocked(const std::string& dir, const std::string& workers, int signal_number, bool& saw_lock) {
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    setenv("KVCHECK_WORKERS", workers.c_str(), 1);
    execl(KVCHECK_BINARY, KVCHECK_BINARY, "-x", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  saw_lock = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!lockFilesIn(dir, true).empty()) {
      saw_lock = true;
      break;
    }
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  kill(pid, signal_number);
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(LocksE2E, StopSignalsRemoveTheLocksHeld) {
  kvtest::TempDir dir;
  const std::string bureau = dir.file("big");
  ASSERT_EQ(kvtest::runKvwrite({"bureau", bureau, "--companies", "6", "--years", "99,101,110,112,115,118",
                                "--employees", "300", "--archives", "3"})
                .status,
            0);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    for (const char* workers : {"1", "3"}) {
      SCOPED_TRACE(std::string(strsignal(signal_number)) + ", workers " + workers);
      bool saw_lock = false;
      const int status = signalWhileLocked(bureau, workers, signal_number, saw_lock);
      ASSERT_TRUE(saw_lock) << "the run ended before it took a lock";
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
      EXPECT_EQ(lockFilesIn(bureau), std::vector<std::string>{});
    }
  }
}

}  // namespace
