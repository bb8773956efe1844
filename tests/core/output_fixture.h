// The output tests' fixture: a run of the test's own at verbosity 2 and
// listing level 4, and read-back streams for the channels, closed after each
// test.
#pragma once

#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "core/output.h"
#include "core/run_state.h"
#include "tests/common/testutil.h"

namespace outputtest {


class OutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run.options.verbosity = 2;
    run.options.listing_level = 4;
  }
  void TearDown() override {
    run.output.closeChannels();
    run.output.closeErrorFile();
    for (FILE* f : own_) std::fclose(f);
  }
  FILE* file() {
    FILE* f = kvtest::temporaryStream();
    own_.push_back(f);
    return f;
  }
  kv::RunState run;
  std::vector<FILE*> own_;
};

}  // namespace outputtest
