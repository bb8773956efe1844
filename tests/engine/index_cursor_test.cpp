// Cursors over indexes made by the index writer: walking, seeking and
// reading keys in trees of one to four levels.
#include <gtest/gtest.h>

#include "engine/index.h"
#include "tests/common/index_damage.h"
#include "tests/engine/engine_fixture.h"
#include "tools/writer/index_writer.h"

namespace kvtest {
namespace {

// "employee ID" keys for employee numbers 10, 20, ..., 10 n (sequence 1).
std::vector<std::vector<uint8_t>> archiveKeys(uint32_t n) {
  // Numbers ten apart leave gaps on purpose: 5 lies before the first key, 15 between two keys and
  // 10 n + 1 past the last, so every kind of missed seek has a number to use.
  std::vector<std::vector<uint8_t>> keys;
  for (uint32_t i = 1; i <= n; ++i) keys.push_back(kvw::employeeIdKey(10 * i, 1, 0, 1, 0, "CODE", kvw::recordId(2, 1)));
  return keys;
}

// With the default sequence 0 the key orders just before the stored key of the same number, which
// has sequence 1; pass 1 to hit it exactly. The fields after the sequence can stay zero or empty
// because the key order does not read them.
std::vector<uint8_t> searchKey(uint32_t employee_number, uint16_t sequence = 0) {
  return kvw::employeeIdKey(employee_number, sequence, 0, 0, 0, "", 0);
}

// The number is stored low byte first, so 0A 00 00 00 gives 10. Each byte is widened before its
// shift, since a top byte of 0x80 or more would otherwise reach the sign bit of an int.
uint32_t employeeOf(const std::vector<uint8_t>& key) {
  return uint32_t(key[0]) | uint32_t(key[1]) << 8 | uint32_t(key[2]) << 16 | uint32_t(key[3]) << 24;
}

// `levels` counts the inner levels above the leaves, so a lone leaf is 0. An inner node has one
// child more than its entries: 30 keys at 2 per leaf make 15 leaves, and nodes of 3 children
// reduce them to 5, 2 and 1, which is 3 levels.
struct TreeCase {
  uint32_t keys, leaf_keys, inner_entries, levels;
};

void PrintTo(const TreeCase& c, std::ostream* os) {
  *os << c.keys << " keys, " << c.levels << " levels";
}

// The TEST_F cases below share this fixture but run without a parameter, so neither they nor the
// helpers may call GetParam.
class IndexCursorTest : public EngineTest, public ::testing::WithParamInterface<TreeCase> {
 protected:
  // A file holding the "employee ID" index of `keys`.
  kv::DataFilePtr openIndexFile(const std::vector<std::vector<uint8_t>>& keys, uint32_t leaf_keys,
                                uint32_t inner_entries, kvw::BuiltIndex* built = nullptr) {
    kvw::DataFileBuilder builder(512);
    kvw::IndexShape shape = kvw::employeeIdShape();
    shape.max_leaf_keys = leaf_keys;
    shape.max_inner_entries = inner_entries;
    kvw::BuiltIndex index = kvw::buildIndex(builder, shape, keys);
    if (built != nullptr) *built = index;
    return openBytes(builder.finish());
  }

  kv::IndexCursorPtr open(kv::DataFile& file) {
    kv::IndexCursorPtr cursor;
    // An ASSERT cannot be used in a function that returns a value, so a failure is only recorded
    // here and the caller must test the cursor before using it.
    EXPECT_EQ(kv::openIndex(file, kv::EMPLOYEE_ID_INDEX, cursor), 0);
    return cursor;
  }

  // Call this only while the cursor stands on a key; elsewhere readKey answers 1 and the
  // expectation fails.
  static std::vector<uint8_t> current(kv::IndexCursor& cursor) {
    std::vector<uint8_t> key(23);
    EXPECT_EQ(kv::readKey(cursor, key.data(), 23), 0);
    return key;
  }
};

TEST_P(IndexCursorTest, WalksSeeksAndSteps) {
  const TreeCase& c = GetParam();
  auto keys = archiveKeys(c.keys);
  kvw::BuiltIndex built;
  auto file = openIndexFile(keys, c.leaf_keys, c.inner_entries, &built);
  // Without this a change in how the writer fills nodes could leave the case testing a shallower
  // tree than it names.
  ASSERT_EQ(built.levels, c.levels);
  auto cursor = open(*file);
  ASSERT_TRUE(cursor);

  // The whole index in order, across every leaf; the end keeps the last key.
  ASSERT_EQ(kv::firstKey(*cursor), 0);
  // firstKey already stands on a key, so that key is taken before the loop, which reads only after
  // a successful step.
  std::vector<std::vector<uint8_t>> walked{current(*cursor)};
  int status;
  while ((status = kv::nextKey(*cursor)) == 0) walked.push_back(current(*cursor));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(walked, keys);
  EXPECT_EQ(current(*cursor), keys.back());

  for (uint32_t i = 0; i < c.keys; ++i) {
    uint32_t number = 10 * (i + 1);
    // Every stored key is found exactly.
    ASSERT_EQ(kv::seekKey(*cursor, searchKey(number, 1).data()), 0) << number;
    EXPECT_EQ(current(*cursor), keys[i]);
    // A key between two stored keys (or before the first) is not found,
    // has no key to read, and the next key is the greater neighbour.
    ASSERT_EQ(kv::seekKey(*cursor, searchKey(number - 5).data()), 1) << number;
    uint8_t buffer[23];
    EXPECT_EQ(kv::readKey(*cursor, buffer, sizeof buffer), 1);
    ASSERT_EQ(kv::nextKey(*cursor), 0);
    EXPECT_EQ(current(*cursor), keys[i]);
    // The step from the last key answers 1 and leaves the cursor there, hence the clamp below:
    // with 7 keys and i = 6, min(7, 6) expects the last key again.
    ASSERT_EQ(kv::nextKey(*cursor), i + 1 < c.keys ? 0 : 1);
    EXPECT_EQ(current(*cursor), keys[std::min(i + 1, c.keys - 1)]);
  }

  // After the last key there is nothing.
  ASSERT_EQ(kv::seekKey(*cursor, searchKey(10 * c.keys + 1).data()), 1);
  EXPECT_EQ(kv::nextKey(*cursor), 1);
  EXPECT_EQ(kv::checkIndex(*cursor), 0);
  EXPECT_TRUE(errors().empty());
}

// Test names may hold only letters, digits and underscores and must differ, so the generator
// builds names like keys7_levels0 instead of using the text of PrintTo.
INSTANTIATE_TEST_SUITE_P(Depths, IndexCursorTest,
                         ::testing::Values(TreeCase{7, 0, 0, 0},     // one leaf
                                           TreeCase{9, 3, 0, 1},     // two levels
                                           TreeCase{30, 2, 2, 3},    // four levels
                                           TreeCase{12, 2, 1, 3},    // binary inner nodes
                                           TreeCase{1, 0, 0, 0}),    // a single key
                         [](const auto& info) { return "keys" + std::to_string(info.param.keys) + "_levels" +
                                                       std::to_string(info.param.levels); });

TEST_F(IndexCursorTest, EmptyIndexHasNoKeys) {
  auto file = openIndexFile({}, 0, 0);
  auto cursor = open(*file);
  ASSERT_TRUE(cursor);
  uint8_t buffer[23];
  // Having no key is answered with 1, as at the end of a walk, and not with the failure status -1.
  EXPECT_EQ(kv::nextKey(*cursor), 1);  // not positioned
  EXPECT_EQ(kv::readKey(*cursor, buffer, sizeof buffer), 1);
  EXPECT_EQ(kv::firstKey(*cursor), 1);
  EXPECT_EQ(kv::readKey(*cursor, buffer, sizeof buffer), 1);
  EXPECT_EQ(kv::seekKey(*cursor, searchKey(5).data()), 1);
  EXPECT_EQ(kv::nextKey(*cursor), 1);
  EXPECT_EQ(kv::checkIndex(*cursor), 1);
}

TEST_F(IndexCursorTest, ReadKeyCopiesAtMostTheBuffer) {
  auto keys = archiveKeys(3);
  auto file = openIndexFile(keys, 0, 0);
  auto cursor = open(*file);
  ASSERT_EQ(kv::firstKey(*cursor), 0);
  // The filler 0xEE shows which bytes readKey left alone: byte 4 after a read of 4, and byte 23
  // after a read of 30, as the key ends at 23.
  std::vector<uint8_t> buffer(30, 0xEE);
  ASSERT_EQ(kv::readKey(*cursor, buffer.data(), 4), 0);
  EXPECT_EQ(employeeOf(buffer), 10u);
  EXPECT_EQ(buffer[4], 0xEE);
  ASSERT_EQ(kv::readKey(*cursor, buffer.data(), 30), 0);
  EXPECT_TRUE(std::equal(keys[0].begin(), keys[0].end(), buffer.begin()));
  EXPECT_EQ(buffer[23], 0xEE);
}

TEST_F(IndexCursorTest, IndexWithoutHeaderDoesNotOpen) {
  auto file = openBytes(plainFile(2));
  kv::IndexCursorPtr cursor;
  EXPECT_EQ(kv::openIndex(*file, kv::EMPLOYEE_CODE_INDEX, cursor), -1);
  EXPECT_FALSE(cursor);
  kv::closeIndex(cursor);  // closing no cursor is allowed
}

TEST_F(IndexCursorTest, EachIndexOfAFileIsFoundByItsNumber) {
  kvw::DataFileBuilder builder(512);
  kvw::buildIndex(builder, kvw::employeeCodeShape(), {kvw::employeeCodeKey("ALPHA", 1, kvw::recordId(2, 1))});
  kvw::buildIndex(builder, kvw::payDetailsShape(), {kvw::payDetailsKey(3, 0), kvw::payDetailsKey(9, 0)});
  auto file = openBytes(builder.finish());
  kv::IndexCursorPtr codes, details, archive;
  ASSERT_EQ(kv::openIndex(*file, kv::EMPLOYEE_CODE_INDEX, codes), 0);
  ASSERT_EQ(kv::openIndex(*file, kv::PAY_DETAILS_INDEX, details), 0);
  // Index 2 was never built into this file, so opening it must fail even though indexes 1 and 3
  // are there.
  EXPECT_EQ(kv::openIndex(*file, kv::EMPLOYEE_ID_INDEX, archive), -1);
  ASSERT_EQ(kv::firstKey(*codes), 0);
  uint8_t key[42];
  ASSERT_EQ(kv::readKey(*codes, key, sizeof key), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(key), 6), "ALPHA ");
  ASSERT_EQ(kv::firstKey(*details), 0);
  ASSERT_EQ(kv::nextKey(*details), 0);
  ASSERT_EQ(kv::readKey(*details, key, 6), 0);
  EXPECT_EQ(key[0], 9);
  // Interleaved use of two cursors on one file.
  EXPECT_EQ(kv::nextKey(*codes), 1);
  // Both cursors stood on their last key, and moving one must not have changed the place of the
  // other.
  EXPECT_EQ(kv::nextKey(*details), 1);
}

}  // namespace
}  // namespace kvtest
