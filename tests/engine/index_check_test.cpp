// The structural check of an index, and the bounds that keep every check
// and cursor walk finite on damaged trees.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/index.h"
#include "tests/common/index_damage.h"
#include "tests/engine/engine_fixture.h"
#include "tools/writer/index_writer.h"

namespace kvtest {
namespace {

constexpr uint32_t PAGE = 512;
constexpr uint32_t KEY = 23;          // "employee ID" keys
constexpr uint32_t INNER_ENTRY = 10;  // inner key 6 + child 4

std::vector<std::vector<uint8_t>> archiveKeys(uint32_t n) {
  std::vector<std::vector<uint8_t>> keys;
  for (uint32_t i = 1; i <= n; ++i) keys.push_back(kvw::employeeIdKey(10 * i, 1, 0, 1, 0, "CODE", 0));
  return keys;
}

std::vector<uint8_t> searchKey(uint32_t employee_number) {
  return kvw::employeeIdKey(employee_number, 0, 0, 0, 0, "", 0);
}

struct Fault {
  int number;
  uint32_t page;
  uint32_t offset;
};

class IndexCheckTest : public EngineTest {
 protected:
  // Builds the "employee ID" index of `n` keys into `bytes`.
  kvw::BuiltIndex build(uint32_t n, uint32_t leaf_keys, uint32_t inner_entries, uint32_t page_size = PAGE) {
    kvw::DataFileBuilder builder(page_size);
    kvw::IndexShape shape = kvw::employeeIdShape();
    shape.max_leaf_keys = leaf_keys;
    shape.max_inner_entries = inner_entries;
    kvw::BuiltIndex index = kvw::buildIndex(builder, shape, archiveKeys(n));
    bytes = builder.finish();
    return index;
  }

  // Opens `bytes` and the index; runs the check, recording its faults.
  int check() {
    // The file of the last check is closed before it is written again (a
    // file held open cannot be replaced on every system).
    cursor.reset();
    file.reset();
    file = openBytes(bytes);
    if (!file) return -99;
    if (kv::openIndex(*file, kv::EMPLOYEE_ID_INDEX, cursor) != 0) return -98;
    faults.clear();
    return kv::checkIndex(*cursor, &IndexCheckTest::observe, this);
  }

  std::set<int> faultNumbers() const {
    std::set<int> numbers;
    for (const auto& f : faults) numbers.insert(f.number);
    return numbers;
  }

  static void observe(int fault, uint32_t page, uint32_t offset, void* context) {
    static_cast<IndexCheckTest*>(context)->faults.push_back({fault, page, offset});
  }

  // Walks the index with the cursor, at most `limit` steps: the status that
  // ended the walk and the number of keys read.
  std::pair<int, int> walk(int limit = 100000) {
    int count = 0;
    int status = kv::firstKey(*cursor);
    while (status == 0 && count < limit) {
      ++count;
      status = kv::nextKey(*cursor);
    }
    return {status, count};
  }

  std::vector<uint8_t> bytes;
  kv::DataFilePtr file;
  kv::IndexCursorPtr cursor;
  std::vector<Fault> faults;
};

TEST_F(IndexCheckTest, SoundIndexesPass) {
  for (auto [n, leaf, inner] : {std::tuple{1u, 0u, 0u}, {40u, 3u, 2u}, {200u, 0u, 0u}}) {
    build(n, leaf, inner);
    EXPECT_EQ(check(), 0) << n;
    EXPECT_TRUE(faults.empty());
  }
}

TEST_F(IndexCheckTest, EmptyIndexAnswersOne) {
  build(0, 0, 0);
  EXPECT_EQ(check(), 1);
  EXPECT_TRUE(faults.empty());
  // An empty root leaf may also have a used length of 13.
  kvw::BuiltIndex index = build(0, 0, 0);
  setNode16(bytes, PAGE, index.root, NODE_USED, 13);
  EXPECT_EQ(check(), 1);
}

TEST_F(IndexCheckTest, InnerNodeWithoutEntriesPasses) {
  kvw::DataFileBuilder builder(PAGE);
  uint32_t leaf = builder.addRawPage(leafNode(0, 0, archiveKeys(3)));
  uint32_t root = builder.addRawPage(innerNode(leaf, {}));
  addIndexHeader(builder, 2, root, leaf, leaf);
  bytes = builder.finish();
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(walk(), std::make_pair(1, 3));
  EXPECT_EQ(kv::seekKey(*cursor, searchKey(30).data()), 1);  // sequence 0 before sequence 1
  EXPECT_EQ(kv::nextKey(*cursor), 0);
}

// Each fault of the check, made in a two-level tree of three leaves (keys
// 10 to 30, 40 to 60, 70 to 90) under one root with two entries, or in a
// three-level tree.
struct FaultCase {
  const char* name;
  int fault;
  void (*damage)(std::vector<uint8_t>& bytes, const kvw::BuiltIndex& index);
  bool three_levels = false;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

void leafEntryCopy(std::vector<uint8_t>& bytes, uint32_t from_page, size_t from, uint32_t to_page, size_t to) {
  setNodeBytes(bytes, PAGE, to_page, to, nodeBytes(bytes, PAGE, from_page, from, KEY));
}

const FaultCase FAULT_CASES[] = {
    {"ChainReachesInnerNode", 1,
     [](auto& b, const auto& x) { setNode32(b, PAGE, x.leaves[0], NODE_NEXT, x.root); }},
    {"LeafAboveTheLeafLevel", 2,
     [](auto& b, const auto& x) { setNode32(b, PAGE, x.root, INNER_ENTRIES + 6, x.leaves[4]); }, true},
    {"InnerNodeAtTheLeafLevel", 3,
     [](auto& b, const auto& x) { setNode32(b, PAGE, x.inner[0][0], INNER_ENTRIES + 6, x.inner[0][1]); }, true},
    {"EmptyLeafBelowTheRoot", 4, [](auto& b, const auto& x) { setNode16(b, PAGE, x.leaves[1], NODE_USED, 12); }},
    {"LeafLongerThanItsPage", 4, [](auto& b, const auto& x) { setNode16(b, PAGE, x.leaves[1], NODE_USED, 600); }},
    {"LeafWithPartOfAKey", 4,
     [](auto& b, const auto& x) { setNode16(b, PAGE, x.leaves[1], NODE_USED, 12 + 2 * KEY + 5); }},
    {"InnerNodeTooShort", 5, [](auto& b, const auto& x) { setNode16(b, PAGE, x.root, NODE_USED, 6); }},
    {"InnerNodeLongerThanItsPage", 5, [](auto& b, const auto& x) { setNode16(b, PAGE, x.root, NODE_USED, 511); }},
    {"InnerNodeWithPartOfAnEntry", 5,
     [](auto& b, const auto& x) { setNode16(b, PAGE, x.root, NODE_USED, 8 + INNER_ENTRY + 3); }},
    {"PreviousLinkWrong", 6, [](auto& b, const auto& x) { setNode32(b, PAGE, x.leaves[2], NODE_PREVIOUS, x.leaves[0]); }},
    {"FirstLeafWithPreviousLink", 6,
     [](auto& b, const auto& x) { setNode32(b, PAGE, x.leaves[0], NODE_PREVIOUS, x.leaves[2]); }},
    {"LeafRepeatsLastKeyOfTheLeafBefore", 7,
     [](auto& b, const auto& x) { leafEntryCopy(b, x.leaves[0], 12 + 2 * KEY, x.leaves[1], 12); }},
    {"EqualKeysInALeaf", 9, [](auto& b, const auto& x) { leafEntryCopy(b, x.leaves[1], 12, x.leaves[1], 12 + KEY); }},
    {"EqualKeysInAnInnerNode", 9,
     [](auto& b, const auto& x) {
       setNodeBytes(b, PAGE, x.root, INNER_ENTRIES + INNER_ENTRY, nodeBytes(b, PAGE, x.root, INNER_ENTRIES, 6));
     }},
    {"DescendingKeysInALeaf", 10,
     [](auto& b, const auto& x) {
       auto first = nodeBytes(b, PAGE, x.leaves[1], 12, KEY);
       leafEntryCopy(b, x.leaves[1], 12 + KEY, x.leaves[1], 12);
       setNodeBytes(b, PAGE, x.leaves[1], 12 + KEY, first);
     }},
    {"DescendingKeysInAnInnerNode", 10,
     [](auto& b, const auto& x) {
       auto first = nodeBytes(b, PAGE, x.root, INNER_ENTRIES, 6);
       auto second = nodeBytes(b, PAGE, x.root, INNER_ENTRIES + INNER_ENTRY, 6);
       setNodeBytes(b, PAGE, x.root, INNER_ENTRIES, second);
       setNodeBytes(b, PAGE, x.root, INNER_ENTRIES + INNER_ENTRY, first);
     }},
};

class IndexFaultTest : public IndexCheckTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(IndexFaultTest, FaultIsFound) {
  const FaultCase& c = GetParam();
  // Three levels: 18 keys in nine leaves under three inner nodes.
  kvw::BuiltIndex index = c.three_levels ? build(18, 2, 2) : build(9, 3, 0);
  ASSERT_EQ(index.levels, c.three_levels ? 2u : 1u);
  ASSERT_EQ(index.leaves.size(), c.three_levels ? 9u : 3u);
  c.damage(bytes, index);
  EXPECT_EQ(check(), -1);
  EXPECT_EQ(faultNumbers(), std::set<int>{c.fault});
  // Cursors on the damaged index end too, whatever they find.
  int status = walk().first;
  EXPECT_TRUE(status == 1 || status == -1);
}

INSTANTIATE_TEST_SUITE_P(Faults, IndexFaultTest, ::testing::ValuesIn(FAULT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IndexCheckTest, NodeFaultsLetTheCheckGoOn) {
  // Faults 4 and 9 end the check of their node only: both are reported.
  kvw::BuiltIndex index = build(9, 3, 0);
  setNode16(bytes, PAGE, index.leaves[0], NODE_USED, 12 + KEY + 1);
  leafEntryCopy(bytes, index.leaves[2], 12, index.leaves[2], 12 + KEY);
  EXPECT_EQ(check(), -1);
  EXPECT_EQ(faultNumbers(), (std::set<int>{4, 9}));
}

// Cursors refuse nodes whose entries cannot be read whole.
TEST_F(IndexCheckTest, CursorsRefuseUnreadableNodes) {
  struct Case {
    bool inner;
    uint16_t used;
  };
  for (auto c : {Case{false, 600}, Case{false, 12 + KEY + 7}, Case{false, 10}, Case{true, 600},
                 Case{true, 8 + INNER_ENTRY + 1}, Case{true, 4}}) {
    kvw::BuiltIndex index = build(9, 3, 0);
    setNode16(bytes, PAGE, c.inner ? index.root : index.leaves[0], NODE_USED, c.used);
    ASSERT_EQ(check(), -1);
    EXPECT_EQ(kv::seekKey(*cursor, searchKey(10).data()), -1) << c.inner << " " << c.used;
    if (!c.inner) {
      EXPECT_EQ(kv::firstKey(*cursor), -1) << c.used;
    }
  }
}

// ---------------------------------------------------------------------------
// Bounded work on trees that loop or fan in.

TEST_F(IndexCheckTest, LeafChainLoopEnds) {
  kvw::BuiltIndex index = build(9, 3, 0);
  setNode32(bytes, PAGE, index.leaves[2], NODE_NEXT, index.leaves[0]);
  EXPECT_EQ(check(), -1);
  EXPECT_EQ(faultNumbers(), std::set<int>{6});
  EXPECT_EQ(walk(), std::make_pair(-1, 9));
  // A leaf that names itself as the next leaf.
  index = build(9, 3, 0);
  setNode32(bytes, PAGE, index.leaves[1], NODE_NEXT, index.leaves[1]);
  EXPECT_EQ(check(), -1);
  EXPECT_EQ(walk(), std::make_pair(-1, 6));
}

TEST_F(IndexCheckTest, NodeNamingItsOwnAncestorEnds) {
  // The root's second entry leads back to the root.
  kvw::BuiltIndex index = build(9, 3, 0);
  setNode32(bytes, PAGE, index.root, INNER_ENTRIES + 6, index.root);
  EXPECT_EQ(check(), -1);
  EXPECT_EQ(faultNumbers(), std::set<int>{2});
  EXPECT_EQ(kv::seekKey(*cursor, searchKey(50).data()), -1);
  EXPECT_EQ(kv::seekKey(*cursor, searchKey(10).data()), 1);  // the left part is still searched
  // The root's leftmost child is the root.
  index = build(9, 3, 0);
  setNode32(bytes, PAGE, index.root, NODE_LEFTMOST, index.root);
  EXPECT_EQ(check(), -1);
  EXPECT_EQ(kv::seekKey(*cursor, searchKey(10).data()), -1);
}

TEST_F(IndexCheckTest, SharedChildrenAreVisitedOnce) {
  // Ten inner levels, each node's 50 entries all naming the one node below:
  // a walk that followed every entry would meet 50^10 nodes.
  kvw::DataFileBuilder builder(PAGE);
  auto keys = archiveKeys(1);
  uint32_t child = builder.addRawPage(leafNode(0, 0, keys));
  uint32_t leaf = child;
  for (int level = 0; level < 10; ++level) {
    std::vector<InnerEntry> entries;
    for (uint32_t e = 0; e < 50; ++e) entries.push_back({searchKey(100 + e), child});
    for (auto& entry : entries) entry.inner_key.resize(6);
    child = builder.addRawPage(innerNode(child, entries));
  }
  addIndexHeader(builder, 2, child, leaf, leaf);
  bytes = builder.finish();
  EXPECT_EQ(check(), -1);
  EXPECT_EQ(faultNumbers(), std::set<int>{2});
  EXPECT_EQ(walk(), std::make_pair(1, 1));
}

TEST_F(IndexCheckTest, TenInnerLevelsAtMost) {
  // One key per leaf and two children per inner node: 1024 keys make ten
  // inner levels, 1025 make eleven.
  kvw::BuiltIndex index = build(1024, 1, 1, 128);
  ASSERT_EQ(index.levels, 10u);
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(kv::seekKey(*cursor, searchKey(10240).data()), 1);
  EXPECT_EQ(kv::nextKey(*cursor), 0);

  index = build(1025, 1, 1, 128);
  ASSERT_EQ(index.levels, 11u);
  EXPECT_EQ(check(), -1);
  EXPECT_EQ(kv::seekKey(*cursor, searchKey(10240).data()), -1);
}

TEST_F(IndexCheckTest, UnreadablePagesFailTheCheck) {
  // A child past the end of the file, and a leaf chain that does.
  kvw::BuiltIndex index = build(9, 3, 0);
  setNode32(bytes, PAGE, index.root, INNER_ENTRIES + 6, 5000);
  EXPECT_EQ(check(), -1);
  EXPECT_EQ(kv::seekKey(*cursor, searchKey(50).data()), -1);
  index = build(9, 3, 0);
  setNode32(bytes, PAGE, index.leaves[1], NODE_NEXT, 5000);
  EXPECT_EQ(check(), -1);
  EXPECT_EQ(walk().first, -1);
  // A node page whose checksum is wrong: the engine reports it.
  index = build(9, 3, 0);
  kvw::breakChecksum(bytes, PAGE, index.leaves[1]);
  errors().clear();
  EXPECT_EQ(check(), -1);
  EXPECT_EQ(errorCodes(), std::vector<int>{kv::ENGINE_BAD_CHECKSUM});
}

TEST_F(IndexCheckTest, RandomNodeDamageNeverRunsAway) {
  // Bytes of node pages changed at random (checksums restamped): every
  // operation answers within its bounds and reads nothing outside a page.
  std::mt19937 random(20261217);
  for (int round = 0; round < 300; ++round) {
    kvw::BuiltIndex index = build(60, 3, 3);
    std::vector<uint32_t> nodes = index.leaves;
    for (const auto& level : index.inner) nodes.insert(nodes.end(), level.begin(), level.end());
    int changes = 1 + int(random() % 4);
    for (int i = 0; i < changes; ++i) {
      uint32_t page = nodes[random() % nodes.size()];
      size_t offset = random() % 40;  // headers and the first entries
      bytes[nodeByte(PAGE, page, offset)] = uint8_t(random());
      kvw::restampPage(bytes, PAGE, page);
    }
    int status = check();
    ASSERT_TRUE(status == 0 || status == -1) << round;
    auto [end, count] = walk(1000);
    ASSERT_TRUE(end == 1 || end == -1) << round;
    ASSERT_LT(count, 1000) << round;  // ended by itself, not by the limit
    for (uint32_t number : {5u, 150u, 305u, 601u}) {
      int found = kv::seekKey(*cursor, searchKey(number).data());
      ASSERT_TRUE(found >= -1 && found <= 1);
      if (found >= 0) {
        int next = kv::nextKey(*cursor);
        ASSERT_TRUE(next >= -1 && next <= 1);
      }
    }
  }
}

}  // namespace
}  // namespace kvtest
