// The company registry and its lock files.
#include <cstring>
#include <ctime>

#include "core/naming.h"
#include "tests/engine/engine_fixture.h"

namespace kvtest {
namespace {

// Each path and lock path pair handed to busyCallback lands here, in call order. The tests read it
// to count how often acquireLock asked, and its address doubles as the context pointer, so a test
// can check that the context comes back unchanged. LockTest::SetUp clears it, since it outlives a
// single test.
std::vector<std::pair<std::string, std::string>> g_busy_calls;
int g_busy_answers_zero = 0;  // how many times to answer "try again"
void* g_busy_context = nullptr;  // the context of the last call

// The return value steers acquireLock: 0 makes it try again, -1 makes it give up and answer 2.
// With g_busy_answers_zero at 2 the answers are 0, 0, -1, so one acquireLock on a held lock gives
// three recorded calls.
int busyCallback(void* context, const char* path, const char* lock_path) {
  g_busy_context = context;
  g_busy_calls.emplace_back(path, lock_path);
  if (g_busy_answers_zero > 0) {
    --g_busy_answers_zero;
    return 0;
  }
  return -1;
}

class LockTest : public EngineTest {
 protected:
  // The globals are reset before the callback is set, so each test starts with no calls recorded
  // and a callback that gives up at the first busy answer.
  void SetUp() override {
    EngineTest::SetUp();
    g_busy_calls.clear();
    g_busy_answers_zero = 0;
    g_busy_context = nullptr;
    kv::setLockBusyCallback(engine(), busyCallback, &g_busy_calls);
  }
  // The callback is taken off the engine before the base fixture ends, so nothing done during
  // teardown is recorded in the globals.
  void TearDown() override {
    kv::setLockBusyCallback(engine(), nullptr);
    EngineTest::TearDown();
  }
  std::string companyPath(uint32_t company) {
    return kv::buildFilePath(kv::KIND_COMPANY, company, 0, kv::EXT_DAT, dir.path());
  }
  std::string lockPathOf(const std::string& path) { return kv::lockFileName(path.c_str()); }
};

// The last extension of the file name is replaced by .LKF, or .LKF is added when there is none; a
// dot in a directory name does not count. Device names give an empty string whatever their letter
// case. The match is wider than the exact names: console.dat is refused for its beginning, while
// comx and com12 pass.
TEST_F(LockTest, LockFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/pay/kc005cpy.dat", "/pay/kc005cpy.LKF"},
      {"/pay/kc005cpy", "/pay/kc005cpy.LKF"},
      {"/pay.1/kc005cpy", "/pay.1/kc005cpy.LKF"},
      {"/pay/a.b.c", "/pay/a.b.LKF"},
      {"kc005cpy.dat", "kc005cpy.LKF"},
      {"/dev/CON.dat", ""},
      {"/x/nul", ""},
      {"/x/console.dat", ""},
      {"/x/Com1.dat", ""},
      {"/x/lpt", ""},
      {"/x/comx.dat", "/x/comx.LKF"},
      {"/x/com12.dat", "/x/com12.LKF"},
      {"/x/aux.d/prn9", ""},
  };
  for (const auto& [path, lock] : cases) EXPECT_EQ(kv::lockFileName(path), lock) << path;
}

TEST_F(LockTest, LockFileHoldsTheRecordWhileHeldAndGoesAfterTheLastRelease) {
  const std::string path = companyPath(5);
  const std::string lock = lockPathOf(path);
  ASSERT_EQ(kv::acquireLock(engine(), path.c_str()), 0);
  ASSERT_TRUE(fileExists(lock));
  auto record = readFileBytes(lock);
  ASSERT_EQ(record.size(), 40u);
  // The zero fill matters because all 16 bytes are compared below, including those after the end
  // of a shorter name.
  char host[16] = {};
  ASSERT_EQ(kv::getComputerName(host, sizeof host), 0);
  EXPECT_EQ(std::memcmp(record.data(), host, 16), 0);
  // Reads a 32-bit number stored low byte first: the bytes E8 07 00 00 give 0x07E8, which is 2024.
  auto field = [&](size_t at) { return uint32_t(record[at] | record[at + 1] << 8 | record[at + 2] << 16 | record[at + 3] << 24); };
  std::time_t now = std::time(nullptr);
  const std::tm local = *std::localtime(&now);
  EXPECT_EQ(field(24), uint32_t(local.tm_year + 1900));
  EXPECT_GE(field(16), 1u);
  EXPECT_LE(field(16), 31u);
  EXPECT_LE(field(28), 23u);

  ASSERT_EQ(kv::acquireLock(engine(), path.c_str()), 0);  // a second taking
  kv::releaseLock(engine(), path.c_str());
  // Two takings need two releases: the first release leaves one holding, so the file must still be
  // there, and the second removes it.
  EXPECT_TRUE(fileExists(lock));
  kv::releaseLock(engine(), path.c_str());
  EXPECT_FALSE(fileExists(lock));
  kv::releaseLock(engine(), path.c_str());  // nothing held: nothing happens
  EXPECT_TRUE(g_busy_calls.empty());
}

// Locks belong to the engine that took them: one ending gives back what it
// still holds, and another engine's locks stay.
TEST_F(LockTest, AnEngineThatEndsGivesBackTheLocksItHolds) {
  const std::string mine = companyPath(5), other = companyPath(6);
  ASSERT_EQ(kv::acquireLock(engine(), mine.c_str()), 0);
  {
    // The inner block ends this engine's life before the checks that follow. Its lock is never
    // released by hand, so only the engine's own end can remove the file.
    kv::Engine ending;
    ASSERT_EQ(kv::engineInit(ending), 0);
    ASSERT_EQ(kv::acquireLock(ending, other.c_str()), 0);
    ASSERT_EQ(kv::acquireLock(ending, other.c_str()), 0);  // taken twice, given back once
    ASSERT_TRUE(fileExists(lockPathOf(other)));
  }
  EXPECT_FALSE(fileExists(lockPathOf(other)));
  EXPECT_TRUE(fileExists(lockPathOf(mine)));
  kv::releaseLock(engine(), mine.c_str());
  EXPECT_FALSE(fileExists(lockPathOf(mine)));
}

TEST_F(LockTest, LeftoverLockFileIsTakenOver) {
  const std::string path = companyPath(7);
  const std::string lock = lockPathOf(path);
  // The leftover is made longer than the 40-byte record on purpose: after the takeover the first
  // 40 bytes are the new record and the remaining 20 are still x, which shows the file was
  // overwritten in place.
  writeFileText(lock, std::string(60, 'x'));
  ASSERT_EQ(kv::acquireLock(engine(), path.c_str()), 0);
  auto bytes = readFileBytes(lock);
  ASSERT_EQ(bytes.size(), 60u) << "the lock file is not truncated";
  EXPECT_NE(bytes[0], 'x');
  EXPECT_EQ(std::string(bytes.begin() + 40, bytes.end()), std::string(20, 'x'));
  kv::releaseLock(engine(), path.c_str());
  EXPECT_FALSE(fileExists(lock));
}

TEST_F(LockTest, LockHeldByAnotherProcessIsBusy) {
  const std::string path = companyPath(9);
  // The company's data file must exist, or openCompany below would answer 1 for a missing company
  // and the busy lock would not be what is tested.
  writeFileBytes(path, kvw::DataFileBuilder(512).finish());
  const std::string lock = lockPathOf(path);
  LockHolder other(lock);
  ASSERT_TRUE(other.held());

  EXPECT_EQ(kv::acquireLock(engine(), path.c_str()), 2);
  ASSERT_EQ(g_busy_calls.size(), 1u);
  EXPECT_EQ(g_busy_calls[0].first, path);
  EXPECT_EQ(g_busy_calls[0].second, lock);
  EXPECT_EQ(g_busy_context, &g_busy_calls);  // called with the context it was set with

  // Asked to try again, it does; then gives up.
  g_busy_calls.clear();
  // Two answers of 0 and then -1 make three calls in all, and the result is still 2 because the
  // other holder keeps the lock throughout.
  g_busy_answers_zero = 2;
  EXPECT_EQ(kv::acquireLock(engine(), path.c_str()), 2);
  EXPECT_EQ(g_busy_calls.size(), 3u);

  g_busy_calls.clear();
  kv::CompanyPtr company;
  // openCompany turns the busy lock into -1 and leaves the pointer empty. The callback is asked
  // once here, as the count of retries was used up by the acquireLock before.
  EXPECT_EQ(kv::openCompany(engine(), 9, dir.path().c_str(), 0, company), -1);
  EXPECT_FALSE(company);
  EXPECT_EQ(g_busy_calls.size(), 1u);

  // Without a callback it answers 2 at once.
  kv::setLockBusyCallback(engine(), nullptr);
  EXPECT_EQ(kv::acquireLock(engine(), path.c_str()), 2);
  EXPECT_TRUE(fileExists(lock)) << "another holder's lock file is never removed";
}

std::vector<unsigned> g_platform_ops;
// Notes which platform operation failed, so that a test can compare the whole list, order
// included.
int countingHook(unsigned op, const kv::PlatformErrorArgs&) {
  g_platform_ops.push_back(op);
  return -1;
}

TEST_F(LockTest, ABusyLockIsNotAPlatformFailure) {
  const std::string path = companyPath(10);
  LockHolder other(lockPathOf(path));
  ASSERT_TRUE(other.held());
  kv::PlatformErrorHook previous = nullptr;
  // This hook is set without naming an engine, so the one before it is kept and put back right
  // after the call; otherwise later tests would go on adding to g_platform_ops.
  kv::setPlatformErrorHook(countingHook, &previous);
  g_platform_ops.clear();
  EXPECT_EQ(kv::acquireLock(engine(), path.c_str()), 2);
  kv::setPlatformErrorHook(previous, nullptr);
  // The create of the existing lock file fails and is told; the refused
  // open is answered by the lock hook alone.
  EXPECT_EQ(g_platform_ops, std::vector<unsigned>{kv::OP_CREATE_FILE});
}

TEST_F(LockTest, NeverThroughASymbolicLink) {
  if (!haveSymbolicLinks()) GTEST_SKIP() << "symbolic links are not made here";
  const std::string path = companyPath(11);
  const std::string lock = lockPathOf(path);
  const std::string target = dir.file("target");
  writeFileText(target, "keep me");
  // The link stands where the lock file would be. Following it would write the lock record over
  // the target's text, so the unchanged text shows that the link was refused, and the refusal is
  // answered like a busy lock.
  ASSERT_TRUE(makeSymbolicLink(target, lock));
  EXPECT_EQ(kv::acquireLock(engine(), path.c_str()), 2);
  EXPECT_EQ(readFileText(target), "keep me");
  EXPECT_EQ(g_busy_calls.size(), 1u);
}

TEST_F(LockTest, ALockFileOfAnotherLetterCaseIsTheCompanysLockFile) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names ignore letter case: the two spellings are one file there";
#endif
  const std::string path = companyPath(5);
  const std::string lower = lockPathOf(path);
  const std::string upper = dir.file("KC005CPY.LKF");
  {
    // Held by another process: busy, and no second lock file is made.
    LockHolder other(upper);
    ASSERT_TRUE(other.held());
    EXPECT_EQ(kv::acquireLock(engine(), path.c_str()), 2);
    ASSERT_EQ(g_busy_calls.size(), 1u);
    // The callback is told the spelling found in the directory, not the one lockFileName builds
    // from the company's path.
    EXPECT_EQ(g_busy_calls[0].second, upper);
    EXPECT_FALSE(fileExists(lower));
  }
  // Left over: taken over, and removed when given back.
  ASSERT_TRUE(fileExists(upper));
  ASSERT_EQ(kv::acquireLock(engine(), path.c_str()), 0);
  EXPECT_FALSE(fileExists(lower));
  EXPECT_EQ(readFileBytes(upper).size(), 40u);
  kv::releaseLock(engine(), path.c_str());
  EXPECT_FALSE(fileExists(upper));
}

TEST_F(LockTest, OneLockFileByTwoNamesIsHeldOnce) {
  // A directory reached by its name and through a link: the lock the
  // process holds under one name is its own under the other.
  if (!haveSymbolicLinks()) GTEST_SKIP() << "symbolic links are not made here";
  ASSERT_TRUE(makeDirectory(dir.file("one")));
  // The link's target is relative, so it is resolved from the directory the link is in and leads
  // to the directory "one" beside it.
  ASSERT_TRUE(makeSymbolicLink("one", dir.file("onelink")));
  const std::string path = kv::buildFilePath(kv::KIND_COMPANY, 3, 0, kv::EXT_DAT, dir.file("one"));
  const std::string alias = kv::buildFilePath(kv::KIND_COMPANY, 3, 0, kv::EXT_DAT, dir.file("onelink"));
  ASSERT_EQ(kv::acquireLock(engine(), path.c_str()), 0);
  // Taking the lock by the second name counts as another taking of the same lock, not as a busy
  // one. That is why releasing the alias leaves the file in place and it goes with the release by
  // the first name.
  EXPECT_EQ(kv::acquireLock(engine(), alias.c_str()), 0);
  EXPECT_TRUE(g_busy_calls.empty());
  kv::releaseLock(engine(), alias.c_str());
  EXPECT_TRUE(fileExists(lockPathOf(path)));
  kv::releaseLock(engine(), path.c_str());
  EXPECT_FALSE(fileExists(lockPathOf(path)));
}

TEST_F(LockTest, OpenAndCloseCompany) {
  {
    kv::CompanyPtr company;
    // A company without a data file answers 1, unlike the -1 for a busy lock, and leaves no lock
    // file behind.
    EXPECT_EQ(kv::openCompany(engine(), 12, dir.path().c_str(), 0, company), 1);
    EXPECT_FALSE(company);
    EXPECT_FALSE(fileExists(lockPathOf(companyPath(12))));
  }
  writeFileBytes(companyPath(12), kvw::DataFileBuilder(512).finish());
  kv::CompanyPtr company;
  ASSERT_EQ(kv::openCompany(engine(), 12, dir.path().c_str(), 0, company), 0);
  ASSERT_TRUE(company);
  EXPECT_EQ(company->number, 12u);
  EXPECT_EQ(company->directory, dir.path());
  EXPECT_TRUE(fileExists(lockPathOf(companyPath(12))));
  // Closing empties the caller's pointer and gives back the lock that openCompany took, so the
  // lock file goes too.
  EXPECT_EQ(kv::closeCompany(engine(), company), 0);
  EXPECT_FALSE(company);
  EXPECT_FALSE(fileExists(lockPathOf(companyPath(12))));
  EXPECT_EQ(kv::releaseCompanyFiles(engine()), 0);
}

class CompanyNameTest : public EngineTest {
 protected:
  std::string companyPath(uint32_t company) {
    return kv::buildFilePath(kv::KIND_COMPANY, company, 0, kv::EXT_DAT, dir.path());
  }
  // Writes a data file with one company record: the name fills bytes 0 to 34 and the street starts
  // at 36. With with_record false the record is still in the file, but SPECIAL_COMPANY does not
  // point to it, so a reader cannot find it.
  void writeCompany(uint32_t company, const std::string& name, bool with_record = true) {
    kvw::DataFileBuilder builder(512);
    std::vector<uint8_t> data;
    kvw::putText(data, 0, name, 35);
    kvw::putText(data, 36, "Street", 30);
    builder.newRecordPage();
    uint32_t id = builder.addRecord(0x0103, data);
    if (with_record) builder.setSpecial(kv::SPECIAL_COMPANY, id);
    writeFileBytes(companyPath(company), builder.finish());
  }
};

TEST_F(CompanyNameTest, NameIsCutToTheBuffer) {
  writeCompany(3, "Korvanta Sample Company Of Many Words");
  char name[41];
  ASSERT_EQ(kv::readCompanyName(engine(), 3, dir.path().c_str(), name, sizeof name), 0);
  // The name has 37 characters and its field holds 35, so the last two are lost when the file is
  // written, not for lack of room in the 41-byte buffer.
  EXPECT_EQ(std::string(name), "Korvanta Sample Company Of Many Wor");
  char small[10];
  ASSERT_EQ(kv::readCompanyName(engine(), 3, dir.path().c_str(), small, sizeof small), 0);
  // A buffer of 10 takes nine characters and the closing null, so the cut falls just after the
  // space.
  EXPECT_EQ(std::string(small), "Korvanta ");
  writeCompany(4, "Short");
  ASSERT_EQ(kv::readCompanyName(engine(), 4, dir.path().c_str(), name, sizeof name), 0);
  // The padding of the field is kept: 5 letters and 30 spaces make up the 35 characters.
  EXPECT_EQ(std::string(name), "Short" + std::string(30, ' '));
  EXPECT_TRUE(errors().empty());
}

TEST_F(CompanyNameTest, FailuresGiveAnEmptyNameAndReportNothing) {
  char name[41];
  // The buffer is filled with z before each call, so a null in the first byte must come from the
  // call itself and not from an earlier one.
  std::memset(name, 'z', sizeof name);
  EXPECT_EQ(kv::readCompanyName(engine(), 1, dir.path().c_str(), name, sizeof name), 1);
  EXPECT_EQ(name[0], '\0');

  writeCompany(2, "No Record", false);
  std::memset(name, 'z', sizeof name);
  // A missing special record answers 1, the same as a missing file; damage answers -1.
  EXPECT_EQ(kv::readCompanyName(engine(), 2, dir.path().c_str(), name, sizeof name), 1);
  EXPECT_EQ(name[0], '\0');

  writeCompany(6, "Damaged");
  auto bytes = readFileBytes(companyPath(6));
  kvw::breakChecksum(bytes, 512, 2);
  writeFileBytes(companyPath(6), bytes);
  std::memset(name, 'z', sizeof name);
  EXPECT_EQ(kv::readCompanyName(engine(), 6, dir.path().c_str(), name, sizeof name), -1);
  EXPECT_EQ(name[0], '\0');

  // The bytes still carry the broken checksum of page 2, so from here on both pages are damaged.
  kvw::breakChecksum(bytes, 512, 1);
  writeFileBytes(companyPath(6), bytes);
  EXPECT_EQ(kv::readCompanyName(engine(), 6, dir.path().c_str(), name, sizeof name), -1);
  EXPECT_TRUE(errors().empty()) << "the company file's own check reports its damage";

  // The program's hook is back in place afterwards.
  kv::DataFilePtr file;
  // Opening the same file directly must report its errors, in this order. Had readCompanyName left
  // reporting switched off, the list would stay empty.
  EXPECT_EQ(kv::openDataFile(engine(), companyPath(6).c_str(), kv::MODE_DATA_FILE, file), -1);
  EXPECT_EQ(errorCodes(), (std::vector<int>{7, 1}));
}

}  // namespace
}  // namespace kvtest
