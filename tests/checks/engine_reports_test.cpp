// Engine errors reported as errors of the file being checked.
#include "checks/engine_reports.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "core/output.h"
#include "core/run_state.h"
#include "tests/common/testutil.h"

namespace {


TEST(EngineReports, EngineErrorsBecomeErrorLines) {
  kv::RunState run;
  run.options.verbosity = 2;
  run.options.listing_level = 4;
  FILE* out = kvtest::temporaryStream();
  ASSERT_NE(out, nullptr);
  run.output.openChannels(nullptr, out, nullptr);
  run.current_file_label = "/f";
  run.error_category = kv::CAT_RECORD;
  kv::EngineErrorReport report;
  report.page = 0x1234;
  report.slot = 0x10005;  // only the low 16 bits are shown
  report.context = &run;
  // The callback finds its run only through report.context, and the run's category and label make
  // up the start of each line. Page 0x1234 is printed as 001234 and slot 0x10005 as 05. The
  // checksum error has no wording of its own here and comes out as a numbered database error.
  EXPECT_EQ(kv::engineErrorCallback(kv::ENGINE_NOT_DATA_FILE, report), -1);
  EXPECT_EQ(kv::engineErrorCallback(kv::ENGINE_BAD_SLOT, report), -1);
  EXPECT_EQ(kv::engineErrorCallback(kv::ENGINE_BAD_CHECKSUM, report), -1);
  EXPECT_EQ(kvtest::streamContents(out),
            "ERROR RECORD1001: /f not a Korvanta file.\n"
            "ERROR RECORD1008: /f @001234:05, invalid record size.\n"
            "ERROR RECORD1009: /f database error 7.\n");
  EXPECT_EQ(run.total_errors, 3u);
  // The channels are closed first, while the stream they write to is still open.
  run.output.closeChannels();
  std::fclose(out);
}

}  // namespace
