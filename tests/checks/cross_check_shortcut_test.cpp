// The cross checks report the same events and raise the same engine errors
// whether the index cursors take their shortcuts or read every node through
// the page cache, and whether records are known to exist from a record walk
// made before or are read: on payroll files in miniature with missing
// records, missing archive keys, unreadable record ids, damaged index nodes
// and damaged record pages.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "checks/scans.h"
#include "core/run_state.h"
#include "engine/index.h"
#include "tests/common/index_damage.h"
#include "tests/engine/engine_fixture.h"
#include "tools/writer/damage.h"
#include "tools/writer/index_writer.h"

namespace kvtest {
namespace {

constexpr uint32_t PAGE = 512;
constexpr uint32_t INNER_ENTRY = 10;  // both indexes: inner key 6 + child 4

std::ostringstream trace;

int traceEvent(kv::RunState&, uint32_t code, const kv::CheckEventRecord& record, const char* name) {
  trace << std::hex << code << std::dec << ' ' << (name ? name : "");
  if (code == kv::EV_CROSS_NO_RECORD || code == kv::EV_CROSS_NO_ARCHIVE) {
    const auto* r = kv::eventRecord<kv::CrossCheckRecord>(record);
    EXPECT_NE(r, nullptr);
    if (r) trace << ' ' << r->index_number << ' ' << r->record_id << " '" << r->key_text << "'";
  }
  trace << '\n';
  return 0;
}

uint32_t usedLength(const std::vector<uint8_t>& bytes, uint32_t page) {
  auto field = nodeBytes(bytes, PAGE, page, NODE_USED, 2);
  return uint32_t(field[0] | field[1] << 8);
}

class CrossCheckShortcutTest : public EngineTest {
 protected:
  // Both cross checks on `bytes`: their events, results and engine errors.
  // `shortcuts`: 0 none, 1 node copies and halving only, 2 all. With
  // `walk_first`, every record is walked to first, as the data scan does,
  // until the walk ends or fails; `from_walk` lets the cross checks answer
  // from that walk.
  std::string run(const std::vector<uint8_t>& bytes, int shortcuts, bool walk_first = false,
                  bool from_walk = true) {
    kv::EngineTuning& tuning = engine().tuning;
    tuning.index_shortcuts = shortcuts >= 1;
    tuning.index_leaf_steps = shortcuts >= 2;
    tuning.exists_from_walk = from_walk;
    errors().clear();
    trace.str("");
    auto file = openBytes(bytes);
    if (!file) return "no file";
    if (walk_first) {
      uint32_t id = 0, size = 0, type = 0;
      int status = 0;
      while ((status = kv::nextRecord(*file, id, nullptr, 0, &size, &type)) == 0) {
      }
      trace << "walk " << status << " at " << id << '\n';
    }
    trace << "code " << kv::crossCheckEmployeeCode(*file, {traceEvent, &run_}, "employee code") << '\n';
    trace << "id " << kv::crossCheckEmployeeId(*file, {traceEvent, &run_}, "employee ID") << '\n';
    for (const auto& e : errors()) trace << "error " << e.code << '@' << e.page << ':' << e.slot << '\n';
    return trace.str();
  }

  // The run the cross checks are made for.
  kv::RunState run_;
};

TEST_F(CrossCheckShortcutTest, SameEventsAsReadingEveryNode) {
  std::mt19937 random(1217);
  std::string all;
  for (int round = 0; round < 60; ++round) {
    kvw::DataFileBuilder builder(PAGE);
    builder.newRecordPage();
    std::vector<uint32_t> records;
    const uint32_t employees = 5 + random() % 50;
    for (uint32_t i = 0; i < employees * 2; ++i) {
      if (i % 6 == 5) builder.newRecordPage();
      records.push_back(builder.addRecord(0x0106, std::vector<uint8_t>(40, uint8_t(i))));
    }
    // A key's record: mostly one that exists, else a slot not in its page
    // (or slot 0, a free slot's id), a page past the end of the file, page 0, or a page after the record
    // pages (an index node's, or past the end).
    const uint32_t last_record_page = kv::recordPage(records.back());
    auto recordFor = [&]() -> uint32_t {
      switch (random() % 9) {
        case 0: return kvw::recordId(kv::recordPage(records[random() % records.size()]), random() % 2 ? 90 : 0);
        case 1: return kvw::recordId(4000, 1);
        case 2: return kvw::recordId(0, 1);
        case 3: return kvw::recordId(last_record_page + 1 + random() % 4, random() % 3);
        default: return records[random() % records.size()];
      }
    };
    std::vector<std::vector<uint8_t>> code_keys, id_keys;
    for (uint32_t e = 0; e < employees; ++e) {
      char code[16];
      std::snprintf(code, sizeof code, "E%05u", e);
      const uint32_t number = 100 + 3 * e;
      code_keys.push_back(kvw::employeeCodeKey(code, number + (random() % 5 == 0 ? 1 : 0), recordFor()));
      const uint32_t archives = random() % 4;  // none for some employees
      for (uint16_t s = 0; s < archives; ++s)
        id_keys.push_back(
            kvw::employeeIdKey(number, s, random() % 4, random() % 13, random() % 2, code, recordFor()));
    }
    kvw::IndexShape code_shape = kvw::employeeCodeShape(), id_shape = kvw::employeeIdShape();
    code_shape.max_leaf_keys = 2 + random() % 4;
    code_shape.max_inner_entries = 1 + random() % 3;
    id_shape.max_leaf_keys = 2 + random() % 6;
    id_shape.max_inner_entries = random() % 4;
    kvw::BuiltIndex code_index = kvw::buildIndex(builder, code_shape, code_keys);
    kvw::BuiltIndex id_index = kvw::buildIndex(builder, id_shape, id_keys);
    std::vector<uint8_t> bytes = builder.finish();

    // Half the files get one to three damaged nodes: entries that change
    // places, an inner key that misleads the search, or a leaf link that
    // skips ahead.
    for (uint32_t faults = round % 2 ? 1 + random() % 3 : 0; faults > 0; --faults) {
      const kvw::BuiltIndex& index = random() % 2 ? code_index : id_index;
      const uint32_t key_length = &index == &code_index ? 42 : 23;
      const uint32_t leaf = index.leaves[random() % index.leaves.size()];
      const uint32_t used = usedLength(bytes, leaf);
      const uint32_t keys = used > LEAF_KEYS ? (used - LEAF_KEYS) / key_length : 0;
      switch (random() % 3) {
        case 0:
          if (keys >= 2) {
            uint32_t a = LEAF_KEYS + random() % keys * key_length, b = LEAF_KEYS + random() % keys * key_length;
            auto first = nodeBytes(bytes, PAGE, leaf, a, key_length);
            auto second = nodeBytes(bytes, PAGE, leaf, b, key_length);
            setNodeBytes(bytes, PAGE, leaf, a, second);
            setNodeBytes(bytes, PAGE, leaf, b, first);
          }
          break;
        case 1:
          if (!index.inner.empty()) {
            const auto& level = index.inner[random() % index.inner.size()];
            uint32_t inner = level[random() % level.size()];
            uint32_t entries = (usedLength(bytes, inner) - INNER_ENTRIES) / INNER_ENTRY;
            if (entries > 0) {
              uint32_t at = INNER_ENTRIES + random() % entries * INNER_ENTRY + 5;  // last byte of an inner key
              setNodeBytes(bytes, PAGE, inner, at, {uint8_t(random())});
            }
          }
          break;
        default:
          if (index.leaves.size() >= 3)
            setNode32(bytes, PAGE, leaf, NODE_NEXT, index.leaves[random() % index.leaves.size()]);
      }
    }

    // A third of the files get a damaged record page: a slot that is bad
    // or runs past the slot area, an id met twice, a free slot, an id above
    // 31, or a page that fails its checksum.
    if (round % 3 == 2) {
      const uint32_t page = kv::recordPage(records[random() % records.size()]);
      const size_t slots = kvw::slotOffsets(bytes, PAGE, page).size();
      const size_t slot = random() % slots;
      switch (random() % 6) {
        case 0: kvw::setSlotLength(bytes, PAGE, page, slot, 0); break;
        case 1: kvw::overrunSlot(bytes, PAGE, page, slot); break;
        case 2: if (slot > 0) kvw::duplicateSlotId(bytes, PAGE, page, slot); break;
        case 3: kvw::setSlotId(bytes, PAGE, page, slot, 0); break;
        case 4: kvw::setSlotId(bytes, PAGE, page, slot, uint8_t(32 + random() % 90)); break;
        default: kvw::breakChecksum(bytes, PAGE, page);
      }
    }

    std::string straight = run(bytes, 0);
    for (int shortcuts : {1, 2}) ASSERT_EQ(run(bytes, shortcuts), straight) << "round " << round << ", " << shortcuts;
    all += straight;
    const std::string walked = run(bytes, 0, true, false);
    for (int shortcuts : {0, 2})
      ASSERT_EQ(run(bytes, shortcuts, true, true), walked) << "round " << round << ", walked, " << shortcuts;
    all += walked;
  }
  // The files gave every kind of answer the comparison is about.
  std::ostringstream no_record, no_archive;
  no_record << std::hex << kv::EV_CROSS_NO_RECORD << " employee ID";
  no_archive << std::hex << kv::EV_CROSS_NO_ARCHIVE << " employee code";
  EXPECT_NE(all.find(no_record.str()), std::string::npos);
  EXPECT_NE(all.find(no_archive.str()), std::string::npos);
  EXPECT_NE(all.find("error 5@0"), std::string::npos);
  EXPECT_NE(all.find("error 8@"), std::string::npos);
  EXPECT_NE(all.find("walk 1"), std::string::npos);
  EXPECT_NE(all.find("walk -1"), std::string::npos);
}

}  // namespace
}  // namespace kvtest
