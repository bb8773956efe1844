// Damage of finished files: each helper makes its one fault and leaves
// every page intact unless the fault is a checksum failure.
#include "tools/writer/damage.h"

#include <gtest/gtest.h>

#include <functional>

#include "tools/writer/writer.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The page size of all files here. It is small enough for a record of 931 bytes to need several
// pages.
constexpr uint32_t P = 512;

// Puts the number together byte by byte, low byte first, so the result does not depend on the byte
// order of the machine. The caller must keep at + 1 inside the file.
uint16_t g16(const Bytes& f, size_t at) { return uint16_t(f[at] | (f[at + 1] << 8)); }
uint32_t g32(const Bytes& f, size_t at) { return uint32_t(g16(f, at)) | (uint32_t(g16(f, at + 2)) << 16); }

// The checksum is stored inside the page, and a CRC taken over data together with its own checksum
// comes out as 0. No stored value has to be located or compared.
bool intact(const Bytes& f, uint32_t page) {
  return kvw::crc16(std::span<const uint8_t>(&f[kvw::pageOffset(P, page)], P)) == 0;
}

// Lists the failing pages by number, counted from 1, so a test can require that exactly one page
// was hit.
std::vector<uint32_t> brokenPages(const Bytes& f) {
  std::vector<uint32_t> out;
  // Only whole pages are looked at. With 6 * 512 + 100 bytes the loop ends after page 6, and the
  // 100 loose bytes are ignored.
  for (uint32_t page = 1; size_t(page) * P <= f.size(); ++page)
    if (!intact(f, page)) out.push_back(page);
  return out;
}

// Pages: 1 directory; 2 three records and the first piece of a long
// record; 3 and 4 its other pieces, 4 also a record; 5 two records; 6 a
// raw page.
struct Sample {
  Bytes file;
  // The low 24 bits hold the page of the first piece and the top 8 bits the slot id in that page.
  uint32_t long_id = 0;
  Sample() {
    kvw::DataFileBuilder b(P);
    for (int i = 0; i < 3; ++i) b.addRecord(0x0104, Bytes(74, uint8_t('a' + i)));
    long_id = b.addRecord(0x0103, Bytes(931, 'c'));
    b.addRecord(0x0104, Bytes(74, 'z'));
    // Starts page 5, so the two short records do not fill up page 4 behind the last piece.
    b.newRecordPage();
    b.addRecord(0x0101, Bytes(12, 's'));
    b.addRecord(0x0101, Bytes(12, 't'));
    b.addRawPage(Bytes{0x20, 0x7F, 12, 0});
    file = b.finish();
  }
};

// The other tests use fixed page and slot numbers of the sample. If the builder places records
// differently, this test fails first and explains their failures.
TEST(Damage, SampleLayoutIsAsExpected) {
  Sample s;
  ASSERT_EQ(s.file.size(), 6u * P);
  EXPECT_EQ(s.long_id & 0xFFFFFF, 2u);
  EXPECT_TRUE(brokenPages(s.file).empty());
  EXPECT_EQ(kvw::slotOffsets(s.file, P, 2).size(), 4u);  // three short, one long piece, no free slot
  EXPECT_EQ(s.file[kvw::pageOffset(P, 2) + 1], 0);
}

TEST(Damage, HeaderFaultsLeavePageOneIntact) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    // Counted from the start of the file, which is also the start of page 1.
    size_t offset;
    // Numbers are expected low byte first: 4096 is 0x1000 and is stored as 00 10.
    Bytes expect;
  } cases[] = {
      {"magic", [](Bytes& f) { kvw::setMagic(f, P, "FPBD"); }, 6, {'F', 'P', 'B', 'D'}},
      {"version", [](Bytes& f) { kvw::setVersion(f, P, 2); }, 10, {2, 0}},
      {"page size", [](Bytes& f) { kvw::setHeaderPageSize(f, P, 4096); }, 12, {0x00, 0x10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    c.damage(s.file);
    EXPECT_TRUE(std::equal(c.expect.begin(), c.expect.end(), s.file.begin() + c.offset));
    EXPECT_TRUE(brokenPages(s.file).empty());
  }
}

TEST(Damage, ChecksumAndSizeFaults) {
  Sample s;
  kvw::breakChecksum(s.file, P, 3);
  EXPECT_EQ(brokenPages(s.file), std::vector<uint32_t>{3});
  kvw::restampPage(s.file, P, 3);
  EXPECT_TRUE(brokenPages(s.file).empty());
  // A bare change of a byte leaves the old checksum in place, unlike the helpers that set a field.
  kvw::flipByte(s.file, 20);  // inside page 1
  EXPECT_EQ(brokenPages(s.file), std::vector<uint32_t>{1});
  kvw::restampAll(s.file, P);
  EXPECT_TRUE(brokenPages(s.file).empty());

  kvw::appendPartialPage(s.file, 100);
  EXPECT_EQ(s.file.size(), 6u * P + 100);
  kvw::truncateFile(s.file, 2 * P + 7);
  EXPECT_EQ(s.file.size(), 2u * P + 7);
  // After the cut only two whole pages and 7 bytes remain, so page 3 can no longer be damaged.
  EXPECT_THROW(kvw::breakChecksum(s.file, P, 3), std::invalid_argument);
}

TEST(Damage, PairingFaults) {
  // The first byte of a page holds its flags, and the four bytes from offset 2 the number of the
  // linked page. Of the flags, mask 0x06 tells the role: 0x06 is a primary page, 0x04 an overflow
  // page.
  auto flags = [](const Bytes& f, uint32_t page) { return f[kvw::pageOffset(P, page)]; };
  auto link = [](const Bytes& f, uint32_t page) { return g32(f, kvw::pageOffset(P, page) + 2); };
  {
    Sample s;
    kvw::pairPages(s.file, P, 2, 4);
    // 0x0E & 0x06 is 0x06, a primary; 0x0C & 0x06 on page 4 is 0x04, its overflow. Both pages name
    // each other.
    EXPECT_EQ(flags(s.file, 2), 0x0E);
    EXPECT_EQ(link(s.file, 2), 4u);
    EXPECT_EQ(flags(s.file, 4), 0x0C);
    EXPECT_EQ(link(s.file, 4), 2u);
    EXPECT_TRUE(brokenPages(s.file).empty());
  }
  {
    Sample s;
    kvw::linkPastEnd(s.file, P, 2);
    EXPECT_GT(link(s.file, 2), 6u);
    EXPECT_TRUE(brokenPages(s.file).empty());
  }
  {
    Sample s;
    kvw::overflowNotLinkingBack(s.file, P, 2, 4, 3);
    EXPECT_EQ(link(s.file, 2), 4u);
    EXPECT_EQ(flags(s.file, 4) & 0x06, 0x04);
    EXPECT_EQ(link(s.file, 4), 3u);
    EXPECT_EQ(flags(s.file, 3) & 0x06, 0x06);  // the page named is a primary
    EXPECT_TRUE(brokenPages(s.file).empty());
  }
  {
    Sample s;
    kvw::primaryLinksToNonOverflow(s.file, P, 2, 3);
    EXPECT_EQ(link(s.file, 2), 3u);
    EXPECT_EQ(flags(s.file, 3) & 0x06, 0x06);
    EXPECT_TRUE(brokenPages(s.file).empty());
  }
  {
    Sample s;
    // Page 6 is the raw page, whose first byte 0x20 has neither role bit set.
    kvw::overflowLinksToNonPrimary(s.file, P, 4, 6);
    EXPECT_EQ(flags(s.file, 4) & 0x06, 0x04);
    EXPECT_EQ(link(s.file, 4), 6u);
    EXPECT_NE(flags(s.file, 6) & 0x06, 0x06);
    EXPECT_TRUE(brokenPages(s.file).empty());
  }
}

TEST(Damage, SlotFaults) {
  {
    Sample s;
    kvw::duplicateSlotId(s.file, P, 2, 2);
    auto slots = kvw::slotOffsets(s.file, P, 2);
    // The last argument is a slot index counted from 0: slot 2 takes over the id of slot 1, the
    // one before it.
    EXPECT_EQ(s.file[slots[1] + 1], s.file[slots[2] + 1]);
    EXPECT_TRUE(brokenPages(s.file).empty());
  }
  {
    Sample s;
    kvw::setSlotId(s.file, P, 5, 0, 200);
    EXPECT_EQ(s.file[kvw::slotOffsets(s.file, P, 5)[0] + 1], 200);
    EXPECT_TRUE(brokenPages(s.file).empty());
  }
  {
    Sample s;
    kvw::setSlotLength(s.file, P, 5, 1, 0);
    EXPECT_EQ(kvw::slotOffsets(s.file, P, 5).size(), 1u);  // the walk stops at it
    EXPECT_TRUE(brokenPages(s.file).empty());
  }
  {
    Sample s;
    size_t before = kvw::slotOffsets(s.file, P, 5).size();
    kvw::overrunSlot(s.file, P, 5, 1);
    // The first slot is 16 bytes long, a 4-byte head and 12 bytes of data, so the second begins 16
    // bytes into the slot area.
    size_t at = kvw::pageOffset(P, 5) + kvw::slotAreaStart(P) + 16;  // second slot
    // The first byte of a slot is its length in units of 16 bytes. The end is compared with P - 2,
    // so the last two bytes of the page are out of bounds for a slot.
    EXPECT_GT(at + s.file[at] * 16, kvw::pageOffset(P, 5) + P - 2);
    EXPECT_LT(kvw::slotOffsets(s.file, P, 5).size(), before);
    EXPECT_TRUE(brokenPages(s.file).empty());
  }
  {
    Sample s;
    uint8_t was = s.file[kvw::pageOffset(P, 5) + 1];
    kvw::setFreeUnits(s.file, P, 5, uint8_t(was + 1));
    EXPECT_EQ(s.file[kvw::pageOffset(P, 5) + 1], was + 1);
    EXPECT_TRUE(brokenPages(s.file).empty());
  }
  Sample s;
  EXPECT_THROW(kvw::setSlotId(s.file, P, 5, 9, 1), std::invalid_argument);
  // Index 0 has no slot before it whose id could be copied.
  EXPECT_THROW(kvw::duplicateSlotId(s.file, P, 5, 0), std::invalid_argument);
}

TEST(Damage, PieceChainLoopAndErrorSignature) {
  Sample s;
  // The first piece now names itself as the next one, so a reader that follows the links without a
  // limit would not come to an end.
  kvw::setNextPiece(s.file, P, s.long_id, s.long_id);
  size_t data = kvw::recordDataOffset(s.file, P, s.long_id);
  // The link to the next piece lies in the four bytes just before the data of a piece.
  EXPECT_EQ(g32(s.file, data - 4), s.long_id);
  EXPECT_TRUE(brokenPages(s.file).empty());
  EXPECT_THROW(kvw::setNextPiece(s.file, P, kvw::recordId(2, 1), 0), std::invalid_argument);  // short

  size_t rec = kvw::recordDataOffset(s.file, P, kvw::recordId(5, 1));
  EXPECT_EQ(s.file[rec], 's');
  kvw::writeErrorSignature(s.file, P, rec + 2, 6);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(g16(s.file, rec + 2 + 2 * i), 0x000C);
  // The byte before the start of the signature must stay as it was.
  EXPECT_EQ(s.file[rec + 1], 's');
  EXPECT_TRUE(brokenPages(s.file).empty());
  // Across a page boundary both pages are restamped.
  kvw::writeErrorSignature(s.file, P, 3 * P - 5, 8);
  EXPECT_TRUE(brokenPages(s.file).empty());
  // Page 5 has no slot with id 9, and the helper throws instead of returning an offset.
  EXPECT_THROW(kvw::recordDataOffset(s.file, P, kvw::recordId(5, 9)), std::invalid_argument);
}

}  // namespace
