// File access through the platform layer as every system gives it: create,
// write, read, positions and sizes, and the failure hook's repeat answer
// (what only one system has is in files_test.cpp and win32/files_test.cpp).
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "tests/common/testutil.h"
#include "tests/platform/hook_recorder.h"

namespace {

using kvtest::RecordingHook;
using kvtest::TempDir;

TEST(FailureProtocol, RepeatAnswerRepeatsUntilTheHookGivesUp) {
  TempDir dir;
  std::string missing = dir.file("gone");
  RecordingHook hook(/*repeats=*/1);
  EXPECT_EQ(kv::deleteFile(missing.c_str()), -1);
  ASSERT_EQ(RecordingHook::calls().size(), 2u);  // two attempts, asked after each
  for (const auto& call : RecordingHook::calls()) {
    EXPECT_EQ(call.op, kv::OP_DELETE_FILE);
    EXPECT_EQ(call.path, missing);
  }
}

TEST(FailureProtocol, RepeatSucceedsOnceTheCauseIsGone) {
  // A hook that mends the cause and asks for a repeat gets a success.
  static std::string target;
  TempDir dir;
  target = dir.file("late.dat");
  kv::PlatformErrorHook previous = nullptr;
  kv::setPlatformErrorHook(
      [](unsigned op, const kv::PlatformErrorArgs&) {
        if (op != kv::OP_OPEN_FILE) return -1;
        kvtest::writeFileText(target, "now here");
        return 1;
      },
      &previous);
  kv::PlatformFilePtr file;
  EXPECT_EQ(kv::openFile(target.c_str(), kv::MODE_DATA_FILE, file), 0);
  EXPECT_TRUE(file);
  kv::setPlatformErrorHook(previous, nullptr);
}

TEST(Files, CreateWriteReadAndClose) {
  TempDir dir;
  std::string name = dir.file("new.LKF");
  kv::PlatformFilePtr file;
  ASSERT_EQ(kv::createFile(name.c_str(), 0, file), 0);
  EXPECT_EQ(file->path_name, name);
  ASSERT_EQ(kv::writeExact(*file, "hello world", 11), 0);
  ASSERT_EQ(kv::writeExactAt(*file, "W", 1, 6), 0);
  ASSERT_EQ(kv::seekTo(*file, 0), 0);
  ASSERT_EQ(kv::writeExact(*file, "J", 1), 0);
  ASSERT_EQ(kv::flushFile(*file), 0);
  uint32_t size = 0;
  ASSERT_EQ(kv::seekToEnd(*file, 0, &size), 0);
  EXPECT_EQ(size, 11u);
  ASSERT_EQ(kv::seekToEnd(*file, -4, &size), 0);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(kv::closeFile(file), 0);
  EXPECT_FALSE(file);
  EXPECT_EQ(kvtest::readFileText(name), "Jello World");

}

TEST(Files, EmptyFileHasSizeZero) {
  TempDir dir;
  kvtest::writeFileText(dir.file("e"), "");
  kv::PlatformFilePtr file;
  ASSERT_EQ(kv::openFile(dir.file("e").c_str(), kv::MODE_DATA_FILE, file), 0);
  uint32_t size = 99;
  ASSERT_EQ(kv::seekToEnd(*file, 0, &size), 0);
  EXPECT_EQ(size, 0u);
  char c;
  uint32_t got = 7;
  EXPECT_EQ(kv::readAt(*file, &c, 1, 0, got), 0);
  EXPECT_EQ(got, 0u);
}

}  // namespace
