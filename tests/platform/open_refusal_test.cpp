// Opens that answer a refusal themselves: a missing file, or a lock held by
// another opener, is told to the caller by the answer and never to the
// platform error hook; every other failure, and every refusal the caller
// did not take as its own, still asks the hook.
#include <gtest/gtest.h>

#include <vector>

#include "platform/platform.h"
#include "tests/common/testutil.h"

namespace {

std::vector<unsigned> asked;

int recordingHook(unsigned op, const kv::PlatformErrorArgs&) {
  asked.push_back(op);
  return -1;
}

class OpenRefusal : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::platformInit();
    asked.clear();
    kv::setPlatformErrorHook(recordingHook, &previous_);
  }
  void TearDown() override { kv::setPlatformErrorHook(previous_, nullptr); }
  kv::PlatformErrorHook previous_ = nullptr;
  kvtest::TempDir tmp;
};

TEST_F(OpenRefusal, AMissingFileIsAnsweredWithoutTheHookOnlyWhenAsked) {
  const std::string missing = tmp.file("kvbanks.dat");
  kv::PlatformFilePtr file;
  kv::OpenRefusal refusal = kv::REFUSED_HELD_ELSEWHERE;
  EXPECT_EQ(kv::openFileAnswering(missing.c_str(), kv::MODE_DATA_FILE, kv::REFUSED_NOT_FOUND, file, refusal), -1);
  EXPECT_EQ(refusal, kv::REFUSED_NOT_FOUND);
  EXPECT_TRUE(asked.empty());

  // Not taken as an answer: the hook is told, as by openFile.
  EXPECT_EQ(kv::openFileAnswering(missing.c_str(), kv::MODE_DATA_FILE, kv::REFUSED_HELD_ELSEWHERE, file, refusal), -1);
  EXPECT_EQ(refusal, kv::REFUSED_NONE);
  EXPECT_EQ(asked, std::vector<unsigned>{kv::OP_OPEN_FILE});
  EXPECT_EQ(kv::openFile(missing.c_str(), kv::MODE_DATA_FILE, file), -1);
  EXPECT_EQ(asked.size(), 2u);
}

TEST_F(OpenRefusal, AFileThatIsThereOpensAndADirectoryIsNoRefusal) {
  kvtest::writeFileText(tmp.file("kvbanks.dat"), "bytes");
  kv::PlatformFilePtr file;
  kv::OpenRefusal refusal = kv::REFUSED_HELD_ELSEWHERE;
  EXPECT_EQ(kv::openFileAnswering(tmp.file("kvbanks.dat").c_str(), kv::MODE_DATA_FILE, kv::REFUSED_NOT_FOUND, file,
                                  refusal),
            0);
  EXPECT_EQ(refusal, kv::REFUSED_NONE);
  ASSERT_NE(file, nullptr);
  file.reset();
  // A directory is there: its open fails, the hook is told.
  EXPECT_EQ(kv::openFileAnswering(tmp.path().c_str(), kv::MODE_DATA_FILE, kv::REFUSED_NOT_FOUND, file, refusal), -1);
  EXPECT_EQ(refusal, kv::REFUSED_NONE);
  EXPECT_EQ(asked, std::vector<unsigned>{kv::OP_OPEN_FILE});
}

TEST_F(OpenRefusal, ALockHeldByAnotherOpenerIsAnsweredWithoutTheHook) {
  const std::string lock = tmp.file("kc001cpy.LKF");
  kvtest::writeFileText(lock, std::string(40, '\0'));
  kv::PlatformFilePtr held;
  ASSERT_EQ(kv::openFile(lock.c_str(), kv::MODE_LOCK_FILE, held), 0);
  kv::PlatformFilePtr second;
  kv::OpenRefusal refusal = kv::REFUSED_NONE;
  EXPECT_EQ(kv::openFileAnswering(lock.c_str(), kv::MODE_LOCK_FILE, kv::REFUSED_HELD_ELSEWHERE, second, refusal), -1);
  EXPECT_EQ(refusal, kv::REFUSED_HELD_ELSEWHERE);
  EXPECT_TRUE(asked.empty());
  kv::closeFile(held);
}

}  // namespace
