// The codes of payroll record expansion, on byte strings alone.
#include <gtest/gtest.h>

#include <algorithm>

#include <numeric>
#include <string>
#include <vector>

#include "checks/expansion.h"
#include "tools/writer/writer.h"

namespace {

using Buf = std::vector<uint8_t>;

Buf bytes(std::initializer_list<int> list) {
  Buf out;
  for (int b : list) out.push_back(uint8_t(b));
  return out;
}

struct RunLengthCase {
  const char* name;
  Buf code;
  size_t capacity;
  int status;
  std::string expected;
};

TEST(RunLengthExpand, GroupsAndLimits) {
  const RunLengthCase cases[] = {
      {"literals then run", bytes({3, 'a', 'b', 'c', 2, 'x'}), 10, 0, "abcxx"},
      {"run count 0 has no run byte", bytes({1, 'a', 0, 2, 'b', 'c', 1, 'd'}), 10, 0, "abcd"},
      {"only a run", bytes({0, 4, 'z'}), 4, 0, "zzzz"},
      {"empty code", {}, 4, 0, ""},
      {"exactly the capacity", bytes({2, 'a', 'b', 2, 'c'}), 4, 0, "abcc"},
      {"literals past the capacity", bytes({5, '1', '2', '3', '4', '5', 0}), 4, -1, ""},
      {"run past the capacity", bytes({1, 'a', 4, 'b'}), 4, -1, ""},
      {"literals past the coded bytes", bytes({4, 'a', 'b'}), 10, -1, ""},
      {"run count missing", bytes({2, 'a', 'b'}), 10, -1, ""},
      {"run byte missing", bytes({1, 'a', 3}), 10, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buf out(c.capacity, 0xEE);
    uint32_t produced = 99;
    int status = kv::runLengthExpand(c.code, uint32_t(c.code.size()), out, produced);
    EXPECT_EQ(status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(std::string(out.begin(), out.begin() + produced), c.expected);
    }
  }
}

TEST(RunLengthExpand, CodedLengthBoundsTheCode) {
  Buf code = bytes({3, 'a', 'b', 'c', 2, 'x', 1, 'q', 0});
  Buf out(16);
  uint32_t produced = 0;
  // Only the first six bytes are the code; the rest is not read.
  ASSERT_EQ(kv::runLengthExpand(code, 6, out, produced), 0);
  EXPECT_EQ(produced, 5u);
  // A coded length past the bytes at hand fails without reading them.
  EXPECT_NE(kv::runLengthExpand(kv::Bytes(code).first(4), 6, out, produced), 0);
}

struct DifferenceCase {
  const char* name;
  Buf code;
  int status;
  size_t changed_at;  // where the literals land
  Buf literals;
};

TEST(ApplyDifferences, EntriesOnTopOfTheBase) {
  Buf ten = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  Buf long_entry = bytes({0x9A, 0x10});
  long_entry.insert(long_entry.end(), ten.begin(), ten.end());
  long_entry.push_back(0xFF);
  const DifferenceCase cases[] = {
      {"end code alone keeps the base", bytes({0xFF}), 0, 0, {}},
      {"0x05: skip 1, copy 2", bytes({0x05, 0xA1, 0xA2, 0xFF}), 0, 1, bytes({0xA1, 0xA2})},
      {"0x9A 0x10: skip 272, copy 10", long_entry, 0, 272, ten},
      {"0x7F: skip 31, copy 4", bytes({0x7F, 1, 2, 3, 4, 0xFF}), 0, 31, bytes({1, 2, 3, 4})},
      {"no end code", bytes({0x05, 0xA1, 0xA2}), -1, 0, {}},
      {"empty code", {}, -1, 0, {}},
      {"literals past the code", bytes({0x03, 1, 2}), -1, 0, {}},
      {"second byte of a long entry missing", bytes({0x80}), -1, 0, {}},
      {"skip past the size", bytes({0xF0, 0xFF, 0xFF}), -1, 0, {}},
  };
  Buf base(400);
  std::iota(base.begin(), base.end(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buf out = base;
    EXPECT_EQ(kv::applyDifferences(c.code, out), c.status);
    if (c.status != 0) continue;
    Buf expected = base;
    std::copy(c.literals.begin(), c.literals.end(), expected.begin() + c.changed_at);
    EXPECT_EQ(out, expected);
  }
}

TEST(ApplyDifferences, EntriesFollowOneAnother) {
  // 0x04: skip 1 copy 1 -> position 2; then 0x01: skip 0 copy 2 -> 2, 3.
  Buf out(6, 0);
  ASSERT_EQ(kv::applyDifferences(bytes({0x04, 9, 0x01, 7, 8, 0xFF}), out), 0);
  EXPECT_EQ(out, bytes({0, 9, 7, 8, 0, 0}));
  // The last entry may end exactly at the size, not one byte beyond.
  Buf small(4, 0);
  EXPECT_EQ(kv::applyDifferences(bytes({0x0F, 1, 2, 3, 4, 0xFF}), small), -1);  // skip 3 copy 4
  EXPECT_EQ(kv::applyDifferences(bytes({0x03, 1, 2, 3, 4, 0xFF}), small), 0);
}

// An expanded employee record made from a base and its stored form.
class EmployeeFinish : public ::testing::Test {
 protected:
  // An expansion of no file, for employee layouts of 2248 bytes.
  kv::PayrollExpansion expansion_{nullptr, 2248};

  static Buf stored(uint8_t flags, uint16_t crc, const Buf& differences) {
    // Made whole at once (GCC 12 for mingw warns, wrongly, of an insert
    // after six bytes).
    Buf s(6 + differences.size(), 0);
    s[1] = flags;
    s[4] = uint8_t(crc & 0xFF);
    s[5] = uint8_t(crc >> 8);
    std::copy(differences.begin(), differences.end(), s.begin() + 6);
    return s;
  }
};

TEST_F(EmployeeFinish, CrcOverStoredSizeWithCancelFlagZeroed) {
  Buf base(kv::EXPANDED_EMPLOYEE_SIZE, 0);
  for (size_t i = 0; i < 2248; ++i) base[i] = uint8_t(i * 7 + 1);
  // The expanded record the stored form must give: byte 1 changed to 0x55.
  Buf expected = base;
  expected[1] = 0x55;
  Buf for_crc(expected.begin(), expected.begin() + 2248);
  for_crc[21] = for_crc[22] = 0;
  uint16_t crc = kvw::crc16(for_crc);

  Buf out = base;
  ASSERT_EQ(expansion_.finishEmployeeExpansion(stored(0x02, crc, bytes({0x04, 0x55, 0xFF})), out), 0);
  expected[21] = 2;  // bits 0 and 1 of stored byte 1
  expected[22] = 0;
  std::fill(expected.begin() + 2248, expected.end(), 0);
  EXPECT_EQ(out, expected);

  // A CRC made over the record with its field at offset 21 left as it was
  // does not match.
  Buf unzeroed(expected.begin(), expected.begin() + 2248);
  unzeroed[21] = base[21];
  unzeroed[22] = base[22];
  ASSERT_NE(kvw::crc16(unzeroed), crc);
  out = base;
  EXPECT_NE(expansion_.finishEmployeeExpansion(stored(0x02, kvw::crc16(unzeroed), bytes({0x04, 0x55, 0xFF})), out), 0);
}

TEST_F(EmployeeFinish, ZeroFilledFromTheFileEmployeeSize) {
  Buf base(kv::EXPANDED_EMPLOYEE_SIZE, 0xAB);  // bytes past 2248 hold rubbish
  Buf record(base.begin(), base.begin() + 2248);
  record[21] = record[22] = 0;
  Buf out = base;
  ASSERT_EQ(expansion_.finishEmployeeExpansion(stored(0x04 | 0x01, kvw::crc16(record), bytes({0xFF})), out), 0);
  EXPECT_EQ(out.size(), 2914u);
  EXPECT_EQ(out[21], 1);  // bit 2 is not part of the flag
  EXPECT_EQ(out[2247], 0xAB);
  EXPECT_TRUE(std::all_of(out.begin() + 2248, out.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(EmployeeFinish, DifferencesMayNotPassTheFileEmployeeSize) {
  // Skip 7 * 256 + 255 = 2047, then again: position 4094 > 2248.
  Buf out(kv::EXPANDED_EMPLOYEE_SIZE, 0);
  EXPECT_NE(expansion_.finishEmployeeExpansion(stored(0, 0, bytes({0xF0, 0xFF, 0xF1, 0xFF, 0, 0xFF})), out), 0);
  // A stored record too short for its header fails.
  EXPECT_NE(expansion_.finishEmployeeExpansion(bytes({0, 0, 0, 0}), out), 0);
}

TEST(ExpandDefaultCoded, SizesByInnerType) {
  EXPECT_EQ(kv::defaultCodedSize(0x105), 2914u);
  EXPECT_EQ(kv::defaultCodedSize(0x107), 3412u);
  EXPECT_EQ(kv::defaultCodedSize(0x109), 0u);

  auto coded = [](uint16_t inner, uint32_t zeros) {
    // Runs of 255 zero bytes, then the rest.
    Buf code;
    while (zeros > 0) {
      uint32_t run = std::min<uint32_t>(zeros, 255);
      code.insert(code.end(), {0, uint8_t(run), 0});
      zeros -= run;
    }
    Buf stored(4 + code.size());
    stored[0] = uint8_t(code.size() & 0xFF);
    stored[1] = uint8_t(code.size() >> 8);
    stored[2] = uint8_t(inner & 0xFF);
    stored[3] = uint8_t(inner >> 8);
    std::copy(code.begin(), code.end(), stored.begin() + 4);
    return stored;
  };
  struct Case {
    uint16_t inner;
    uint32_t produced;
    int status;
  };
  const Case cases[] = {
      {0x105, 2914, 0}, {0x105, 2248, 0}, {0x105, 2894, 0}, {0x105, 2000, -1},
      {0x107, 3412, 0}, {0x107, 2914, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.inner << std::dec << " " << c.produced);
    Buf out(kv::defaultCodedSize(c.inner) + 2, 0xEE);
    EXPECT_EQ(kv::expandDefaultCoded(coded(c.inner, c.produced), out), c.status);
    EXPECT_EQ(out[0], c.inner & 0xFF);
    EXPECT_EQ(out[1], c.inner >> 8);
  }
  // A code that would pass the expected size fails, the inner type still set.
  Buf out(2914 + 2, 0);
  EXPECT_NE(kv::expandDefaultCoded(coded(0x105, 3000), out), 0);
  EXPECT_EQ(out[0], 0x05);
  // A coded length past the stored bytes fails.
  const Buf whole = coded(0x105, 2914);
  const Buf cut(whole.begin(), whole.end() - 3);
  EXPECT_NE(kv::expandDefaultCoded(cut, out), 0);
}

}  // namespace
