// The index writer, read back node by node from the finished file with a
// reader of the node layout written here, independent of the engine.
#include "tools/writer/index_writer.h"

#include <gtest/gtest.h>

#include "tools/writer/damage.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t g16(const Bytes& f, size_t at) { return uint16_t(f[at] | (f[at + 1] << 8)); }
uint32_t g32(const Bytes& f, size_t at) { return uint32_t(g16(f, at)) | (uint32_t(g16(f, at + 2)) << 16); }

// Both node kinds begin with a 16-bit mark and the number of bytes used. A leaf goes on with its
// previous and next leaf at 4 and 8 and keys from 12. An inner node has its first child at 4, then
// entries from 8, each a shortened key followed by a child page.
struct TreeReader {
  // A reference, so the file must outlive the reader.
  const Bytes& f;
  uint32_t P;
  uint32_t key_length, inner_key_length;

  // Pages are numbered from 1, so page 1 starts at offset 0.
  size_t at(uint32_t page, size_t offset) const { return size_t(page - 1) * P + offset; }
  bool inner(uint32_t page) const { return g16(f, at(page, 0)) == 0x7F30; }
  uint16_t used(uint32_t page) const { return g16(f, at(page, 2)); }
  // The used count includes the 8-byte head. With 2-byte keys an entry takes 6 bytes, so 20 used
  // bytes mean (20 - 8) / 6 = 2 entries and three children.
  uint32_t entries(uint32_t page) const { return (used(page) - 8) / (inner_key_length + 4); }
  uint32_t child(uint32_t page, uint32_t i) const {
    // Child 0 stands in the head without a key. The others follow their key: with 2-byte keys,
    // child 1 is at 8 + 2 = 10 and child 2 at 16.
    return i == 0 ? g32(f, at(page, 4)) : g32(f, at(page, 8 + (i - 1) * (inner_key_length + 4) + inner_key_length));
  }
  // Entries count from 1, to match the child they belong to; 0 has no key and would make i - 1
  // wrap.
  Bytes innerKey(uint32_t page, uint32_t i) const {
    auto begin = f.begin() + at(page, 8 + (i - 1) * (inner_key_length + 4));
    return Bytes(begin, begin + inner_key_length);
  }
  // Follows child 0 down to the leftmost leaf, which must hold at least one key.
  Bytes firstKeyUnder(uint32_t page) const {
    while (inner(page)) page = child(page, 0);
    return Bytes(f.begin() + at(page, 12), f.begin() + at(page, 12) + key_length);
  }
  // Depth of every leaf under `page` (inner levels above it); -1 when they differ.
  int depth(uint32_t page) const {
    if (!inner(page)) return 0;
    int d = depth(child(page, 0));
    for (uint32_t i = 1; i <= entries(page); ++i) {
      if (depth(child(page, i)) != d) return -1;
    }
    // If all children report -1 they agree with each other, so the fault has to be passed up here;
    // adding 1 would turn it into a valid depth of 0.
    return d < 0 ? -1 : d + 1;
  }
};

std::vector<Bytes> payKeys(uint32_t n) {
  std::vector<Bytes> keys;
  // The first bytes are 1, 3, 5 and so on, which keeps the keys in rising order. This holds up to
  // 128 keys, where the byte reaches 255.
  for (uint32_t i = 0; i < n; ++i) keys.push_back(kvw::payDetailsKey(uint8_t(2 * i + 1), kvw::recordId(9, i + 1)));
  return keys;
}

struct Shape {
  // In the last two numbers 0 leaves the limit to the page size.
  uint32_t keys, leaf_keys, inner_entries;
  // Levels count inner nodes only, so a tree that is a single leaf has 0.
  uint32_t levels, leaves;
};

TEST(IndexWriter, TreesReadBack) {
  // Seven keys, two to a leaf, need 4 leaves. One entry means two children, so 2 nodes and then 1
  // lie above them: 2 levels. Forty keys give 20 leaves and, with three children each, 7, 3 and 1
  // nodes: 3 levels.
  for (const Shape& s : {Shape{0, 0, 0, 0, 1}, Shape{5, 0, 0, 0, 1}, Shape{100, 0, 0, 1, 2}, Shape{7, 2, 1, 2, 4},
                         Shape{40, 2, 2, 3, 20}}) {
    SCOPED_TRACE(s.keys);
    kvw::DataFileBuilder builder(512);
    kvw::IndexShape shape = kvw::payDetailsShape();
    shape.max_leaf_keys = s.leaf_keys;
    shape.max_inner_entries = s.inner_entries;
    auto keys = payKeys(s.keys);
    kvw::BuiltIndex built = kvw::buildIndex(builder, shape, keys);
    Bytes f = builder.finish();
    TreeReader r{f, 512, 6, 2};

    EXPECT_EQ(built.levels, s.levels);
    ASSERT_EQ(built.leaves.size(), s.leaves);

    // The header record: special id, root, first and last leaf, 0.
    size_t h = kvw::recordDataOffset(f, 512, built.header_record);
    EXPECT_EQ(g32(f, h), 0xFF010003u);
    EXPECT_EQ(g32(f, h + 4), built.root);
    EXPECT_EQ(g32(f, h + 8), built.leaves.front());
    EXPECT_EQ(g32(f, h + 12), built.leaves.back());
    EXPECT_EQ(g32(f, h + 16), 0u);

    // Leaves: chained both ways, holding every key in order.
    Bytes all;
    for (size_t i = 0; i < built.leaves.size(); ++i) {
      uint32_t leaf = built.leaves[i];
      EXPECT_EQ(g16(f, r.at(leaf, 0)), 0x7F20);
      EXPECT_EQ(g32(f, r.at(leaf, 4)), i == 0 ? 0 : built.leaves[i - 1]);
      EXPECT_EQ(g32(f, r.at(leaf, 8)), i + 1 == built.leaves.size() ? 0 : built.leaves[i + 1]);
      uint32_t count = (r.used(leaf) - 12) / 6;
      // A remainder would mean that the used count ends in the middle of a key.
      EXPECT_EQ((r.used(leaf) - 12) % 6, 0);
      if (s.leaf_keys != 0) {
        EXPECT_LE(count, s.leaf_keys);
      }
      if (s.keys != 0) {
        EXPECT_GE(count, 1u);
      }
      all.insert(all.end(), f.begin() + r.at(leaf, 12), f.begin() + r.at(leaf, 12 + 6 * count));
    }
    Bytes expected;
    for (const auto& k : keys) expected.insert(expected.end(), k.begin(), k.end());
    // Comparing the joined leaves with the input catches lost, doubled and misplaced keys at once.
    EXPECT_EQ(all, expected);

    // Inner nodes: every entry's key is the first key of its child's
    // subtree, and every leaf lies at the same depth.
    EXPECT_EQ(r.depth(built.root), int(s.levels));
    ASSERT_EQ(built.inner.size(), s.levels);
    for (const auto& level : built.inner) {
      for (uint32_t page : level) {
        ASSERT_TRUE(r.inner(page));
        EXPECT_EQ((r.used(page) - 8) % 6, 0);
        if (s.inner_entries != 0) {
          EXPECT_LE(r.entries(page), s.inner_entries);
        }
        for (uint32_t e = 1; e <= r.entries(page); ++e) {
          Bytes first = r.firstKeyUnder(r.child(page, e));
          // Inner nodes keep only the first 2 of the 6 key bytes.
          EXPECT_EQ(r.innerKey(page, e), Bytes(first.begin(), first.begin() + 2));
        }
      }
    }
    if (s.levels > 0) {
      // The levels are listed from the bottom up, so the last one holds the root alone.
      EXPECT_EQ(built.inner.back(), std::vector<uint32_t>{built.root});
    } else {
      EXPECT_EQ(built.root, built.leaves.front());
    }
  }
}

TEST(IndexWriter, EmptyIndexIsOneEmptyLeaf) {
  kvw::DataFileBuilder builder(512);
  kvw::BuiltIndex built = kvw::buildIndex(builder, kvw::employeeCodeShape(), {});
  Bytes f = builder.finish();
  TreeReader r{f, 512, 42, 6};
  EXPECT_EQ(built.root, built.first_leaf);
  EXPECT_EQ(built.first_leaf, built.last_leaf);
  // The 12 bytes are the leaf head, with no key behind it.
  EXPECT_EQ(r.used(built.root), 12);
  EXPECT_EQ(g32(f, r.at(built.root, 4)), 0u);
  EXPECT_EQ(g32(f, r.at(built.root, 8)), 0u);
}

TEST(IndexWriter, PayrollKeyLayouts) {
  Bytes code = kvw::employeeCodeKey("AB", 0x01020304, 0x05000007);
  ASSERT_EQ(code.size(), 42u);
  EXPECT_EQ(std::string(code.begin(), code.begin() + 6), "AB    ");
  EXPECT_EQ(g32(code, 6), 0x01020304u);
  EXPECT_EQ(g32(code, 13), 0x05000007u);

  Bytes id = kvw::employeeIdKey(1234, 5, 3, 12, 1, "SMITHJ", 0x02000010);
  ASSERT_EQ(id.size(), 23u);
  EXPECT_EQ(g32(id, 0), 1234u);
  EXPECT_EQ(g16(id, 4), 5);
  // Three values share one 16-bit number: 12 in the low bits, 3 from bit 6 and the top bit, so
  // 0x000C + 0x00C0 + 0x8000 = 0x80CC.
  EXPECT_EQ(g16(id, 6), 12 | (3 << 6) | 0x8000);
  EXPECT_EQ(std::string(id.begin() + 13, id.begin() + 19), "SMITHJ");
  EXPECT_EQ(g32(id, 19), 0x02000010u);

  Bytes details = kvw::payDetailsKey(0xAB, 1);
  ASSERT_EQ(details.size(), 6u);
  EXPECT_EQ(details[0], 0xAB);

  EXPECT_EQ(kvw::employeeCodeShape().key_length, 42u);
  EXPECT_EQ(kvw::employeeIdShape().index_number, 2u);
  EXPECT_EQ(kvw::payDetailsShape().inner_key_length, 2u);
}

}  // namespace
