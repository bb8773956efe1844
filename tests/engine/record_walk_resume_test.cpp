// The record walk taking up where it stopped, and reading the record it
// found without searching for it again, answers exactly as the walk that
// re-finds its place from the record id on every call followed by a read
// of the record: the same statuses, record ids, sizes, types, data and
// engine errors, on sound files and on files damaged at random, with reads
// of other pages and records between the steps.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "engine/format.h"
#include "tests/engine/engine_fixture.h"

namespace kvtest {
namespace {

class RecordWalkResumeTest : public EngineTest {
 protected:
  // Everything the engine answered, and the engine errors raised meanwhile.
  struct Trace {
    std::ostringstream text;
    size_t errors_seen = 0;
    void errorsSince() {
      auto& list = errors();
      for (; errors_seen < list.size(); ++errors_seen) {
        const auto& e = list[errors_seen];
        text << " E" << e.code << '/' << e.page << '/' << e.slot;
      }
    }
    void bytes(const std::vector<uint8_t>& data, size_t n) {
      uint32_t h = 2166136261u;
      for (size_t i = 0; i < n && i < data.size(); ++i) h = (h ^ data[i]) * 16777619u;
      text << " #" << std::hex << h << std::dec;
    }
  };

  // Walks the file with nextRecord, as the scans do and beyond: buffers of
  // several sizes, steps after a failure, and between steps reads of the
  // record found, of other records and of other pages. Every choice comes
  // from `seed`, so two walks of the same file make the same calls as long
  // as they get the same answers. With `combined`, a step followed by the
  // read of its record is made with nextRecordAlloc.
  std::string walk(kv::DataFile& file, uint32_t page_count, uint32_t seed, bool combined) {
    std::mt19937 rng(seed);
    Trace trace;
    errors().clear();
    uint32_t id = 0;
    int failures = 0;
    std::vector<uint8_t> data;
    for (int step = 0; step < 4000; ++step) {
      const uint32_t between = rng() % 8;
      const bool read_found = between <= 2;
      std::vector<uint8_t> buffer;
      const uint32_t kind = read_found ? 0 : rng() % 4;
      if (kind == 1) buffer.assign(1 + rng() % 40, 0xEE);
      if (kind == 2) buffer.assign(3000, 0xEE);
      uint32_t size = 0xDEAD, type = 0xBEEF;
      int status = 0, read_status = 0x55;
      uint32_t read_size = 0xDEAD;
      // The bytes of the record read: where nextRecordAlloc put them, or
      // what readRecordAlloc read.
      std::vector<uint8_t> read;
      if (read_found && combined) {
        std::span<const uint8_t> bytes;
        const size_t errors_before = errors().size();
        status = kv::nextRecordAlloc(file, id, data, bytes, &size, &type, read_status, &read_size);
        if (status == 0) read.assign(bytes.begin(), bytes.end());
        // A failed read says whether the engine reported it; readRecordAlloc
        // answers -1 either way.
        if (status == 0 && read_status == -1) {
          EXPECT_GT(errors().size(), errors_before) << "step " << step;
        }
        if (status == 0 && read_status == kv::READ_UNREPORTED) {
          EXPECT_EQ(errors().size(), errors_before) << "step " << step;
          read_status = -1;
        }
      } else {
        status = kv::nextRecord(file, id, buffer.empty() ? nullptr : buffer.data(), uint32_t(buffer.size()),
                                &size, &type);
        if (read_found && status == 0) read_status = kv::readRecordAlloc(file, id, data, &read_size, nullptr);
        read = data;
      }
      trace.text << "\nnext " << status << ' ' << std::hex << id << std::dec << ' ' << size << ' ' << type;
      if (!buffer.empty()) trace.bytes(buffer, buffer.size());
      if (read_found && status == 0) {
        trace.text << " alloc " << read_status << ' ' << read.size() << ' ' << read_size;
        trace.bytes(read, read.size());
      }
      trace.errorsSince();
      if (status == 1) break;
      if (status != 0 && ++failures > 6) break;

      // What else may come between two steps.
      if (between == 3) {
        // Another page, cached or not, perhaps past the end of the file.
        kv::PageRef page;
        const uint32_t number = 1 + rng() % (page_count + 2);
        trace.text << " page " << number << ' ' << kv::getPage(file, number, page);
      } else if (between == 4) {
        // Another record, perhaps in the same page.
        const uint32_t other = kv::makeRecordId(1 + rng() % (page_count + 1), rng() % 12);
        uint32_t read_size = 0, read_type = 0;
        trace.text << " read " << std::hex << other << std::dec << ' '
                   << kv::readRecord(file, other, nullptr, 0, &read_size, &read_type) << ' ' << read_size;
      } else if (between == 5) {
        // Enough other pages to push the walk's page out of the cache.
        kv::PageRef page;
        for (uint32_t i = 0; i < 12; ++i) kv::getPage(file, 1 + rng() % (page_count + 1), page);
        trace.text << " pages";
      }
      trace.errorsSince();
    }
    return trace.text.str();
  }
};

// A file of random records: short ones of many sizes, long ones over
// several pages, fresh record pages and pages that hold no records.
std::vector<uint8_t> randomFile(std::mt19937& rng, uint32_t page_size) {
  kvw::DataFileBuilder builder(page_size);
  const uint32_t records = 1 + rng() % 150;
  for (uint32_t i = 0; i < records; ++i) {
    const uint32_t kind = rng() % 20;
    std::vector<uint8_t> data;
    const uint16_t type = uint16_t(0x0100 + rng() % 0x7000);
    if (kind == 0) {
      builder.newRecordPage();
      continue;
    }
    if (kind == 1) {
      data.assign(1 + rng() % 64, uint8_t(rng()));
      builder.addRawPage(data);
      continue;
    }
    if (kind <= 3) {
      data.resize(20 + rng() % 1500);
      for (auto& b : data) b = uint8_t(rng());
      builder.addLongRecord(type, data, rng() % 3 == 0 ? 2 + rng() % 3 : 0);
      continue;
    }
    data.resize(1 + rng() % (page_size / 5));
    for (auto& b : data) b = uint8_t(rng());
    builder.addRecord(type, data);
  }
  return builder.finish();
}

// Damages a few slots, chains, checksums and flags of the file at random.
void damage(std::mt19937& rng, std::vector<uint8_t>& file, uint32_t page_size) {
  const uint32_t pages = uint32_t(file.size() / page_size);
  const uint32_t faults = rng() % 5;
  for (uint32_t f = 0; f < faults; ++f) {
    const uint32_t page = 1 + rng() % pages;
    const auto slots = kvw::slotOffsets(file, page_size, page);
    const size_t base = kvw::pageOffset(page_size, page);
    try {
      switch (rng() % 10) {
        case 0:
          if (!slots.empty()) kvw::setSlotId(file, page_size, page, rng() % slots.size(), uint8_t(rng() % 8));
          break;
        case 1:
          if (!slots.empty())
            kvw::setSlotLength(file, page_size, page, rng() % slots.size(), uint8_t(rng() % 3 ? 0 : rng()));
          break;
        case 2:
          if (slots.size() > 1) kvw::duplicateSlotId(file, page_size, page, 1 + rng() % (slots.size() - 1));
          break;
        case 3:
          if (!slots.empty()) kvw::overrunSlot(file, page_size, page, rng() % slots.size());
          break;
        case 4:
          if (page > 1 && rng() % 2) kvw::breakChecksum(file, page_size, page);
          break;
        case 5:
          kvw::setPageFlags(file, page_size, page, uint8_t(rng()));
          break;
        case 6:
        case 7: {
          // A long piece's chain sent elsewhere: back on itself, to a slot
          // that is not there, or past the end of the file.
          for (size_t off : slots) {
            if (!(file[off + 2] & 0x80)) continue;
            const uint32_t own = kvw::recordId(page, file[off + 1]);
            const uint32_t next = rng() % 3 == 0   ? own
                                  : rng() % 2 == 0 ? kvw::recordId(1 + rng() % (pages + 2), rng() % 10)
                                                   : kvw::recordId(rng() % 3, 1);
            kvw::setNextPiece(file, page_size, own, next);
            break;
          }
          break;
        }
        default: {
          // Random bytes in the slot area.
          const size_t start = base + kvw::slotAreaStart(page_size);
          const size_t at = start + rng() % (page_size - 2 - kvw::slotAreaStart(page_size));
          kvw::patchBytes(file, page_size, at, {uint8_t(rng())});
          break;
        }
      }
    } catch (const std::invalid_argument&) {
      // That fault does not apply to this page.
    }
  }
}

TEST_F(RecordWalkResumeTest, SameAnswersAsTheWalkThatReFindsItsPlace) {
  std::mt19937 rng(20261217);
  int damaged_runs = 0, failed_steps = 0, failed_reads = 0;
  for (int round = 0; round < 300; ++round) {
    const uint32_t page_size = rng() % 4 == 0 ? 2048 : 512;
    std::vector<uint8_t> bytes = randomFile(rng, page_size);
    const bool damaged = rng() % 3 != 0;
    if (damaged) {
      damage(rng, bytes, page_size);
      ++damaged_runs;
    }
    const uint32_t page_count = uint32_t(bytes.size() / page_size);
    const uint32_t cache = 5 + rng() % 6;
    const uint32_t seed = rng();
    SCOPED_TRACE("round " + std::to_string(round));

    std::string answers[2];
    for (int resume = 0; resume < 2; ++resume) {
      engine().tuning.record_walk_resume = resume == 1;
      ASSERT_EQ(kv::setupPageCache(engine(), cache), 0);
      kv::DataFilePtr file;
      if (kv::openDataFile(engine(), writeData(bytes).c_str(), kv::MODE_DATA_FILE, file) != 0) {
        answers[resume] = "not opened";
        continue;
      }
      answers[resume] = walk(*file, page_count, seed, resume == 1);
      kv::closeDataFile(file);
    }
    ASSERT_EQ(answers[1], answers[0]);
    if (answers[0].find("\nnext -1") != std::string::npos) ++failed_steps;
    if (answers[0].find(" alloc -1") != std::string::npos) ++failed_reads;
  }
  // The rounds met faults of the walk, not only sound files.
  EXPECT_GT(damaged_runs, 50);
  EXPECT_GT(failed_steps, 10);
  EXPECT_GT(failed_reads, 5);
}

// A record id left over from an earlier file: a file at the same place in
// memory, with other contents, is walked from its own slots, not from the
// place the walk stopped in the earlier one.
TEST_F(RecordWalkResumeTest, PlaceOfAClosedFileIsNotTakenUp) {
  kvw::DataFileBuilder first(512);
  first.newRecordPage();
  for (int i = 0; i < 4; ++i) first.addRecord(0x0101, std::vector<uint8_t>(60, uint8_t(i)));
  // Smaller slots: the place after the earlier file's second slot is the
  // start of this file's fifth.
  kvw::DataFileBuilder second(512);
  second.newRecordPage();
  for (int i = 0; i < 6; ++i) second.addRecord(uint16_t(0x0201 + i), std::vector<uint8_t>(20, uint8_t(i)));

  kv::DataFilePtr file = openBytes(first.finish());
  ASSERT_TRUE(file);
  uint32_t id = 0;
  // The special record directory in page 1, then the records of page 2.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kv::nextRecord(*file, id, nullptr, 0, nullptr, nullptr), 0);
  ASSERT_EQ(id, kv::makeRecordId(2, 2));
  kv::closeDataFile(file);

  file = openBytes(second.finish(), "kc002cpy.dat");
  ASSERT_TRUE(file);
  uint32_t size = 0, type = 0;
  ASSERT_EQ(kv::nextRecord(*file, id, nullptr, 0, &size, &type), 0);
  EXPECT_EQ(id, kv::makeRecordId(2, 3));
  EXPECT_EQ(size, 28u);
  EXPECT_EQ(type, 0x0203u);
  EXPECT_TRUE(errors().empty());
}

// With its page unchanged in the cache, the walk goes on from its place:
// the slots before it are not looked at again. (The cached bytes are
// altered here behind the engine's back only to show that; nothing else
// writes a cached page.)
TEST_F(RecordWalkResumeTest, UnchangedPageIsNotWalkedAgain) {
  kvw::DataFileBuilder builder(512);
  builder.newRecordPage();
  for (int i = 0; i < 3; ++i) builder.addRecord(0x0101, std::vector<uint8_t>(20, uint8_t(i)));
  kv::DataFilePtr file = openBytes(builder.finish());
  ASSERT_TRUE(file);

  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resume" : "re-find");
    file->tuning.record_walk_resume = resume;
    ASSERT_EQ(kv::setupPageCache(engine(), 10), 0);
    errors().clear();
    uint32_t id = 0;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(kv::nextRecord(*file, id, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_EQ(id, kv::makeRecordId(2, 2));
    kv::PageRef page;
    ASSERT_EQ(kv::getPage(*file, 2, page), 0);
    // The first slot made bad in the cached page.
    const_cast<uint8_t&>(page[kv::slotAreaStart(512) + kv::SLOT_LENGTH_OFFSET]) = 0;
    const int rc = kv::nextRecord(*file, id, nullptr, 0, nullptr, nullptr);
    if (resume) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(id, kv::makeRecordId(2, 3));
      EXPECT_TRUE(errors().empty());
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errorCodes(), std::vector<int>{kv::ENGINE_BAD_SLOT});
    }
  }
}

// An error empties the cache, and the buffers a walk's place points into
// go with it, even when no page is read from the file after it: a bad slot
// found in a page that is already cached. The record the walk gave out is
// then looked for in a copy of its page by walking the copy, not by
// comparing it with the bytes of a buffer that is gone.
TEST_F(RecordWalkResumeTest, APlaceIsNotTakenUpAfterAnErrorEmptiedTheCache) {
  kvw::DataFileBuilder builder(512);
  const uint32_t walked = builder.newRecordPage();
  uint32_t first = 0;
  for (int i = 0; i < 3; ++i) {
    const uint32_t record = builder.addRecord(0x0101, std::vector<uint8_t>(20, uint8_t(i)));
    if (i == 0) first = record;
  }
  const uint32_t damaged = builder.newRecordPage();
  uint32_t bad = 0;
  for (int i = 0; i < 2; ++i) bad = builder.addRecord(0x0101, std::vector<uint8_t>(20, uint8_t(i)));
  ASSERT_EQ(kv::recordPage(first), walked);
  ASSERT_EQ(kv::recordPage(bad), damaged);
  std::vector<uint8_t> bytes = builder.finish();
  kvw::setSlotLength(bytes, 512, damaged, 1, 0);
  kv::DataFilePtr file = openBytes(bytes);
  ASSERT_TRUE(file);
  kv::PageRef page;
  ASSERT_EQ(kv::getPage(*file, damaged, page), 0);
  uint32_t id = 0;
  while (id != first) ASSERT_EQ(kv::nextRecord(*file, id, nullptr, 0, nullptr, nullptr), 0);
  ASSERT_EQ(kv::getPage(*file, walked, page), 0);
  const std::vector<uint8_t> copy(page.begin(), page.end());
  size_t expected = 0;
  ASSERT_EQ(kv::findSlot(*file, copy, walked, kv::recordSlot(first), expected), 0);

  const uint64_t reads = kv::pageReadsFromFile(engine());
  EXPECT_EQ(kv::readRecord(*file, bad, nullptr, 0, nullptr, nullptr), -1);
  EXPECT_EQ(errorCodes(), std::vector<int>{kv::ENGINE_BAD_SLOT});
  ASSERT_EQ(kv::pageReadsFromFile(engine()), reads) << "the damaged page was not taken from the cache";
  size_t offset = 0;
  EXPECT_EQ(kv::findSlot(*file, copy, walked, kv::recordSlot(first), offset), 0);
  EXPECT_EQ(offset, expected);
}

}  // namespace
}  // namespace kvtest
