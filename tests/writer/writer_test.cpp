// The page builder, checked against a reader of the format written here in
// the test, independent of both the builder and the engine.
#include "tools/writer/writer.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string_view>

#include "tools/writer/damage.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t bitwiseCrc(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return crc;
}

uint16_t g16(const Bytes& f, size_t at) { return uint16_t(f[at] | (f[at + 1] << 8)); }
uint32_t g32(const Bytes& f, size_t at) { return uint32_t(g16(f, at)) | (uint32_t(g16(f, at + 2)) << 16); }

struct Slot {
  size_t at;  // file offset
  uint32_t units, id;
};

// A minimal reader: the slot walk of a page, and records read by id.
struct Reader {
  const Bytes& f;
  uint32_t P;
  uint32_t units() const { return (P - 8) / 16; }
  uint32_t start() const { return P - 2 - units() * 16; }
  size_t base(uint32_t page) const { return size_t(page - 1) * P; }
  uint32_t pages() const { return uint32_t(f.size() / P); }

  // Slots of a page; fails the test unless they cover the area exactly.
  std::vector<Slot> slots(uint32_t page) const {
    std::vector<Slot> out;
    size_t pos = start(), end = P - 2;
    while (pos < end) {
      uint32_t len = f[base(page) + pos];
      EXPECT_GT(len, 0u) << "page " << page;
      EXPECT_LE(pos + len * 16, end) << "page " << page;
      if (len == 0 || pos + len * 16 > end) break;
      out.push_back({base(page) + pos, len, f[base(page) + pos + 1]});
      pos += len * 16;
    }
    EXPECT_EQ(pos, end) << "page " << page;
    return out;
  }

  const Slot* find(const std::vector<Slot>& s, uint32_t id) const {
    for (const auto& x : s)
      if (x.id == id) return &x;
    return nullptr;
  }

  // Reads record `rid`: its type and data (short: whole slot data area).
  bool read(uint32_t rid, uint16_t& type, Bytes& data, std::vector<uint32_t>* piece_units = nullptr) const {
    auto s = slots(rid & 0xFFFFFF);
    const Slot* slot = find(s, rid >> 24);
    if (!slot) return false;
    uint16_t word = g16(f, slot->at + 2);
    type = word & 0x7FFF;
    if (!(word & 0x8000)) {
      data.assign(f.begin() + slot->at + 4, f.begin() + slot->at + slot->units * 16);
      return true;
    }
    size_t size = g16(f, slot->at + 4);
    data.clear();
    uint32_t piece = rid;
    for (int guard = 0; guard < 1000 && data.size() < size; ++guard) {
      auto ps = slots(piece & 0xFFFFFF);
      const Slot* p = find(ps, piece >> 24);
      if (!p) return false;
      EXPECT_EQ(g16(f, p->at + 2), word);
      EXPECT_EQ(g16(f, p->at + 4), size);
      EXPECT_EQ(g32(f, p->at + 6), rid);
      if (piece_units) piece_units->push_back(p->units);
      size_t part = std::min<size_t>(p->units * 16 - 14, size - data.size());
      data.insert(data.end(), f.begin() + p->at + 14, f.begin() + p->at + 14 + part);
      piece = g32(f, p->at + 10);
      if ((piece & 0xFFFFFF) == 0) break;
    }
    return data.size() == size;
  }

  std::map<uint32_t, uint32_t> specials() const {
    uint16_t type;
    Bytes dir;
    std::map<uint32_t, uint32_t> out;
    if (!read(0x01000001, type, dir)) return out;
    EXPECT_EQ(type, 0x7F01);
    uint16_t n = g16(dir, 0);
    for (size_t i = 0; i < n; ++i) out[g32(dir, 2 + 8 * i)] = g32(dir, 6 + 8 * i);
    return out;
  }
};

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

TEST(WriterCrc, CheckValueAndAgreementWithBitwiseForm) {
  std::string_view digits = "123456789";
  EXPECT_EQ(kvw::crc16(Bytes(digits.begin(), digits.end())), 0x6F91);
  std::mt19937 rng(3);
  for (size_t len : {0, 1, 2, 15, 16, 17, 510, 2046}) {
    Bytes b(len);
    for (auto& x : b) x = uint8_t(rng());
    EXPECT_EQ(kvw::crc16(b), bitwiseCrc(b.data(), b.size())) << len;
    // Continuing a CRC over two halves equals one pass.
    size_t half = len / 2;
    uint16_t first = kvw::crc16(std::span<const uint8_t>(b.data(), half));
    EXPECT_EQ(kvw::crc16(std::span<const uint8_t>(b.data() + half, len - half), first), kvw::crc16(b));
  }
}

TEST(WriterFields, LittleEndianStoresAndBlankPaddedTexts) {
  Bytes b;
  kvw::put16(b, 1, 0x1234);
  kvw::put32(b, 3, 0xA1B2C3D4);
  EXPECT_EQ(b, (Bytes{0, 0x34, 0x12, 0xD4, 0xC3, 0xB2, 0xA1}));
  kvw::putDouble(b, 7, 1.0);  // 0x3FF0000000000000
  EXPECT_EQ(b.size(), 15u);
  EXPECT_EQ(b[13], 0xF0);
  EXPECT_EQ(b[14], 0x3F);
  Bytes t;
  kvw::putText(t, 0, "AB", 4);
  EXPECT_EQ(t, (Bytes{'A', 'B', ' ', ' ', 0}));
  kvw::putText(t, 0, "ABCDEFG", 4);  // cut to the width, still terminated
  EXPECT_EQ(t, (Bytes{'A', 'B', 'C', 'D', 0}));
  EXPECT_EQ(kvw::recordId(0x12A, 3), 0x0300012Au);
}

// Slot area geometry and page 1 of an empty file, for several page sizes.
TEST(WriterPages, GeometryHeaderAndEmptyFile) {
  struct Case {
    uint32_t P, start, units;
  } cases[] = {{512, 14, 31}, {2048, 14, 127}, {64, 14, 3}, {100, 18, 5}, {996, 18, 61}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.P);
    EXPECT_EQ(kvw::slotAreaStart(c.P), c.start);
    EXPECT_EQ(kvw::slotAreaUnits(c.P), c.units);
    kvw::DataFileBuilder b(c.P);
    Bytes f = b.finish();
    ASSERT_EQ(f.size(), c.P);
    EXPECT_EQ(f[0], 0x0E);
    EXPECT_EQ(g32(f, 2), 1u);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(&f[6]), 4), "DBPF");
    EXPECT_EQ(g32(f, 6), 0x46504244u);
    EXPECT_EQ(g16(f, 10), 1);
    EXPECT_EQ(g16(f, 12), c.P);
    EXPECT_EQ(bitwiseCrc(f.data(), c.P), 0);
    EXPECT_EQ(g16(f, c.P - 2), bitwiseCrc(f.data(), c.P - 2));
    // Slot 1: the empty directory (count 0) in one unit, then one free slot.
    Reader r{f, c.P};
    auto s = r.slots(1);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].at, c.start);
    EXPECT_EQ(s[0].id, 1u);
    EXPECT_EQ(s[1].id, 0u);
    EXPECT_EQ(s[1].units, c.units - 1);
    EXPECT_EQ(f[1], c.units - 1);
    EXPECT_TRUE(r.specials().empty());
  }
  EXPECT_THROW(kvw::DataFileBuilder(32), std::invalid_argument);
  EXPECT_THROW(kvw::DataFileBuilder(4096), std::invalid_argument);
  // Sizes of 8 to 15 past a multiple of 16 put the slot area's start before
  // offset 14, over page 1's file header: such files cannot be made.
  for (uint32_t P : {72u, 79u, 1000u, 2047u}) EXPECT_THROW(kvw::DataFileBuilder{P}, std::invalid_argument) << P;
}

// A mixed file: every page intact, slot areas exact, free units right, ids
// unique, every record read back whole.
TEST(WriterPages, MixedFileReadsBackAndEveryPageIsSound) {
  for (uint32_t P : {512u, 2048u}) {
    SCOPED_TRACE(P);
    kvw::DataFileBuilder b(P);
    std::mt19937 rng(P);
    struct Added {
      uint32_t id;
      uint16_t type;
      Bytes data;
    };
    std::vector<Added> added;
    std::set<uint32_t> raw_pages;
    for (int i = 0; i < 400; ++i) {
      size_t n = (i % 17 == 0) ? 3000 + rng() % 3000 : rng() % 300;
      Bytes d = pattern(n, uint8_t(i));
      uint16_t type = uint16_t(0x100 + i % 9);
      added.push_back({b.addRecord(type, d), type, d});
      if (i % 50 == 0) raw_pages.insert(b.addRawPage(pattern(40, 9)));
    }
    uint32_t forced = b.addLongRecord(0x0109, pattern(90, 1));
    added.push_back({forced, 0x0109, pattern(90, 1)});
    b.setSpecial(0x103, added[5].id);
    b.setSpecial(0xFF010001, 77);
    b.setSpecial(0x103, added[6].id);  // entering again replaces
    uint32_t pages = b.pageCount();
    Bytes f = b.finish();
    ASSERT_EQ(f.size(), size_t(pages) * P);
    Reader r{f, P};
    for (uint32_t page = 1; page <= r.pages(); ++page) {
      SCOPED_TRACE(page);
      const uint8_t* p = &f[r.base(page)];
      ASSERT_EQ(bitwiseCrc(p, P), 0);
      if (raw_pages.count(page)) {
        EXPECT_TRUE(std::equal(p, p + 40, pattern(40, 9).begin()));
        continue;
      }
      EXPECT_EQ(p[0], 0x0E);
      EXPECT_EQ(g32(f, r.base(page) + 2), page);
      auto s = r.slots(page);
      std::set<uint32_t> ids;
      uint32_t free_units = 0;
      for (const auto& x : s) {
        if (x.id == 0) {
          free_units += x.units;
        } else {
          EXPECT_LE(x.id, 127u);
          EXPECT_TRUE(ids.insert(x.id).second) << "duplicate id " << x.id;
        }
      }
      EXPECT_EQ(p[1], free_units);
    }
    for (const auto& a : added) {
      uint16_t type;
      Bytes data;
      ASSERT_TRUE(r.read(a.id, type, data)) << std::hex << a.id;
      EXPECT_EQ(type, a.type);
      ASSERT_GE(data.size(), a.data.size());
      EXPECT_LT(data.size() - a.data.size(), 16u);  // padded to the slot at most
      EXPECT_TRUE(std::equal(a.data.begin(), a.data.end(), data.begin()));
      EXPECT_TRUE(std::all_of(data.begin() + a.data.size(), data.end(), [](uint8_t x) { return x == 0; }));
    }
    // The forced long record carries its exact size.
    uint16_t type;
    Bytes data;
    ASSERT_TRUE(r.read(forced, type, data));
    EXPECT_EQ(data.size(), 90u);
    auto sp = r.specials();
    EXPECT_EQ(sp.size(), 2u);
    EXPECT_EQ(sp[0x103], added[6].id);
    EXPECT_EQ(sp[0xFF010001], 77u);
  }
}

TEST(WriterRecords, WorkedSplitsAndPadding) {
  kvw::DataFileBuilder b(512);
  // A 40-byte record takes a 3-unit slot: size 44.
  uint32_t short_id = b.addRecord(0x0104, pattern(40, 1));
  // A 100-byte long record whose first piece is 5 units: 66 + 34 bytes.
  uint32_t long_id = b.addLongRecord(0x0105, pattern(100, 2), 5);
  // What is left of the current page takes the first piece of a record that
  // does not fit a page; the other pieces fill new pages.
  uint32_t big_id = b.addRecord(0x0109, pattern(4131, 3));
  Bytes f = b.finish();
  Reader r{f, 512};
  uint16_t type;
  Bytes data;
  ASSERT_TRUE(r.read(short_id, type, data));
  EXPECT_EQ(data.size(), 44u);
  EXPECT_EQ(r.slots(2)[0].units, 3u);

  std::vector<uint32_t> units;
  ASSERT_TRUE(r.read(long_id, type, data, &units));
  EXPECT_EQ(data, pattern(100, 2));
  // The second piece (34 bytes) starts page 3 in 3 units.
  EXPECT_EQ(units, (std::vector<uint32_t>{5, 3}));
  EXPECT_EQ(long_id & 0xFFFFFF, 2u);
  units.clear();
  ASSERT_TRUE(r.read(big_id, type, data, &units));
  EXPECT_EQ(data, pattern(4131, 3));
  EXPECT_EQ(big_id, kvw::recordId(3, 2));
  EXPECT_EQ(units.front(), 31u - 3);
  size_t held = 0;
  for (uint32_t u : units) held += u * 16 - 14;
  EXPECT_GE(held, 4131u);
  EXPECT_LT(held - 4131, 16u);  // the last piece is no bigger than it needs
}

TEST(WriterRecords, SecondPieceOf66Plus34Split) {
  kvw::DataFileBuilder b(512);
  uint32_t id = b.addLongRecord(0x0105, pattern(100, 2), 5);
  Bytes f = b.finish();
  Reader r{f, 512};
  auto first = r.slots(id & 0xFFFFFF);
  const Slot* s = r.find(first, id >> 24);
  ASSERT_NE(s, nullptr);
  uint32_t next = g32(f, s->at + 10);
  auto second = r.slots(next & 0xFFFFFF);
  const Slot* t = r.find(second, next >> 24);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(std::equal(f.begin() + s->at + 14, f.begin() + s->at + 80, pattern(100, 2).begin()));
  Bytes whole = pattern(100, 2);
  Bytes tail(whole.begin() + 66, whole.end());
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), f.begin() + t->at + 14));
  EXPECT_EQ(g32(f, t->at + 10) & 0xFFFFFF, 0u);  // the chain ends
  EXPECT_EQ(g32(f, t->at + 6), id);
}

TEST(WriterRecords, PagePlacementAndLimits) {
  kvw::DataFileBuilder b(512);
  // 31 one-unit records fill one page exactly; the 32nd starts a new one.
  std::vector<uint32_t> ids;
  for (int i = 0; i < 32; ++i) ids.push_back(b.addRecord(0x0101, pattern(12, uint8_t(i))));
  EXPECT_EQ(ids[0], kvw::recordId(2, 1));
  EXPECT_EQ(ids[30], kvw::recordId(2, 31));
  EXPECT_EQ(ids[31], kvw::recordId(3, 1));
  // A full page takes nothing more; a page with room does.
  EXPECT_EQ(b.addRecordOnPage(2, 0x0101, pattern(12, 0)), 0u);
  EXPECT_EQ(b.addRecordOnPage(3, 0x0101, pattern(12, 0)), kvw::recordId(3, 2));
  EXPECT_EQ(b.addRecordOnPage(1, 0x0101, pattern(12, 0)), 0u);  // page 1 holds the directory
  EXPECT_EQ(b.addRecordOnPage(3, 0x0101, pattern(493, 0)), 0u);  // never fits a page
  uint32_t raw = b.addRawPage(pattern(10, 0));
  EXPECT_EQ(b.addRecordOnPage(raw, 0x0101, pattern(12, 0)), 0u);
  // 2048-byte pages: 127 one-unit records in one page, ids 1 to 127.
  kvw::DataFileBuilder big(2048);
  uint32_t last = 0;
  for (int i = 0; i < 127; ++i) last = big.addRecord(0x0101, pattern(12, 0));
  EXPECT_EQ(last, kvw::recordId(2, 127));
  EXPECT_EQ(big.addRecord(0x0101, pattern(12, 0)), kvw::recordId(3, 1));
  EXPECT_THROW(b.addRecord(0x8001, pattern(4, 0)), std::invalid_argument);
  EXPECT_THROW(b.addLongRecord(0x0101, Bytes(70000)), std::invalid_argument);
  EXPECT_THROW(b.addRawPage(Bytes(511)), std::invalid_argument);
  b.finish();
  EXPECT_THROW(b.finish(), std::logic_error);
  EXPECT_THROW(b.addRecord(0x0101, pattern(4, 0)), std::logic_error);
}

TEST(WriterRecords, ReservedPagesAndLargeDirectory) {
  kvw::DataFileBuilder b(512);
  uint32_t reserved = b.reservePage();
  uint32_t rec = b.addRecord(0x0104, pattern(74, 1));
  b.setRawPage(reserved, pattern(510, 4));
  EXPECT_THROW(b.setRawPage(rec & 0xFFFFFF, pattern(4, 0)), std::invalid_argument);
  // 100 entries need 802 bytes: the directory becomes a long record that
  // starts in page 1's slot 1.
  for (uint32_t i = 0; i < 100; ++i) b.setSpecial(0xFF020000 + i, rec);
  Bytes f = b.finish();
  Reader r{f, 512};
  EXPECT_TRUE(std::equal(f.begin() + 512, f.begin() + 1022, pattern(510, 4).begin()));
  auto sp = r.specials();
  ASSERT_EQ(sp.size(), 100u);
  EXPECT_EQ(sp[0xFF020063], rec);
  EXPECT_EQ(f[1], 0);  // page 1's whole area holds the first piece
  for (uint32_t page = 1; page <= r.pages(); ++page) EXPECT_EQ(bitwiseCrc(&f[r.base(page)], 512), 0);
}

}  // namespace
