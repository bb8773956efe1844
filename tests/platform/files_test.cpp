// File access: the failure protocol, lock files, refusal of anything but
// regular files, and name look-ups ignoring case (reads at an offset and
// their cache are tested in read_cache_test.cpp, on every system).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/common/testutil.h"
#include "tests/platform/hook_recorder.h"

namespace {

using kvtest::RecordingHook;
using kvtest::TempDir;

// Runs `body` in a child process and answers its exit status (or 128 + signal).
int inChild(const std::function<int()>& body) {
  pid_t pid = fork();
  // _exit ends the child without exit handlers or static destructors inherited from the parent, so
  // the test program is not wound up twice. Only the status gets back to the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A body that returns 3 gives 3. A child killed by SIGKILL (9) gives 137, so a crash cannot pass
  // for one of the small answers the bodies use.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Asks for a repeat on each failure, without limit, so it does not suit an operation whose failure
// lasts. The test below uses it as a known address to compare.
int answerRepeat(unsigned, const kv::PlatformErrorArgs&) { return 1; }

TEST(FailureProtocol, InitRemovesTheHookOnlyTheFirstTime) {
  // Runs in a child because the first platformInit of a process differs from later ones, and
  // because hook changes made there cannot reach other tests. Status 1 means init failed, 2 that
  // the first init kept the hook, 3 that the second did not.
  EXPECT_EQ(inChild([] {
              kv::setPlatformErrorHook(answerRepeat, nullptr);
              if (kv::platformInit() != 0) return 1;
              kv::PlatformErrorHook now = answerRepeat;
              // The second argument receives the hook being replaced, so null here shows that init
              // took it off. The same call installs it again for the second init.
              kv::setPlatformErrorHook(answerRepeat, &now);
              if (now != nullptr) return 2;
              kv::platformInit();
              kv::setPlatformErrorHook(nullptr, &now);
              return now == answerRepeat ? 0 : 3;
            }),
            0);
}

TEST(FailureProtocol, HookIsToldOperationArgumentsAndSystemError) {
  TempDir dir;
  std::string missing = dir.file("nothere.dat");
  // With no repeats the recorder answers -1 at the first question, so exactly one call is
  // expected.
  RecordingHook hook;
  kv::PlatformFilePtr file;
  EXPECT_EQ(kv::openFile(missing.c_str(), kv::MODE_DATA_FILE, file), -1);
  EXPECT_FALSE(file);
  ASSERT_EQ(RecordingHook::calls().size(), 1u);
  // Refers into the recorder's shared static vector, so it holds only until another call is
  // recorded or a new RecordingHook clears the list.
  const kvtest::HookCall& call = RecordingHook::calls()[0];
  EXPECT_EQ(call.op, kv::OP_OPEN_FILE);
  EXPECT_EQ(call.path, missing);
  EXPECT_EQ(call.mode, kv::MODE_DATA_FILE);
  EXPECT_EQ(call.system_error, static_cast<uint32_t>(ENOENT));
  // The error must outlast the failing call, not just be readable inside the hook.
  EXPECT_EQ(kv::lastSystemError(), static_cast<uint32_t>(ENOENT));
}

TEST(FailureProtocol, WithoutHookFailsAtOnceAndChainedHooksPassOn) {
  kv::PlatformErrorHook outer = nullptr;
  // Starts from no hook at all and keeps the one found, which is put back at the end.
  kv::setPlatformErrorHook(nullptr, &outer);
  TempDir dir;
  std::string missing = dir.file("x");
  EXPECT_EQ(kv::deleteFile(missing.c_str()), -1);
  EXPECT_EQ(kv::lastSystemError(), static_cast<uint32_t>(ENOENT));
  // Passing a question on to a null hook answers -1, to give up, so a chained hook need not check
  // whether it replaced anything.
  EXPECT_EQ(kv::callPlatformErrorHook(nullptr, kv::OP_OPEN_FILE, kv::PlatformErrorArgs{}), -1);

  {
    // Installed before the lambda, so the lambda's `replaced` becomes the recorder and a question
    // can travel from one to the other.
    RecordingHook recorder;
    // A hook for one call: deals with opens itself, passes everything else on.
    static kv::PlatformErrorHook replaced = nullptr;
    // Static because a lambda used as a plain function pointer cannot capture. It is reset by hand
    // since its value would survive a repeated run of the test.
    static int own_calls = 0;
    own_calls = 0;
    kv::setPlatformErrorHook(
        [](unsigned op, const kv::PlatformErrorArgs& args) {
          if (op == kv::OP_OPEN_FILE) {
            ++own_calls;
            return -1;
          }
          return kv::callPlatformErrorHook(replaced, op, args);
        },
        &replaced);
    kv::PlatformFilePtr file;
    EXPECT_EQ(kv::openFile(missing.c_str(), kv::MODE_DATA_FILE, file), -1);
    EXPECT_EQ(kv::deleteFile(missing.c_str()), -1);
    // Hooks come off in the reverse order of installing: the recorder goes back here, then its
    // destructor restores the null it replaced.
    kv::setPlatformErrorHook(replaced, nullptr);
    // The open stopped at the lambda and the delete went past it, so each side counts exactly one.
    EXPECT_EQ(own_calls, 1);
    ASSERT_EQ(RecordingHook::calls().size(), 1u);
    EXPECT_EQ(RecordingHook::calls()[0].op, kv::OP_DELETE_FILE);
    EXPECT_EQ(RecordingHook::calls()[0].path, missing);
  }
  kv::setPlatformErrorHook(outer, nullptr);
}

TEST(FailureProtocol, EachFailingOperationNamesItself) {
  TempDir dir;
  std::string name = dir.file("f.dat");
  std::string missing = dir.file("missing.dat");
  kvtest::writeFileText(name, "0123456789");
  kv::PlatformFilePtr reader, writer;
  ASSERT_EQ(kv::openFile(name.c_str(), kv::MODE_DATA_FILE, reader), 0);
  // Opened for writing without reading, so that a read through it must fail, as a write through
  // `reader` must.
  ASSERT_EQ(kv::openFile(name.c_str(), kv::OPEN_WRITE | kv::SHARE_ALL, writer), 0);
  char buffer[4];
  uint32_t got = 0;
  struct Case {
    const char* what;
    std::function<int()> run;
    // The answer that means failure: -1 for most operations, but 1 for pathExists and
    // isFileMissing, which answer 1 for a name that is not there.
    int failure;
    unsigned op;
    std::string path;
  };
  // The lambdas hold references to the locals above and must run before this test returns. The
  // last case fails because 100 bytes back from the end of a 10-byte file lies before its start.
  std::vector<Case> cases = {
      {"create existing", [&] { kv::PlatformFilePtr f; return kv::createFile(name.c_str(), 0, f); }, -1,
       kv::OP_CREATE_FILE, name},
      {"delete missing", [&] { return kv::deleteFile(missing.c_str()); }, -1, kv::OP_DELETE_FILE, missing},
      {"path exists", [&] { return kv::pathExists(missing.c_str(), nullptr); }, 1, kv::OP_PATH_EXISTS, missing},
      {"file missing", [&] { return kv::isFileMissing(missing.c_str()); }, 1, kv::OP_IS_FILE_MISSING, missing},
      {"read write-only", [&] { return kv::readAt(*writer, buffer, 4, 0, got); }, -1, kv::OP_READ_AT, name},
      {"write read-only", [&] { return kv::writeExact(*reader, "ab", 2); }, -1, kv::OP_WRITE_EXACT, name},
      {"write at read-only", [&] { return kv::writeExactAt(*reader, "ab", 2, 3); }, -1, kv::OP_WRITE_EXACT_AT,
       name},
      {"seek before start", [&] { return kv::seekToEnd(*reader, -100, nullptr); }, -1, kv::OP_SEEK_TO_END, name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new recorder for each case clears the list, so the count of one belongs to this case
    // alone.
    RecordingHook hook;
    EXPECT_EQ(c.run(), c.failure);
    ASSERT_EQ(RecordingHook::calls().size(), 1u);
    EXPECT_EQ(RecordingHook::calls()[0].op, c.op);
    EXPECT_EQ(RecordingHook::calls()[0].path, c.path);
    EXPECT_NE(RecordingHook::calls()[0].system_error, 0u);
  }
  EXPECT_EQ(kvtest::readFileText(name), "0123456789");  // the failed create left it alone
}

TEST(Files, NothingIsCreatedThroughALink) {
  // Through a link, even a dangling one.
  TempDir dir;
  // The target does not exist, so a create that followed the link would succeed and leave a file
  // there, which the last check would find.
  std::string link = dir.file("link.LKF");
  ASSERT_EQ(symlink(dir.file("target").c_str(), link.c_str()), 0);
  RecordingHook hook;
  kv::PlatformFilePtr file;
  EXPECT_EQ(kv::createFile(link.c_str(), 0, file), -1);
  EXPECT_FALSE(kvtest::fileExists(dir.file("target")));
}

TEST(Files, SizeOfAFileBeyondFourGigabytesStopsAtTheLimit) {
  TempDir dir;
  std::string name = dir.file("big");
  int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // The length is 5368709243 bytes, more than 32 bits can hold. Extending with ftruncate leaves a
  // hole, so little disk space is needed where sparse files are supported.
  if (ftruncate(fd, (5LL << 30) + 123) != 0) {
    close(fd);
    GTEST_SKIP() << "no sparse files here";
  }
  ASSERT_EQ(pwrite(fd, "Z", 1, 0xFFFFFFFELL), 1);
  close(fd);
  kv::PlatformFilePtr file;
  ASSERT_EQ(kv::openFile(name.c_str(), kv::MODE_DATA_FILE, file), 0);
  uint32_t size = 0;
  ASSERT_EQ(kv::seekToEnd(*file, 0, &size), 0);
  // The size is held at the largest 32-bit value. Plain truncation would give 1073741947, which
  // looks like a real size.
  EXPECT_EQ(size, 0xFFFFFFFFu);
  char bytes[4] = {};
  uint32_t got = 0;
  // The four bytes run from offset 0xFFFFFFFE to 0x100000001, so the read has to cross the 32-bit
  // boundary without wrapping to the start.
  ASSERT_EQ(kv::readAt(*file, bytes, 4, 0xFFFFFFFEu, got), 0);
  EXPECT_EQ(got, 4u);  // the file goes on past the last 32-bit offset
  EXPECT_EQ(bytes[0], 'Z');
}

TEST(LockFiles, HeldLockRefusesAnotherProcessWithSharingViolation) {
  TempDir dir;
  std::string name = dir.file("kc005cpy.LKF");
  kvtest::writeFileText(name, "");
  kv::PlatformFilePtr held;
  ASSERT_EQ(kv::openFile(name.c_str(), kv::MODE_LOCK_FILE, held), 0);
  // Clears the hook first because a forked child inherits the parent's. Answers 0 when the lock
  // was obtained, 2 when refused as a sharing violation, and 1 for another failure.
  auto try_lock = [&] {
    kv::setPlatformErrorHook(nullptr, nullptr);
    kv::PlatformFilePtr mine;
    if (kv::openFile(name.c_str(), kv::MODE_LOCK_FILE, mine) == 0) return 0;
    return kv::isSharingViolation(kv::lastSystemError()) ? 2 : 1;
  };
  EXPECT_EQ(inChild(try_lock), 2);
  // A reader of the data takes no lock and is not refused.
  EXPECT_EQ(inChild([&] {
              kv::PlatformFilePtr reader;
              return kv::openFile(name.c_str(), kv::MODE_DATA_FILE, reader) == 0 ? 0 : 1;
            }),
            0);
  ASSERT_EQ(kv::closeFile(held), 0);
  // Closing the file is what releases the lock, so the same attempt now succeeds.
  EXPECT_EQ(inChild(try_lock), 0);
  EXPECT_FALSE(kv::isSharingViolation(ENOENT));
}

TEST(LockFiles, NeverOpenedThroughASymbolicLink) {
  TempDir dir;
  std::string real = dir.file("real.LKF"), link = dir.file("link.LKF");
  kvtest::writeFileText(real, "lock");
  // The link leads to an existing regular file, so the refusal below comes from the link itself
  // and not from a missing target.
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  RecordingHook hook;
  kv::PlatformFilePtr file;
  EXPECT_EQ(kv::openFile(link.c_str(), kv::MODE_LOCK_FILE, file), -1);
  ASSERT_EQ(RecordingHook::calls().size(), 1u);
  EXPECT_EQ(RecordingHook::calls()[0].mode, kv::MODE_LOCK_FILE);
  // A data file may be reached through a link to a regular file.
  EXPECT_EQ(kv::openFile(link.c_str(), kv::MODE_DATA_FILE, file), 0);
}

TEST(Files, OnlyRegularFilesAreOpened) {
  TempDir dir;
  std::string fifo = dir.file("fifo.dat"), sub = dir.file("sub.dat");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  alarm(20);  // an open that blocks on the FIFO would hang here
  for (const std::string& path : {fifo, sub, std::string("/dev/null")}) {
    for (uint32_t mode : {kv::MODE_DATA_FILE, kv::MODE_LOCK_FILE}) {
      SCOPED_TRACE(path);
      RecordingHook hook;
      kv::PlatformFilePtr file;
      EXPECT_EQ(kv::openFile(path.c_str(), mode, file), -1);
      EXPECT_FALSE(file);
      EXPECT_EQ(RecordingHook::calls().size(), 1u);
    }
  }
  // Cancels the pending SIGALRM, which would otherwise end the whole test program during a later
  // test.
  alarm(0);
  RecordingHook hook;
  // For a directory or FIFO the answer is 1 although the name exists: only a regular file counts
  // as present here.
  EXPECT_EQ(kv::isFileMissing(sub.c_str()), 1);
  EXPECT_EQ(kv::isFileMissing(fifo.c_str()), 1);
  EXPECT_TRUE(RecordingHook::calls().empty());  // examined fine: not a failure
  int is_dir = -1;
  EXPECT_EQ(kv::pathExists(sub.c_str(), &is_dir), 0);
  EXPECT_EQ(is_dir, 1);
}

TEST(Files, DataFileNamesAreFoundWhateverTheirLetterCase) {
  TempDir dir;
  kvtest::writeFileText(dir.file("KC005CPY.DAT"), "upper");
  kvtest::writeFileText(dir.file("Kc005cpy.dat"), "mixed");
  kvtest::writeFileText(dir.file("kc009cpy.dat"), "exact");
  kvtest::writeFileText(dir.file("KC009CPY.DAT"), "other");
  struct Case {
    const char* asked;
    const char* content;
  };
  // In byte order capitals precede small letters, so KC005CPY.DAT comes before Kc005cpy.dat at its
  // second letter, and KC009CPY.DAT before kc009cpy.dat at its first.
  const Case cases[] = {
      {"kc005cpy.dat", "upper"},  // no exact spelling: first in byte order
      {"Kc005cpy.dat", "mixed"},  // exact spelling wins
      {"kc009cpy.dat", "exact"},
      {"kC009Cpy.Dat", "other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    std::string path = dir.file(c.asked);
    kv::PlatformFilePtr file;
    ASSERT_EQ(kv::openFile(path.c_str(), kv::MODE_DATA_FILE, file), 0);
    EXPECT_EQ(file->path_name, path);  // kept as asked
    char text[8] = {};
    uint32_t got = 0;
    ASSERT_EQ(kv::readAt(*file, text, 5, 0, got), 0);
    EXPECT_EQ(std::string(text, got), c.content);
    int is_dir = -1;
    EXPECT_EQ(kv::pathExists(path.c_str(), &is_dir), 0);
    EXPECT_EQ(is_dir, 0);
    EXPECT_EQ(kv::isFileMissing(path.c_str()), 0);
  }
  // Directories are compared exactly.
  RecordingHook hook;
  kv::PlatformFilePtr file;
  std::string other_dir = dir.path() + "/SUB/kc005cpy.dat";
  EXPECT_EQ(kv::openFile(other_dir.c_str(), kv::MODE_DATA_FILE, file), -1);
}

TEST(ErrorStream, CreatedOrEmptiedForUpdateNeverThroughALink) {
  TempDir dir;
  std::string name = dir.file("duvirav.err");
  kvtest::writeFileText(name, "old contents of the error file");
  FILE* stream = kv::openErrorStream(name.c_str());
  ASSERT_NE(stream, nullptr);
  std::fputs("ERROR line\n", stream);
  // C requires a repositioning call between writing and reading on one update stream. It also
  // brings the reading back to the start.
  std::rewind(stream);
  char line[64] = {};
  ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
  EXPECT_STREQ(line, "ERROR line\n");
  std::fclose(stream);
  EXPECT_EQ(kvtest::readFileText(name), "ERROR line\n");

  std::string victim = dir.file("victim"), link = dir.file("link.err");
  kvtest::writeFileText(victim, "keep me");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_EQ(kv::openErrorStream(link.c_str()), nullptr);
  // Intact contents show that the link was refused before anything was emptied.
  EXPECT_EQ(kvtest::readFileText(victim), "keep me");
}

TEST(SystemFacts, FileTimeIsTheLocalLastWriteTime) {
  TempDir dir;
  std::string name = dir.file("t");
  kvtest::writeFileText(name, "x");
  struct tm when {};
  when.tm_year = 2009 - 1900;
  when.tm_mon = 3;  // April
  when.tm_mday = 5;
  when.tm_hour = 14;
  when.tm_min = 7;
  when.tm_sec = 31;
  // Lets mktime work out whether daylight saving applies, so the local hour stays 14 in the time
  // zone of the machine.
  when.tm_isdst = -1;
  time_t t = mktime(&when);
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
  kv::PlatformFilePtr file;
  ASSERT_EQ(kv::openFile(name.c_str(), kv::MODE_DATA_FILE, file), 0);
  kv::TimeStamp stamp;
  ASSERT_EQ(kv::getFileTime(*file, stamp), 0);
  EXPECT_EQ(stamp.day, 5u);
  // tm_mon counts from 0 and TimeStamp from 1, so April is 3 above and 4 here.
  EXPECT_EQ(stamp.month, 4u);
  EXPECT_EQ(stamp.year, 2009u);
  EXPECT_EQ(stamp.hour, 14u);
  EXPECT_EQ(stamp.minute, 7u);
  EXPECT_EQ(stamp.second, 31u);
}

TEST(SystemFacts, LocalDateAndTime) {
  time_t before = time(nullptr);
  uint32_t day, month, year, hour, minute, second, ms;
  kv::getLocalDate(day, month, year);
  kv::getLocalTime(hour, minute, second, ms);
  struct tm now {};
  localtime_r(&before, &now);
  // Only the year is compared with the earlier clock reading; the other fields may move on between
  // the calls and are checked for range. A second of 60 allows for a leap second.
  EXPECT_EQ(year, static_cast<uint32_t>(now.tm_year + 1900));
  EXPECT_GE(month, 1u);
  EXPECT_LE(month, 12u);
  EXPECT_GE(day, 1u);
  EXPECT_LE(day, 31u);
  EXPECT_LE(hour, 23u);
  EXPECT_LE(minute, 59u);
  EXPECT_LE(second, 60u);
  EXPECT_LE(ms, 999u);
}

TEST(SystemFacts, ComputerNameIsCutAndPadded) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string full(host);
  for (size_t size : {size_t{16}, size_t{4}, size_t{1}}) {
    SCOPED_TRACE(size);
    // The eight extra bytes stand as a guard behind the size passed on, to show a write past the
    // end.
    std::vector<char> buffer(size + 8, 'X');
    ASSERT_EQ(kv::getComputerName(buffer.data(), size), 0);
    // At most 15 characters are kept, and one place is left for the zero. An 11-letter host name
    // gives 11, 3 and 0 characters for sizes 16, 4 and 1.
    size_t keep = std::min({full.size(), size_t{15}, size - 1});
    EXPECT_EQ(std::string(buffer.data()), full.substr(0, keep));
    for (size_t i = keep; i < size; ++i) EXPECT_EQ(buffer[i], '\0');
    EXPECT_EQ(buffer[size], 'X');  // nothing beyond the buffer
  }
  EXPECT_EQ(kv::getComputerName(nullptr, 0), 1);
}

}  // namespace
