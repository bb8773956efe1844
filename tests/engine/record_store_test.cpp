// The record store and special records.
#include <chrono>
#include <numeric>
#include <random>

#include "engine/format.h"
#include "tests/engine/engine_fixture.h"

namespace kvtest {
namespace {

// Tests reading of the record store through kv calls, on data files built in memory. Most tests
// build an image with kvw::DataFileBuilder, some then damage it or lay slots out by hand, open it
// with openBytes and compare statuses, ids, sizes and bytes with what was put in. Statuses carry
// the meaning: 0 is success, 1 is the end of a walk or an entry not found, -1 is a failure. The
// fixture's error list accumulates within a test, so missing records, which raise nothing, can be
// told from bad slots, which raise error 8.
struct Slot {
  // Slot length in 16-byte units, counting the 4 bytes of length, id and type, so 3 units leave 44
  // bytes of data.
  uint8_t units;
  // Id 0 marks a free slot, which the walk passes over.
  uint8_t id;
  uint16_t type = 0x0101;
  std::vector<uint8_t> body = {};  // bytes after the type word
};

// Lays the slots out from the start of page `page`'s slot area, sets the
// free units byte and restamps the page.
void layOut(std::vector<uint8_t>& file, uint32_t page, const std::vector<Slot>& slots, uint8_t free_units,
            uint32_t page_size = 512) {
  // Pages are numbered from 1, so page 1 starts at offset 0.
  size_t base = size_t(page - 1) * page_size;
  size_t pos = base + kv::slotAreaStart(page_size);
  // Old slots are cleared first so that none of them shows through; the last two bytes of the page
  // are left out because they hold the checksum.
  std::fill(file.begin() + long(pos), file.begin() + long(base + page_size - 2), 0);
  for (const auto& s : slots) {
    file[pos] = s.units;
    file[pos + 1] = s.id;
    kvw::put16(file, pos + 2, s.type);
    std::copy(s.body.begin(), s.body.end(), file.begin() + long(pos + 4));
    // The step is the declared length, not the body's, so the units of all slots should add up to
    // the whole area: 496 bytes, or 31 units, on a 512-byte page.
    pos += size_t(s.units) * 16;
  }
  file[base + 1] = free_units;
  // This must come last, since the checksum covers the slots and the free units byte written
  // above.
  kvw::restampPage(file, page_size, page);
}

// Gives n consecutive byte values, wrapping from 255 to 0, so a piece that is lost or read out of
// order shows up in a comparison.
std::vector<uint8_t> bytesFrom(uint8_t first, size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

class RecordStoreTest : public EngineTest {
 protected:
  // Every record id the walk gives, in order, until it answers non-zero.
  std::vector<uint32_t> walk(kv::DataFile& file, int* end_status = nullptr) {
    std::vector<uint32_t> ids;
    // Id 0 starts the walk at the beginning of the file; nextRecord then moves the id on in place,
    // which is why the same variable goes into each call.
    uint32_t id = 0;
    int rc;
    while ((rc = kv::nextRecord(file, id, nullptr, 0, nullptr, nullptr)) == 0) {
      ids.push_back(id);
      // Stops a walk that never ends from hanging the test; the status handed back is then 0
      // rather than 1 or -1.
      if (ids.size() > 100000) break;
    }
    if (end_status) *end_status = rc;
    return ids;
  }
};

TEST_F(RecordStoreTest, WalkGivesRecordsInSlotOrderAndEnds) {
  auto bytes = kvw::DataFileBuilder(512).finish();
  // The units add up to 2 + 3 + 26 = 31, the whole area; the last slot is free, hence 26 free
  // units.
  layOut(bytes, 1, {{2, 1, 0x7F01}, {3, 3, 0x0102}, {26, 0}}, 26);
  auto file = openBytes(bytes);
  int end = 0;
  // The top byte of a record id is the slot id and the rest is the page: 0x03000001 is slot 3 of
  // page 1.
  EXPECT_EQ(walk(*file, &end), (std::vector<uint32_t>{0x01000001, 0x03000001}));
  EXPECT_EQ(end, 1);
  uint32_t size = 0, type = 0;
  uint32_t id = 0x01000001;
  ASSERT_EQ(kv::nextRecord(*file, id, nullptr, 0, &size, &type), 0);
  EXPECT_EQ(id, 0x03000001u);
  // 3 units are 48 bytes, less the 4 of the slot header.
  EXPECT_EQ(size, 44u);
  EXPECT_EQ(type, 0x0102u);
  EXPECT_TRUE(errors().empty());
}

TEST_F(RecordStoreTest, ShortRecordCopiesAtMostTheBuffer) {
  kvw::DataFileBuilder builder(512);
  builder.newRecordPage();
  const uint32_t id = builder.addRecord(0x0105, bytesFrom(1, 60));  // a 4-unit slot
  auto file = openBytes(builder.finish());
  std::vector<uint8_t> buffer(16, 0xEE);
  uint32_t size = 0, type = 0;
  ASSERT_EQ(kv::readRecord(*file, id, buffer.data(), 10, &size, &type), 0);
  // The size reported is the record's own, not the 10 bytes copied.
  EXPECT_EQ(size, 60u);
  EXPECT_EQ(type, 0x0105u);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 10), bytesFrom(1, 10));
  // The byte just after the 10 allowed ones keeps its fill value, so nothing was written past the
  // given length.
  EXPECT_EQ(buffer[10], 0xEE);
  // With no buffer it only tells whether the record is there.
  EXPECT_EQ(kv::readRecord(*file, id, nullptr, 0, &size, nullptr), 0);
  // A slot id missing from an existing page and a page past the end of the file both answer -1,
  // and neither raises an engine error.
  EXPECT_EQ(kv::readRecord(*file, kv::makeRecordId(2, 9), nullptr, 0, nullptr, nullptr), -1);
  EXPECT_EQ(kv::readRecord(*file, kv::makeRecordId(7, 1), nullptr, 0, nullptr, nullptr), -1);
  EXPECT_TRUE(errors().empty());
}

TEST_F(RecordStoreTest, LongRecordsAreReadPieceByPieceAndWalkedOnce) {
  kvw::DataFileBuilder builder(512);
  builder.newRecordPage();
  const uint32_t small = builder.addLongRecord(0x0104, bytesFrom(0, 100), 5);  // 66 + 34
  // 1500 bytes cannot fit in one 512-byte page, so this record's chain crosses pages.
  const uint32_t big = builder.addLongRecord(0x0106, bytesFrom(7, 1500));
  const uint32_t after = builder.addRecord(0x0101, bytesFrom(3, 8));
  auto file = openBytes(builder.finish());

  std::vector<uint8_t> data;
  uint32_t size = 0, type = 0;
  ASSERT_EQ(kv::readRecordAlloc(*file, small, data, &size, &type), 0);
  EXPECT_EQ(data, bytesFrom(0, 100));
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(type, 0x0104u);
  ASSERT_EQ(kv::readRecordAlloc(*file, big, data, &size, &type), 0);
  EXPECT_EQ(data, bytesFrom(7, 1500));
  EXPECT_EQ(type, 0x0106u);

  // A buffer smaller than the record gets the record's first bytes.
  std::vector<uint8_t> part(80, 0);
  // 80 bytes take all 66 of the first piece and 14 of the second, so the copy has to stop in the
  // middle of a continuation piece.
  ASSERT_EQ(kv::readRecord(*file, small, part.data(), 80, &size, nullptr), 0);
  EXPECT_EQ(part, bytesFrom(0, 80));

  // Each long record once, at its first piece; continuation pieces passed over.
  auto ids = walk(*file);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), small), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), big), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), after), 1);
  EXPECT_EQ(ids.size(), 4u);  // with the special record directory
  EXPECT_TRUE(errors().empty());
}

TEST_F(RecordStoreTest, BrokenAndLoopingPieceChainsMakeTheRecordUnreadable) {
  kvw::DataFileBuilder builder(512);
  builder.newRecordPage();
  const uint32_t rec = builder.addLongRecord(0x0104, bytesFrom(0, 2000));
  auto good = builder.finish();
  // The chain's second piece is expected in the page after the first one, as slot 1 there.
  const uint32_t second = kv::makeRecordId(kv::recordPage(rec) + 1, 1);

  struct Case {
    const char* name;
    // The piece whose link is rewritten, and the record id it is made to point to.
    uint32_t piece, next;
  } cases[] = {
      {"chain loops back to its first piece", second, rec},
      {"piece links to itself", second, second},
      {"next piece does not exist", rec, kv::makeRecordId(kv::recordPage(rec) + 1, 77)},
      {"next piece beyond the end of the file", rec, kv::makeRecordId(900, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy, so the faults do not add up.
    auto bytes = good;
    kvw::setNextPiece(bytes, 512, c.piece, c.next);
    auto file = openBytes(bytes);
    std::vector<uint8_t> data;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(kv::readRecordAlloc(*file, rec, data, nullptr, nullptr), -1);
    // A chain that loops must be noticed and given up, not followed round; the time limit catches
    // a reader that keeps going.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(errors().empty()) << "nothing is raised for a missing piece";
    // The walk still ends, giving the record once.
    int end = 0;
    // The two are the special record directory in page 1 and this record.
    EXPECT_EQ(walk(*file, &end).size(), 2u);
    EXPECT_EQ(end, 1);
  }
}

TEST_F(RecordStoreTest, BadSlotRaisesErrorEightWithPageAndSlotByte) {
  kvw::DataFileBuilder builder(512);
  builder.newRecordPage();
  const uint32_t first = builder.addRecord(0x0101, bytesFrom(0, 12));
  builder.addRecord(0x0101, bytesFrom(0, 12));
  builder.addRecord(0x0101, bytesFrom(0, 12));
  auto bytes = builder.finish();
  // The slot argument is an index from 0, so 1 means the second slot; a length of 0 gives a search
  // no way to step on to the next slot.
  kvw::setSlotLength(bytes, 512, 2, 1, 0);  // the second slot, id 2
  auto file = openBytes(bytes);

  // The search stops at the first slot, before it reaches the bad one, so damage further on in the
  // page does not matter here.
  EXPECT_EQ(kv::readRecord(*file, first, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(errors().empty());
  // Slot 3 is intact but lies behind the bad slot, which the search has to cross.
  EXPECT_EQ(kv::readRecord(*file, kv::makeRecordId(2, 3), nullptr, 0, nullptr, nullptr), -1);
  ASSERT_EQ(errorCodes(), std::vector<int>{8});
  EXPECT_EQ(errors()[0].page, 2u);
  // The error names the bad slot's id, 2, not the id 3 that was asked for.
  EXPECT_EQ(errors()[0].slot, 2u);
  EXPECT_EQ(errors()[0].file, file.get());

  errors().clear();
  uint32_t id = first;
  // Stepping on from the first record lands on the bad slot, so the walk reports a failure, not an
  // end.
  EXPECT_EQ(kv::nextRecord(*file, id, nullptr, 0, nullptr, nullptr), -1);
  ASSERT_EQ(errorCodes(), std::vector<int>{8});
  EXPECT_EQ(errors()[0].page, 2u);
}

TEST_F(RecordStoreTest, OverrunningSlotIsBad) {
  kvw::DataFileBuilder builder(512);
  builder.newRecordPage();
  builder.addRecord(0x0101, bytesFrom(0, 12));
  const uint32_t second = builder.addRecord(0x0101, bytesFrom(0, 12));
  auto bytes = builder.finish();
  // Here the damaged slot is the very one being read, so finding its id is not enough: its length
  // must also fit in the page.
  kvw::overrunSlot(bytes, 512, 2, 1);
  auto file = openBytes(bytes);
  std::vector<uint8_t> data;
  EXPECT_EQ(kv::readRecordAlloc(*file, second, data, nullptr, nullptr), -1);
  EXPECT_EQ(errorCodes(), std::vector<int>{8});
}

TEST_F(RecordStoreTest, FindSlotSearchesAGivenPage) {
  kvw::DataFileBuilder builder(512);
  builder.newRecordPage();
  builder.addRecord(0x0101, bytesFrom(0, 12));
  builder.addRecord(0x0101, bytesFrom(0, 30));
  auto file = openBytes(builder.finish());
  kv::PageRef page;
  ASSERT_EQ(kv::getPage(*file, 2, page), 0);
  size_t offset = 0;
  ASSERT_EQ(kv::findSlot(*file, page, 2, 2, offset), 0);
  // The slot area starts at byte 14, and the first slot takes 12 + 4 = 16 bytes.
  EXPECT_EQ(offset, 14u + 16u);
  // An absent slot id answers 1 here, while readRecord turns the same case into -1.
  EXPECT_EQ(kv::findSlot(*file, page, 2, 5, offset), 1);
  ASSERT_EQ(kv::findSlot(*file, page, 2, 0, offset), 0) << "slot id 0 finds the first free slot";
  // The second record needs 30 + 4 = 34 bytes, rounded up to 3 units or 48 bytes; the free slot
  // follows it.
  EXPECT_EQ(offset, 14u + 16u + 48u);
}

TEST_F(RecordStoreTest, WalkPassesOverRepeatedIdsAndPagesWithoutRecords) {
  kvw::DataFileBuilder builder(512);
  builder.newRecordPage();
  const std::vector<uint8_t> node = {0x20, 0x7F, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  builder.addRawPage(node);  // an empty index leaf: page 3
  builder.newRecordPage();   // page 4
  auto bytes = builder.finish();
  // Ids 2 and 1 occur twice, and a free slot sits among the used ones. A record id can name only
  // one slot per id, so the walk is to give the first of each. Free units are 1 + 20 = 21.
  layOut(bytes, 2, {{2, 1}, {2, 2}, {2, 2}, {1, 0}, {2, 1}, {2, 3}, {20, 0}}, 21);
  layOut(bytes, 4, {{2, 4}, {29, 0}}, 29);
  // Page 4 loses its record flag: its slots are not records.
  auto no_flag = bytes;
  kvw::setPageFlags(no_flag, 512, 4, kv::PAGE_PRIMARY);

  {
    auto file = openBytes(bytes);
    int end = 0;
    EXPECT_EQ(walk(*file, &end), (std::vector<uint32_t>{0x01000001, 0x01000002, 0x02000002, 0x03000002,
                                                         0x04000004}));
    EXPECT_EQ(end, 1);
  }
  {
    auto file = openBytes(no_flag, "b.dat");
    // With page 4 left out, the last record is slot 3 of page 2.
    EXPECT_EQ(walk(*file).back(), 0x03000002u);
  }
  EXPECT_TRUE(errors().empty());
}

TEST_F(RecordStoreTest, WalkFromASlotThatIsNotThereFails) {
  auto file = openBytes(plainFile(2));
  // A walk needs a starting slot that exists: an absent slot or page gives -1, not the next record
  // after it.
  uint32_t id = kv::makeRecordId(2, 40);
  EXPECT_EQ(kv::nextRecord(*file, id, nullptr, 0, nullptr, nullptr), -1);
  id = kv::makeRecordId(9, 1);
  EXPECT_EQ(kv::nextRecord(*file, id, nullptr, 0, nullptr, nullptr), -1);
  id = kv::makeRecordId(3, 0);  // slot 0: from the start of page 3
  EXPECT_EQ(kv::nextRecord(*file, id, nullptr, 0, nullptr, nullptr), 0);
  EXPECT_EQ(id, kv::makeRecordId(3, 1));
  EXPECT_TRUE(errors().empty());
}

TEST_F(RecordStoreTest, LargePagesHoldTheirWholeSlotArea) {
  kvw::DataFileBuilder builder(2048);
  std::vector<uint32_t> ids;
  // Data sizes run through 12, 52, 92, 132 and 172 bytes. Each group of five takes 31 units, or
  // 496 bytes, so 40 records need 3968 bytes and spill over into a further page.
  for (int i = 0; i < 40; ++i) ids.push_back(builder.addRecord(0x0101, bytesFrom(uint8_t(i), 12 + (i % 5) * 40)));
  ids.push_back(builder.addLongRecord(0x0102, bytesFrom(5, 5000)));
  auto file = openBytes(builder.finish());
  EXPECT_EQ(kv::checkPages(*file, nullptr, nullptr), 0);
  auto walked = walk(*file);
  ASSERT_EQ(walked.size(), ids.size() + 1);
  // The directory in page 1 comes first in the walk and is skipped; the rest must match the order
  // in which the records were added.
  EXPECT_TRUE(std::equal(ids.begin(), ids.end(), walked.begin() + 1));
  std::vector<uint8_t> data;
  ASSERT_EQ(kv::readRecordAlloc(*file, ids.back(), data, nullptr, nullptr), 0);
  EXPECT_EQ(data, bytesFrom(5, 5000));
  EXPECT_TRUE(errors().empty());
}

class SpecialRecordTest : public EngineTest {};

TEST_F(SpecialRecordTest, FoundThroughTheDirectory) {
  kvw::DataFileBuilder builder(512);
  builder.newRecordPage();
  const uint32_t header = builder.addRecord(0x7F02, bytesFrom(10, 20));
  const uint32_t name = builder.addRecord(0x0103, bytesFrom(65, 100));
  builder.setSpecial(kv::specialIndexHeader(2), header);
  builder.setSpecial(kv::SPECIAL_COMPANY, name);
  auto file = openBytes(builder.finish());

  uint32_t id = 0;
  ASSERT_EQ(kv::findSpecialRecord(*file, kv::SPECIAL_COMPANY, id), 0);
  EXPECT_EQ(id, name);
  std::vector<uint8_t> buffer(8, 0);
  uint32_t size = 0;
  ASSERT_EQ(kv::readSpecialRecord(*file, kv::specialIndexHeader(2), buffer.data(), 8, &size), 0);
  EXPECT_EQ(buffer, bytesFrom(10, 8));
  // 20 + 4 bytes round up to a 32-byte slot, which leaves 28 for data; the store keeps no exact
  // length for a short record.
  EXPECT_EQ(size, 28u);  // the slot's whole data area
  // A special record with no directory entry answers 1, which sets it apart from the -1 of a
  // directory that cannot be read.
  EXPECT_EQ(kv::readSpecialRecord(*file, kv::specialIndexHeader(3), buffer.data(), 8, &size), 1);
  EXPECT_TRUE(errors().empty());
}

TEST_F(SpecialRecordTest, DamagedDirectoryIsBounded) {
  kvw::DataFileBuilder builder(512);
  // No record with this id is added: findSpecialRecord only looks up the id in the directory and
  // does not read the record it points to.
  builder.setSpecial(0x103, 0x01000002);
  auto good = builder.finish();
  {
    // A count far beyond what the record holds: only real entries are read.
    auto bytes = good;
    // The first two bytes of the directory's data are its entry count, set here to 65535.
    kvw::patchBytes(bytes, 512, kvw::recordDataOffset(bytes, 512, kv::SPECIAL_DIRECTORY_ID), {0xFF, 0xFF});
    auto file = openBytes(bytes);
    uint32_t id = 0;
    EXPECT_EQ(kv::findSpecialRecord(*file, 0x103, id), 0);
    EXPECT_EQ(kv::findSpecialRecord(*file, 0x104, id), 1);
  }
  {
    // The directory's slot is gone: the record cannot be read.
    auto bytes = good;
    // Giving the slot id 5 hides the directory from a search by its fixed record id, while the
    // page itself stays well-formed.
    kvw::setSlotId(bytes, 512, 1, 0, 5);
    auto file = openBytes(bytes, "b.dat");
    uint32_t id = 0;
    EXPECT_EQ(kv::findSpecialRecord(*file, 0x103, id), -1);
    EXPECT_EQ(kv::readSpecialRecord(*file, 0x103, nullptr, 0, nullptr), -1);
  }
}

// Files of random content with intact checksums: every walk over them ends
// quickly and nothing reads outside its buffer (the sanitizer build checks).
TEST_F(RecordStoreTest, RandomPagesEndEveryWalk) {
  // The fixed seed makes every run build the same files, so a failing round can be repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Every third round uses tiny pages of 64, 80, 96 or 112 bytes, where lengths and links soon
    // run past the edge.
    const uint32_t page_size = (round % 3 == 0) ? 64 + 16 * (rng() % 4) : 512;
    const uint32_t pages = 2 + rng() % 12;
    std::vector<uint8_t> bytes(size_t(pages) * page_size);
    for (auto& b : bytes) b = uint8_t(rng());
    // Keep pages small-numbered in links and ids so that they meet often.
    for (size_t i = 0; i < bytes.size(); ++i)
      if (rng() % 3 == 0) bytes[i] = uint8_t(rng() % (pages + 2));
    if (round % 2 == 0) {  // mostly well-formed slot headers
      for (uint32_t p = 1; p <= pages; ++p) bytes[size_t(p - 1) * page_size] |= kv::PAGE_RECORDS;
    }
    // The header fields go in after the random fill so that the file opens, and before the restamp
    // because page 1's checksum covers them.
    kvw::put32(bytes, 6, kv::FILE_MAGIC);
    kvw::put16(bytes, 10, 1);
    kvw::put16(bytes, 12, uint16_t(page_size));
    kvw::restampAll(bytes, page_size);
    std::string name = "r";
    name += std::to_string(round);
    name += ".dat";
    auto file = openBytes(bytes, name);
    ASSERT_TRUE(file);

    auto t0 = std::chrono::steady_clock::now();
    uint32_t id = 0;
    std::vector<uint8_t> data;
    int steps = 0;
    while (steps++ < 10000) {
      int rc = kv::nextRecord(*file, id, nullptr, 0, nullptr, nullptr);
      if (rc == 1) break;
      if (rc < 0) {
        // The walk cannot go on from a failure; start over on the next page.
        id = kv::makeRecordId(kv::recordPage(id) + 1, 0);
        // Each failure moves on at least one page, so restarting cannot go on for ever and the
        // later pages still get walked.
        if (kv::recordPage(id) > pages) break;
        continue;
      }
      // The status is ignored because any answer is acceptable on random content; what matters is
      // that the call returns and stays within its buffers.
      kv::readRecordAlloc(*file, id, data, nullptr, nullptr);
      uint32_t special = 0;
      // The record id just found serves as an arbitrary special record number, which makes the
      // engine search a random directory.
      kv::findSpecialRecord(*file, id, special);
    }
    EXPECT_LT(steps, 10000);
    kv::checkPages(*file, nullptr, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
}

}  // namespace
}  // namespace kvtest
