// Files on Windows: share modes carry the company lock, failures reach the
// hook with the system's own error codes, and text written is text mode.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/common/testutil.h"
#include "tests/platform/hook_recorder.h"

namespace {

// Runs the platform layer's file calls against the real Windows file system: exclusive locks,
// shared reading, failure codes, writes at an offset, file times and the text error stream. The
// fixture gives each test a temporary directory of its own. Where a failure is expected, a
// RecordingHook is put in scope before the call and its record is compared afterwards. Handles are
// closed before a file's final content is read back by path, so that buffered text and share modes
// do not disturb the check.
class WindowsFiles : public ::testing::Test {
 protected:
  // Outlives the locals of a test body, file pointers included; Windows refuses to delete a file
  // that is held open without delete sharing.
  kvtest::TempDir tmp;
};

TEST_F(WindowsFiles, ALockFileHasOneHolderAndTheSecondGetsTheSharingViolation) {
  const std::string lock = tmp.file("kc001cpy.LKF");
  kvtest::writeFileText(lock, "");
  kv::PlatformFilePtr first, second;
  // first stays open through the block below; holding this handle is what holds the lock, not the
  // mere presence of the file.
  ASSERT_EQ(kv::openFile(lock.c_str(), kv::MODE_LOCK_FILE, first), 0);
  {
    kvtest::RecordingHook hook;
    EXPECT_EQ(kv::openFile(lock.c_str(), kv::MODE_LOCK_FILE, second), -1);
    EXPECT_FALSE(second);
    ASSERT_EQ(hook.calls().size(), 1u);
    EXPECT_EQ(hook.calls()[0].op, kv::OP_OPEN_FILE);
    EXPECT_EQ(hook.calls()[0].mode, kv::MODE_LOCK_FILE);
    EXPECT_EQ(hook.calls()[0].system_error, uint32_t(ERROR_SHARING_VIOLATION));
    // Asked after the hook has run: the error code must outlast the reporting, so that a held lock
    // can still be told from other failures.
    EXPECT_TRUE(kv::isSharingViolation(kv::lastSystemError()));
  }
  // Giving the lock back removes the file; the next holder creates it anew.
  kv::deleteLockFile(first, lock.c_str());
  // deleteLockFile takes the pointer itself and leaves it empty, so the released handle cannot be
  // used again.
  EXPECT_FALSE(first);
  EXPECT_FALSE(kvtest::fileExists(lock));
  kv::PlatformFilePtr created;
  ASSERT_EQ(kv::createFile(lock.c_str(), 0, created), 0);
  // Closed before the lock is taken, so the creating handle cannot conflict with the lock's share
  // mode.
  ASSERT_EQ(kv::closeFile(created), 0);
  ASSERT_EQ(kv::openFile(lock.c_str(), kv::MODE_LOCK_FILE, second), 0);
  kv::deleteLockFile(second, lock.c_str());
  EXPECT_FALSE(kvtest::fileExists(lock));
}

TEST_F(WindowsFiles, DataFilesAreSharedForReading) {
  const std::string path = tmp.file("kvconfig.dat");
  kvtest::writeFileText(path, "0123456789");
  kv::PlatformFilePtr a, b;
  ASSERT_EQ(kv::openFile(path.c_str(), kv::MODE_DATA_FILE, a), 0);
  ASSERT_EQ(kv::openFile(path.c_str(), kv::MODE_DATA_FILE, b), 0);
  char buffer[16] = {};
  uint32_t got = 0;
  // The count comes before the offset: 4 bytes from offset 3 give "3456".
  ASSERT_EQ(kv::readAt(*b, buffer, 4, 3, got), 0);
  EXPECT_EQ(std::string(buffer, got), "3456");
  // A short read counts as success: 16 bytes are asked for at offset 6 of 10, and got reports the
  // 4 that exist.
  ASSERT_EQ(kv::readAt(*a, buffer, 16, 6, got), 0);
  EXPECT_EQ(std::string(buffer, got), "6789");
  ASSERT_EQ(kv::readAt(*a, buffer, 4, 10, got), 0);
  EXPECT_EQ(got, 0u);  // at the end
  uint32_t size = 0;
  ASSERT_EQ(kv::seekToEnd(*a, 0, &size), 0);
  EXPECT_EQ(size, 10u);
  // A data file is only read: while it is open, nobody may write it.
  HANDLE writer = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  // This writer itself shares both reading and writing, so the refusal comes from the share mode
  // of the open data handles.
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_EQ(kv::closeFile(a), 0);
  EXPECT_EQ(kv::closeFile(b), 0);
}

TEST_F(WindowsFiles, FailuresCarryTheSystemsErrorCodes) {
  const std::string existing = tmp.file("here.dat");
  kvtest::writeFileText(existing, "keep");
  std::filesystem::create_directory(tmp.file("sub.dat"));
  // The two missing paths break at different places: an absent name in an existing directory gives
  // ERROR_FILE_NOT_FOUND, an absent parent directory gives ERROR_PATH_NOT_FOUND.
  const struct {
    const char* what;
    std::string path;
    unsigned op;
    uint32_t error;
  } cases[] = {
      {"missing", tmp.file("missing.dat"), kv::OP_OPEN_FILE, ERROR_FILE_NOT_FOUND},
      {"missing directory", tmp.file("none\\x.dat"), kv::OP_OPEN_FILE, ERROR_PATH_NOT_FOUND},
      {"existing created", existing, kv::OP_CREATE_FILE, ERROR_FILE_EXISTS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so the single call checked below belongs to this case alone.
    kvtest::RecordingHook hook;
    kv::PlatformFilePtr file;
    const int rc = c.op == kv::OP_CREATE_FILE ? kv::createFile(c.path.c_str(), 0, file)
                                              : kv::openFile(c.path.c_str(), kv::MODE_DATA_FILE, file);
    EXPECT_EQ(rc, -1);
    ASSERT_EQ(hook.calls().size(), 1u);
    EXPECT_EQ(hook.calls()[0].op, c.op);
    EXPECT_EQ(hook.calls()[0].path, c.path);
    EXPECT_EQ(hook.calls()[0].system_error, c.error);
  }
  // The refused create must leave the content alone; a create that truncates would have emptied
  // the file.
  EXPECT_EQ(kvtest::readFileText(existing), "keep");
  // Neither a directory nor a device is ever opened as a file.
  for (const std::string& path : {tmp.file("sub.dat"), std::string("NUL"), std::string("CON")}) {
    kv::PlatformFilePtr file;
    EXPECT_EQ(kv::openFile(path.c_str(), kv::MODE_DATA_FILE, file), -1) << path;
  }
  // Starts at -1, a value that is neither answer, to prove that pathExists fills it in.
  int is_directory = -1;
  EXPECT_EQ(kv::pathExists(tmp.file("sub.dat").c_str(), &is_directory), 0);
  EXPECT_EQ(is_directory, 1);
  // A directory counts as a missing file here, although pathExists finds it: this call asks for a
  // file, not just for a name in use.
  EXPECT_EQ(kv::isFileMissing(tmp.file("sub.dat").c_str()), 1);
  EXPECT_EQ(kv::isFileMissing(existing.c_str()), 0);
}

TEST_F(WindowsFiles, AHookAnswerOfOneRepeatsTheOperation) {
  kvtest::RecordingHook hook(1);
  kv::PlatformFilePtr file;
  EXPECT_EQ(kv::openFile(tmp.file("missing.dat").c_str(), kv::MODE_DATA_FILE, file), -1);
  // The first failure is answered with a repeat; the second attempt fails too, is told again and
  // ends the operation. That makes two calls for one openFile.
  EXPECT_EQ(hook.calls().size(), 2u);
}

TEST_F(WindowsFiles, WritesAndTimes) {
  const std::string path = tmp.file("new.dat");
  kv::PlatformFilePtr file;
  ASSERT_EQ(kv::createFile(path.c_str(), 0, file), 0);
  ASSERT_EQ(kv::writeExact(*file, "abc", 3), 0);
  // Writes 2 bytes at offset 5, beyond the 3 already there. Offsets 3 and 4 become a gap that
  // reads as zeros, and the file ends up 7 bytes long.
  ASSERT_EQ(kv::writeExactAt(*file, "XY", 2, 5), 0);
  ASSERT_EQ(kv::flushFile(*file), 0);
  kv::TimeStamp when;
  ASSERT_EQ(kv::getFileTime(*file, when), 0);
  ASSERT_EQ(kv::closeFile(file), 0);
  const std::vector<uint8_t> expected = {'a', 'b', 'c', 0, 0, 'X', 'Y'};
  EXPECT_EQ(kvtest::readFileBytes(path), expected);
  char date[32];
  std::snprintf(date, sizeof date, "%u/%02u/%02u", when.day, when.month, when.year % 100);
  // Compares the time taken from the open handle with the date found through the path, both as
  // day/month/two-digit year.
  EXPECT_EQ(date, kvtest::fileDateText(path));
  EXPECT_EQ(kv::deleteFile(path.c_str()), 0);
  EXPECT_FALSE(kvtest::fileExists(path));
}

TEST_F(WindowsFiles, TheErrorStreamIsText) {
  const std::string path = tmp.file("duvirav.err");
  // The stream has to allow reading as well as writing. C requires a reposition such as rewind
  // between the two.
  FILE* stream = kv::openErrorStream(path.c_str());
  ASSERT_NE(stream, nullptr);
  std::fputs("ERROR one.\nERROR two.\n", stream);
  // Read back as the error summary reads it: lines without their CR.
  std::rewind(stream);
  char line[64];
  ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
  EXPECT_STREQ(line, "ERROR one.\n");
  std::fclose(stream);
  // Read after fclose has flushed the stream. Each "\n" written is stored as CR LF, so the 11
  // characters of a line take 12 bytes.
  EXPECT_EQ(kvtest::readFileText(path), "ERROR one.\r\nERROR two.\r\n");
}

TEST(WindowsSystem, ComputerNameAndClock) {
  char name[16];
  ASSERT_EQ(kv::getComputerName(name, sizeof name), 0);
  EXPECT_GT(std::strlen(name), 0u);
  char small[4];
  // A buffer too small is no failure: the name is cut to at most 3 characters and its terminator.
  ASSERT_EQ(kv::getComputerName(small, sizeof small), 0);
  EXPECT_LE(std::strlen(small), 3u);
  uint32_t day, month, year, hour, minute, second, ms;
  kv::getLocalDate(day, month, year);
  kv::getLocalTime(hour, minute, second, ms);
  EXPECT_TRUE(day >= 1 && day <= 31 && month >= 1 && month <= 12 && year >= 2000);
  // The bound on seconds leaves room for leap seconds. Only ranges are checked, since the clock
  // moves on between calls.
  EXPECT_TRUE(hour < 24 && minute < 60 && second < 62 && ms < 1000);
}

}  // namespace
