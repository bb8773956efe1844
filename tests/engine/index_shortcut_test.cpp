// Cursors with their shortcuts (node copies, searches by halving, steps
// without a search from the root) answer exactly as cursors that read
// every node through the page cache and scan it from its first entry: the
// same statuses, keys and engine errors, on sound indexes and on indexes
// damaged at random.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "engine/index.h"
#include "tests/common/index_damage.h"
#include "tests/engine/engine_fixture.h"
#include "tools/writer/index_writer.h"

namespace kvtest {
namespace {

constexpr uint32_t PAGE = 512;

struct IndexKind {
  const char* name;
  const kv::IndexDescriptor* descriptor;
  kvw::IndexShape (*shape)();
  uint32_t inner_key_length;
};

const IndexKind KINDS[] = {
    {"employee ID", &kv::EMPLOYEE_ID_INDEX, kvw::employeeIdShape, 6},
    {"employee code", &kv::EMPLOYEE_CODE_INDEX, kvw::employeeCodeShape, 6},
    {"pay details", &kv::PAY_DETAILS_INDEX, kvw::payDetailsShape, 2},
};

// A key of the kind whose order is decided by `rank` (and `minor` for the
// "employee ID" sequence number); the other bytes vary with `salt`.
std::vector<uint8_t> makeKey(const IndexKind& kind, uint32_t rank, uint16_t minor, uint32_t salt) {
  if (kind.descriptor == &kv::EMPLOYEE_ID_INDEX)
    return kvw::employeeIdKey(rank, minor, salt & 3, salt % 60, salt & 1, "CODE", kvw::recordId(2, salt & 0x7F));
  if (kind.descriptor == &kv::EMPLOYEE_CODE_INDEX) {
    char code[7];
    std::snprintf(code, sizeof code, "%06u", rank % 1000000);
    return kvw::employeeCodeKey(code, salt, kvw::recordId(2, salt & 0x7F));
  }
  return kvw::payDetailsKey(uint8_t(rank), salt);
}

class IndexShortcutTest : public EngineTest {
 protected:
  // `shortcuts`: 0 none, 1 node copies and halving only, 2 all; for the
  // files opened from now on.
  void setShortcuts(int shortcuts) {
    engine().tuning.index_shortcuts = shortcuts >= 1;
    engine().tuning.index_leaf_steps = shortcuts >= 2;
  }

  // Everything a cursor answered, and the engine errors raised meanwhile.
  struct Trace {
    std::ostringstream text;
    void key(kv::IndexCursor& cursor, uint32_t length) {
      std::vector<uint8_t> buffer(length, 0xEE);
      int status = kv::readKey(cursor, buffer.data(), length);
      text << " read " << status;
      if (status == 0)
        for (uint8_t b : buffer) text << ' ' << int(b);
    }
    void errorsSince(size_t& seen) {
      for (; seen < errors().size(); ++seen)
        text << " error " << errors()[seen].code << '@' << errors()[seen].page;
      text << '\n';
    }
  };

  // Runs one script of cursor operations, chosen by `seed`, on `bytes`.
  // `shortcuts`: 0 none, 1 node copies and halving only, 2 all.
  std::string run(const IndexKind& kind, const std::vector<uint8_t>& bytes, uint32_t max_rank, uint32_t seed,
                  int shortcuts) {
    setShortcuts(shortcuts);
    errors().clear();
    auto file = openBytes(bytes);
    Trace trace;
    if (!file) return "no file";
    kv::IndexCursorPtr cursor;
    int status = kv::openIndex(*file, *kind.descriptor, cursor);
    trace.text << "open " << status << '\n';
    if (status != 0) return trace.text.str();
    size_t seen = 0;
    const uint32_t length = kind.descriptor->key_length;
    std::mt19937 random(seed);
    for (int op = 0; op < 40; ++op) {
      switch (random() % 5) {
        case 0:
          trace.text << "first " << kv::firstKey(*cursor);
          break;
        case 4: {
          // A walk to the end, every key read, as the cross checks walk:
          // the keys along a leaf taken at once where the cursor has them.
          // A walk never gives more keys than the file has room for.
          trace.text << "walk";
          size_t given = 0;
          for (int step = 0; step == 0 && given <= bytes.size() / length; ++given) {
            std::span<const uint8_t> along;
            if (kv::nextKeysInLeaf(*cursor, along) == 0) {
              given += along.size() / length;
              for (size_t at = 0; at < along.size(); at += length) {
                trace.text << " 0 read 0";  // as a step and a read of the key give it
                for (size_t k = 0; k < length; ++k) trace.text << ' ' << int(along[at + k]);
              }
            }
            step = kv::nextKey(*cursor);
            trace.text << ' ' << step;
            if (step == 0) trace.key(*cursor, length);
          }
          break;
        }
        case 1: {
          auto key = makeKey(kind, random() % (max_rank + 2), uint16_t(random() % 3), random());
          trace.text << "seek " << kv::seekKey(*cursor, key.data());
          break;
        }
        default: {
          // A walk of some steps, as the cross checks make.
          int steps = int(random() % 60);
          trace.text << "next";
          for (int i = 0; i < steps; ++i) {
            int step = kv::nextKey(*cursor);
            trace.text << ' ' << step;
            if (step != 0) break;
          }
        }
      }
      trace.key(*cursor, length);
      trace.errorsSince(seen);
    }
    return trace.text.str();
  }
};

uint32_t get16(const std::vector<uint8_t>& bytes, size_t at) { return uint32_t(bytes[at] | bytes[at + 1] << 8); }

// Damage of one kind at a random place of the index's nodes. Node bytes are
// restamped, except for the damage that breaks a page's checksum.
void damage(std::vector<uint8_t>& bytes, const kvw::BuiltIndex& built, const IndexKind& kind,
            std::mt19937& random) {
  std::vector<uint32_t> nodes(built.leaves);
  for (const auto& level : built.inner) nodes.insert(nodes.end(), level.begin(), level.end());
  if (nodes.empty()) return;
  const uint32_t page = nodes[random() % nodes.size()];
  const uint32_t page_count = uint32_t(bytes.size() / PAGE);
  const uint32_t used = get16(bytes, nodeByte(PAGE, page, NODE_USED));
  const bool inner = get16(bytes, nodeByte(PAGE, page, 0)) == 0x7F30;
  const uint32_t first = inner ? INNER_ENTRIES : LEAF_KEYS;
  const uint32_t step = inner ? kind.inner_key_length + 4 : kind.descriptor->key_length;
  const uint32_t entries = used > first ? (used - first) / step : 0;
  switch (random() % 8) {
    case 0:  // two entries change places: the node no longer ascends
      if (entries >= 2) {
        uint32_t a = random() % entries, b = random() % entries;
        auto ea = nodeBytes(bytes, PAGE, page, first + a * step, step);
        auto eb = nodeBytes(bytes, PAGE, page, first + b * step, step);
        setNodeBytes(bytes, PAGE, page, first + a * step, eb);
        setNodeBytes(bytes, PAGE, page, first + b * step, ea);
      }
      break;
    case 1:  // one ordering byte of an entry changes: order or guidance goes wrong
      if (entries >= 1) {
        uint32_t at = first + (random() % entries) * step + random() % kind.inner_key_length;
        setNodeBytes(bytes, PAGE, page, at, {uint8_t(random())});
      }
      break;
    case 2:  // a link or child names another page, or none, or one past the end
      if (inner && entries >= 1 && random() % 2) {
        setNode32(bytes, PAGE, page, first + (random() % entries) * step + kind.inner_key_length,
                  random() % (page_count + 3));
      } else {
        setNode32(bytes, PAGE, page, random() % 2 ? NODE_NEXT : NODE_PREVIOUS, random() % (page_count + 3));
      }
      break;
    case 3:  // the used length
      setNode16(bytes, PAGE, page, NODE_USED, uint16_t(random() % (PAGE + 8)));
      break;
    case 4:  // the marker: a leaf read as an inner node or the other way
      setNode16(bytes, PAGE, page, 0, inner ? 0x7F20 : 0x7F30);
      break;
    case 5:  // a bad checksum: every read of the page fails
      kvw::flipByte(bytes, nodeByte(PAGE, page, 20));
      break;
    case 6:  // a leaf's last keys order as the first keys of the next leaf
             // (their other bytes differ): the leaf still ascends, but its
             // last keys lie past the bound its parent sets, so a search
             // for them ends elsewhere
      for (size_t i = 0; i + 1 < built.leaves.size(); ++i) {
        const uint32_t leaf = built.leaves[(random() % built.leaves.size() + i) % (built.leaves.size() - 1)];
        const uint32_t next = built.leaves[std::find(built.leaves.begin(), built.leaves.end(), leaf) -
                                           built.leaves.begin() + 1];
        const uint32_t here = (get16(bytes, nodeByte(PAGE, leaf, NODE_USED)) - LEAF_KEYS) / step;
        const uint32_t there = (get16(bytes, nodeByte(PAGE, next, NODE_USED)) - LEAF_KEYS) / step;
        if (here < 3 || there < 2) continue;
        const uint32_t moved = 2 + random() % std::min(here - 2, there - 1);
        for (uint32_t k = 0; k < moved; ++k) {
          std::vector<uint8_t> key = nodeBytes(bytes, PAGE, next, LEAF_KEYS + k * step, step);
          if (!key.empty()) key.back() ^= 0x5A;  // past the bytes any order reads
          setNodeBytes(bytes, PAGE, leaf, LEAF_KEYS + (here - moved + k) * step, key);
        }
        break;
      }
      break;
    default:  // a node's neighbours in the chain skip or repeat a leaf
      if (built.leaves.size() >= 2) {
        uint32_t leaf = built.leaves[random() % built.leaves.size()];
        setNode32(bytes, PAGE, leaf, NODE_NEXT, built.leaves[random() % built.leaves.size()]);
      }
  }
}

TEST_F(IndexShortcutTest, SameAnswersAsReadingEveryNode) {
  std::mt19937 random(20261217);
  int compared = 0;
  for (int round = 0; round < 180; ++round) {
    const IndexKind& kind = KINDS[round % 3];
    // Keys of ascending rank, some ranks left out so that seeks fall between.
    const uint32_t max_rank = kind.descriptor == &kv::PAY_DETAILS_INDEX ? 250 : 400;
    const uint32_t wanted = random() % 120;
    std::vector<std::vector<uint8_t>> keys;
    for (uint32_t rank = 1; rank <= max_rank && keys.size() < wanted; ++rank) {
      if (random() % 3 == 0) continue;
      if (kind.descriptor == &kv::EMPLOYEE_ID_INDEX) {
        uint32_t sequences = 1 + random() % 3;
        for (uint16_t s = 0; s < sequences; ++s) keys.push_back(makeKey(kind, rank, s, random()));
      } else {
        keys.push_back(makeKey(kind, rank, 0, random()));
      }
    }
    kvw::DataFileBuilder builder(PAGE);
    kvw::IndexShape shape = kind.shape();
    shape.max_leaf_keys = random() % 2 ? 2 + random() % 6 : 0;
    shape.max_inner_entries = random() % 2 ? 1 + random() % 4 : 0;
    kvw::BuiltIndex built = kvw::buildIndex(builder, shape, keys);
    std::vector<uint8_t> bytes = builder.finish();
    // A third of the indexes stay sound; the others get one to three faults.
    uint32_t faults = round % 3 == 0 ? 0 : 1 + random() % 3;
    for (uint32_t i = 0; i < faults; ++i) damage(bytes, built, kind, random);

    uint32_t seed = random();
    std::string straight = run(kind, bytes, max_rank, seed, 0);
    for (int shortcuts : {1, 2}) {
      std::string shortcut = run(kind, bytes, max_rank, seed, shortcuts);
      ASSERT_EQ(shortcut, straight) << kind.name << " index, round " << round << ", " << keys.size() << " keys, "
                                    << faults << " faults, shortcuts " << shortcuts;
    }
    ++compared;
  }
  EXPECT_EQ(compared, 180);
}

// A sound index walked whole with shortcuts gives every key once, in order,
// whatever the tree's depth; a seek lands where the straight search lands.
TEST_F(IndexShortcutTest, SoundIndexWalkAndSeeks) {
  const IndexKind& kind = KINDS[0];
  std::vector<std::vector<uint8_t>> keys;
  for (uint32_t n = 1; n <= 300; ++n) keys.push_back(makeKey(kind, 3 * n, 1, n));
  for (uint32_t inner_entries : {0u, 1u, 3u}) {
    kvw::DataFileBuilder builder(PAGE);
    kvw::IndexShape shape = kind.shape();
    shape.max_leaf_keys = 4;
    shape.max_inner_entries = inner_entries;
    kvw::buildIndex(builder, shape, keys);
    auto file = openBytes(builder.finish());
    kv::IndexCursorPtr cursor;
    ASSERT_EQ(kv::openIndex(*file, *kind.descriptor, cursor), 0);
    std::vector<std::vector<uint8_t>> walked;
    std::vector<uint8_t> key(23);
    for (int status = kv::firstKey(*cursor); status == 0; status = kv::nextKey(*cursor)) {
      ASSERT_EQ(kv::readKey(*cursor, key.data(), 23), 0);
      walked.push_back(key);
    }
    EXPECT_EQ(walked, keys) << inner_entries;
    // Backwards and in jumps, so that the remembered places are wrong.
    for (uint32_t n = 300; n >= 1; n -= 7) {
      ASSERT_EQ(kv::seekKey(*cursor, makeKey(kind, 3 * n, 1, 0).data()), 0) << n;
      ASSERT_EQ(kv::readKey(*cursor, key.data(), 23), 0);
      EXPECT_EQ(key, keys[n - 1]);
      ASSERT_EQ(kv::seekKey(*cursor, makeKey(kind, 3 * n - 1, 0, 0).data()), 1) << n;
      ASSERT_EQ(kv::nextKey(*cursor), 0);
      ASSERT_EQ(kv::readKey(*cursor, key.data(), 23), 0);
      EXPECT_EQ(key, keys[n - 1]);
      if (n < 7) break;
    }
    EXPECT_TRUE(errors().empty());
  }
}

// Inner keys that misguide a search on a tree of two leaves (keys of rank
// 1-3 and 4-6), where a walk that stepped along the leaf it stands in would
// go elsewhere than the searches: the walk takes the searches' way whatever
// the shortcuts.
TEST_F(IndexShortcutTest, MisguidingInnerKeysWalkAsSearches) {
  const IndexKind& kind = KINDS[0];
  auto key = [&](uint32_t rank) { return makeKey(kind, rank, 0, rank); };
  auto inner = [&](uint32_t rank) {
    auto k = key(rank);
    return std::vector<uint8_t>(k.begin(), k.begin() + 6);
  };
  struct Case {
    const char* name;
    bool leftmost_second;        // the root's leftmost child is the second leaf
    uint32_t entry_rank;         // the root's one entry: inner key of this rank
    uint32_t seek_rank;          // sought before the walk (0: none)
    std::vector<uint32_t> walk;  // ranks the walk from the first key gives
  };
  const Case cases[] = {
      // The entry's inner key equals that of the first leaf's second key:
      // a search for it leads to the second leaf, past the third key.
      {"separator inside the left leaf", false, 2, 0, {1, 2, 4, 5, 6}},
      // The first leaf is reached only through the entry (rank 7 and up):
      // the walk from its first key is led to the second leaf at once.
      {"first leaf right of its separator", true, 7, 8, {1, 4, 5, 6}},
      {"first leaf found by an equal inner key", true, 7, 7, {1, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    std::string answers[3];
    for (int shortcuts = 0; shortcuts < 3; ++shortcuts) {
      setShortcuts(shortcuts);
      kvw::DataFileBuilder builder(PAGE);
      const uint32_t first = builder.reservePage(), second = builder.reservePage();
      builder.setRawPage(first, leafNode(0, second, {key(1), key(2), key(3)}));
      builder.setRawPage(second, leafNode(first, 0, {key(4), key(5), key(6)}));
      const uint32_t root = builder.addRawPage(
          innerNode(c.leftmost_second ? second : first, {{inner(c.entry_rank), c.leftmost_second ? first : second}}));
      addIndexHeader(builder, 2, root, first, second);
      auto file = openBytes(builder.finish());
      kv::IndexCursorPtr cursor;
      ASSERT_EQ(kv::openIndex(*file, *kind.descriptor, cursor), 0);
      if (c.seek_rank != 0) kv::seekKey(*cursor, key(c.seek_rank).data());
      std::vector<uint32_t> ranks;
      std::vector<uint8_t> read(23);
      int status = kv::firstKey(*cursor);
      for (; status == 0 && ranks.size() < 10; status = kv::nextKey(*cursor)) {
        ASSERT_EQ(kv::readKey(*cursor, read.data(), 23), 0);
        ranks.push_back(read[0]);
      }
      EXPECT_EQ(ranks, c.walk) << c.name << ", shortcuts " << shortcuts;
      EXPECT_EQ(status, 1) << c.name << ", shortcuts " << shortcuts;
    }
  }
}

}  // namespace
}  // namespace kvtest

namespace kvtest {
namespace {

// Steps along a leaf rely on what each descriptor claims: a key that orders
// before another never has an inner key that orders after the other's.
TEST(IndexDescriptorOrder, InnerKeysOrderAsTheirKeysDo) {
  std::mt19937 random(4242);
  for (const IndexKind& kind : KINDS) {
    const kv::IndexDescriptor& d = *kind.descriptor;
    ASSERT_TRUE(d.inner_keys_follow_keys) << kind.name;
    const kv::IndexKeyRules rules = kv::indexKeyRules(d.keys);
    for (int round = 0; round < 20000; ++round) {
      // Keys alike in their first bytes more often than chance makes them.
      std::vector<uint8_t> a(d.key_length), b(d.key_length);
      for (uint32_t i = 0; i < d.key_length; ++i) {
        a[i] = uint8_t(random() % (round % 2 ? 3 : 256));
        b[i] = random() % 4 == 0 ? uint8_t(random()) : a[i];
      }
      std::vector<uint8_t> inner_a(d.inner_key_length), inner_b(d.inner_key_length);
      rules.make_inner_key(a.data(), inner_a.data());
      rules.make_inner_key(b.data(), inner_b.data());
      if (rules.key_order(a.data(), b.data()) < 0) {
        ASSERT_LE(rules.inner_key_order(inner_a.data(), inner_b.data()), 0) << kind.name << " round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace kvtest
