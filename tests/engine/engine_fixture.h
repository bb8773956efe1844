// A test fixture for the engine: an engine of its own, started, with a cache
// of ten buffers and an error hook that records every engine error, which
// is also the run's engine while the test runs (for the checks), and a
// temporary directory for data files made with the data file writer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "platform/platform.h"
#include "tests/common/test_engine.h"
#include "tests/common/testutil.h"
#include "tools/writer/damage.h"
#include "tools/writer/writer.h"

namespace kvtest {

struct RaisedError {
  int code = 0;
  std::string path;
  const kv::DataFile* file = nullptr;
  uint32_t page = 0;
  uint32_t slot = 0;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::platformInit();
    ASSERT_EQ(kv::engineInit(engine_), 0);
    ASSERT_EQ(kv::setupPageCache(engine_, 10), 0);
    kv::setEngineErrorHook(engine_, &EngineTest::recordError, nullptr);
    previous_engine_ = std::exchange(fixtureEngine(), &engine_);
    errors().clear();
  }
  void TearDown() override { fixtureEngine() = previous_engine_; }

  kv::Engine& engine() { return engine_; }

  static std::vector<RaisedError>& errors() {
    static std::vector<RaisedError> list;
    return list;
  }
  static int recordError(int code, const kv::EngineErrorReport& report) {
    errors().push_back({code, report.path ? report.path : "", report.file, report.page, report.slot});
    return 0;
  }
  static std::vector<int> errorCodes() {
    std::vector<int> codes;
    for (const auto& e : errors()) codes.push_back(e.code);
    return codes;
  }

  // Writes `bytes` as a file of the temporary directory; gives its path.
  std::string writeData(const std::vector<uint8_t>& bytes, const std::string& name = "kc001cpy.dat") {
    std::string path = dir.file(name);
    kvw::writeFile(path, bytes);
    return path;
  }
  // Writes and opens a data file, which must open.
  kv::DataFilePtr openBytes(const std::vector<uint8_t>& bytes, const std::string& name = "kc001cpy.dat") {
    kv::DataFilePtr file;
    EXPECT_EQ(kv::openDataFile(engine_, writeData(bytes, name).c_str(), kv::MODE_DATA_FILE, file), 0);
    return file;
  }

  TempDir dir;

 private:
  kv::Engine engine_;
  kv::Engine* previous_engine_ = nullptr;
};

// A data file of `pages` record pages after page 1 (each holding one short
// record of `fill` bytes), 512-byte pages.
inline std::vector<uint8_t> plainFile(uint32_t pages, size_t fill = 20) {
  kvw::DataFileBuilder builder(512);
  std::vector<uint8_t> data(fill, 0x41);
  for (uint32_t i = 0; i < pages; ++i) {
    builder.newRecordPage();
    data[0] = uint8_t(i);
    builder.addRecord(0x0101, data);
  }
  return builder.finish();
}

}  // namespace kvtest
