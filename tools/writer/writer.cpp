// The data file writer's page builder.
//
// File layout written here (all integers little-endian):
//   every page: flags (1), free units (1), link (4), 8 bytes (page 1: magic
//   "DBPF", version 1, page size), slot area of U = (P - 8) / 16 units
//   starting at S = P - 2 - 16 U, checksum (CRC over the first P - 2 bytes)
//   at P - 2.
//   slot: length in units (1), slot id (1: 0 free, 1..127), then
//     short form: type (2, top bit clear), data padded to the slot;
//     long form:  0x8000 + type (2), record size (2), first-piece id (4),
//                 next-piece id (4, page 0 ends the chain), data part.
// Page 1's slot 1 holds the special record directory: a count (2) and
// (special id, record id) pairs of 4 + 4 bytes.
#include "tools/writer/writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace kvw {

namespace {

// Tables for eight bytes at a time: T[0] is the byte table, T[k] advances
// a byte's contribution by k more bytes.
using CrcTables = std::array<std::array<uint16_t, 256>, 8>;

// Built at compile time, so the tables are ready before any code runs. Row 0 runs one byte through
// eight shift steps; each later row takes the row before it through one more zero byte, which is
// what lets crc16 combine eight lookups.
constexpr CrcTables makeCrcTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint16_t crc = uint16_t(i);
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    t[0][i] = crc;
  }
  for (size_t k = 1; k < 8; ++k)
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = uint16_t((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
  return t;
}

// constexpr keeps the tables constant and free of start-up order, so crc16 can be called at any
// time.
constexpr CrcTables CRC_TABLES = makeCrcTables();

// Page state word: bit 31 record page, bits 0..7 units in use, bits 8..15
// slots in use (slot ids are handed out 1, 2, 3, ... in page order).
constexpr uint32_t STATE_RECORDS = 0x80000000u;
// Slot ids end up in the top byte of a record id, see recordId(). With one unit as the smallest
// slot, the largest page size also has exactly 127 units, so ids cannot run out before space does.
constexpr uint32_t MAX_SLOT_ID = 127;
constexpr uint16_t SLOT_LONG = 0x8000;
constexpr uint16_t TYPE_TABLE = 0x7F01;
// Bytes in front of the data within a slot; unit counts have to include them. The long form
// carries its total size and both links in every piece, so each piece pays all 14 bytes.
constexpr size_t SHORT_HEADER = 4;
constexpr size_t LONG_HEADER = 14;

// The 8 bytes taken off are the 6-byte page header and the 2-byte checksum. A 512-byte page has
// 504 / 16 = 31 units.
uint32_t unitsOf(uint32_t page_size) { return (page_size - 8) / 16; }
// The area is measured back from the checksum, so bytes that do not fill a unit lie between header
// and area. For 512 bytes it starts at 512 - 2 - 496 = 14.
uint32_t areaStart(uint32_t page_size) { return page_size - 2 - unitsOf(page_size) * 16; }
uint32_t unitsFor(size_t bytes) { return uint32_t((bytes + 15) / 16); }

// Callers pass !pages_.empty(): the constructor adds page 1 and finish() empties the vector, so
// emptiness marks a finished builder.
void requireLive(bool live) {
  if (!live) throw std::logic_error("the data file builder has already finished");
}

// Must be the last write to a page, since the checksum covers everything before its own two bytes.
void stamp(uint8_t* page, uint32_t page_size) {
  uint16_t crc = crc16(std::span<const uint8_t>(page, page_size - 2));
  page[page_size - 2] = uint8_t(crc);
  page[page_size - 1] = uint8_t(crc >> 8);
}

void store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Passing an earlier result as crc continues the checksum over a further run of bytes, as there is
// no final step to undo.
uint16_t crc16(std::span<const uint8_t> bytes, uint16_t crc) {
  const auto& t = CRC_TABLES;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  for (; n >= 8; n -= 8, p += 8) {
    // The 16-bit CRC so far overlaps only the first two bytes of the block; the other six go to
    // their tables unmixed. The first byte has seven more behind it and so uses t[7], the last
    // uses t[0].
    uint16_t x = uint16_t(crc ^ (p[0] | (p[1] << 8)));
    crc = uint16_t(t[7][x & 0xFF] ^ t[6][x >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                   t[1][p[6]] ^ t[0][p[7]]);
  }
  // The last 0 to 7 bytes go singly; both loops give the same result for the same bytes, so the
  // split never shows.
  for (; n > 0; --n, ++p) crc = uint16_t((crc >> 8) ^ t[0][(crc ^ *p) & 0xFF]);
  return crc;
}

// Only ever lengthens, filling with zeros, so fields can be put in any order and gaps read as
// zero. It must run before a pointer into the vector is taken, because resizing may move the
// bytes.
static void growTo(std::vector<uint8_t>& out, size_t end) {
  if (out.size() < end) out.resize(end, 0);
}

void put16(std::vector<uint8_t>& out, size_t offset, uint16_t value) {
  growTo(out, offset + 2);
  store16(out.data() + offset, value);
}

void put32(std::vector<uint8_t>& out, size_t offset, uint32_t value) {
  growTo(out, offset + 4);
  store32(out.data() + offset, value);
}

void putDouble(std::vector<uint8_t>& out, size_t offset, double value) {
  uint64_t bits;
  // Copying the bit pattern into an integer and storing it by shifts gives the same byte order on
  // any host.
  std::memcpy(&bits, &value, sizeof bits);
  growTo(out, offset + 8);
  for (int i = 0; i < 8; ++i) out[offset + i] = uint8_t(bits >> (8 * i));
}

// Text longer than n is cut. "AB" with n = 4 gives A, B, two blanks and a NUL, five bytes in all.
void putText(std::vector<uint8_t>& out, size_t offset, std::string_view text, size_t n) {
  growTo(out, offset + n + 1);
  size_t take = std::min(text.size(), n);
  std::memcpy(out.data() + offset, text.data(), take);
  std::memset(out.data() + offset + take, ' ', n - take);
  out[offset + n] = 0;
}

// The builder's private work: slot placement and long-record pieces.
struct BuilderAccess {
  static bool isRecordPage(const DataFileBuilder& b, uint32_t page) {
    return page >= 1 && page <= b.pages_.size() && (b.page_state_[page - 1] & STATE_RECORDS);
  }
  static uint32_t usedUnits(const DataFileBuilder& b, uint32_t page) { return b.page_state_[page - 1] & 0xFF; }
  static uint32_t usedSlots(const DataFileBuilder& b, uint32_t page) {
    return (b.page_state_[page - 1] >> 8) & 0xFF;
  }
  static uint32_t freeUnits(const DataFileBuilder& b, uint32_t page) {
    // Page 1 and raw pages lack the record bit and so report 0 free units, which keeps records off
    // them.
    if (!isRecordPage(b, page) || usedSlots(b, page) >= MAX_SLOT_ID) return 0;
    return unitsOf(b.page_size_) - usedUnits(b, page);
  }

  // Takes `units` units of a record page for a new slot; returns the slot's
  // byte offset in the page and its id.
  static std::pair<size_t, uint32_t> placeSlot(DataFileBuilder& b, uint32_t page, uint32_t units) {
    // Nothing is checked here: the caller must know that the units are free. Slots are packed
    // without gaps, so the units in use also give the place of the next slot.
    uint32_t used = usedUnits(b, page), slots = usedSlots(b, page);
    size_t offset = areaStart(b.page_size_) + size_t(used) * 16;
    uint32_t id = slots + 1;
    uint8_t* p = b.pages_[page - 1].data() + offset;
    p[0] = uint8_t(units);
    p[1] = uint8_t(id);
    // The new slot's id is also the new slot count, and both counts stay within a byte because a
    // page has at most 127 units.
    b.page_state_[page - 1] = STATE_RECORDS | (id << 8) | (used + units);
    return {offset, id};
  }

  static uint32_t addShort(DataFileBuilder& b, uint32_t page, uint16_t type, std::span<const uint8_t> data) {
    // The page was zeroed when created, so the padding behind the data needs no writing.
    auto [offset, id] = placeSlot(b, page, unitsFor(data.size() + SHORT_HEADER));
    uint8_t* p = b.pages_[page - 1].data() + offset;
    store16(p + 2, type);
    if (!data.empty()) std::memcpy(p + SHORT_HEADER, data.data(), data.size());
    return recordId(page, id);
  }

  // Writes a long record whose first piece takes `first_units` units of
  // `first_page` (which must have them free); later pieces each start a new
  // record page, which becomes the current page.
  static uint32_t writePieces(DataFileBuilder& b, uint32_t first_page, uint32_t first_units, uint16_t type,
                              std::span<const uint8_t> data) {
    // With 512-byte pages, 1000 bytes starting on an empty page are split into 482 + 482 + 36: two
    // full pages of 496 - 14 bytes, then a piece of 4 units.
    const uint32_t area_units = unitsOf(b.page_size_);
    size_t done = 0;
    uint32_t page = first_page, units = first_units, first_id = 0;
    // Points into a page's own buffer. newRecordPage() may move the vectors inside pages_, but
    // moving a vector keeps its buffer, so the pointer stays good.
    uint8_t* previous = nullptr;
    for (;;) {
      auto [offset, id] = placeSlot(b, page, units);
      uint32_t rid = recordId(page, id);
      // Slot ids start at 1, so a record id is never 0 and 0 can mean "not set yet".
      if (first_id == 0) first_id = rid;
      // A piece's id is known only once it is placed, so each piece is written with a next link of
      // 0 and patched when its successor exists. The last one keeps the 0 that ends the chain.
      if (previous) store32(previous + 10, rid);
      uint8_t* p = b.pages_[page - 1].data() + offset;
      store16(p + 2, uint16_t(SLOT_LONG | type));
      // Every piece carries the size of the whole record, not of its part; callers have made sure
      // that it fits 16 bits.
      store16(p + 4, uint16_t(data.size()));
      store32(p + 6, first_id);
      store32(p + 10, 0);
      size_t part = std::min(size_t(units) * 16 - LONG_HEADER, data.size() - done);
      if (part) std::memcpy(p + LONG_HEADER, data.data() + done, part);
      done += part;
      previous = p;
      // Tested after the first piece, so an empty record still gets one piece.
      if (done >= data.size()) break;
      page = b.newRecordPage();
      units = std::min(area_units, unitsFor(data.size() - done + LONG_HEADER));
    }
    return first_id;
  }
};

DataFileBuilder::DataFileBuilder(uint32_t page_size) : page_size_(page_size) {
  // The upper bound gives 2040 / 16 = 127 units, which keeps unit counts and slot ids within their
  // ranges.
  if (page_size < 64 || page_size > 2048) throw std::invalid_argument("page size must be 64 to 2048");
  // Page 1's slot area must not begin inside its file header (bytes 0..13).
  if (areaStart(page_size) < 14) throw std::invalid_argument("slot area would overlap the file header");
  std::vector<uint8_t> first(page_size, 0);
  first[0] = FLAG_PRIMARY | FLAG_RECORDS;
  store32(&first[2], 1);
  std::memcpy(&first[6], "DBPF", 4);
  store16(&first[10], 1);
  store16(&first[12], uint16_t(page_size));
  pages_.push_back(std::move(first));
  // Page 1 is a record page, but its slot area is kept for the directory.
  page_state_.push_back(0);
}

uint32_t DataFileBuilder::pageCount() const { return uint32_t(pages_.size()); }

uint32_t DataFileBuilder::newRecordPage() {
  requireLive(!pages_.empty());
  // recordId() leaves 24 bits for the page number, below the slot id.
  if (pages_.size() >= 0xFFFFFF) throw std::length_error("too many pages");
  uint32_t page = uint32_t(pages_.size() + 1);
  std::vector<uint8_t> bytes(page_size_, 0);
  bytes[0] = FLAG_PRIMARY | FLAG_RECORDS;
  store32(&bytes[2], page);
  pages_.push_back(std::move(bytes));
  page_state_.push_back(STATE_RECORDS);
  current_page_ = page;
  return page;
}

uint32_t DataFileBuilder::addRecord(uint16_t type, std::span<const uint8_t> data) {
  requireLive(!pages_.empty());
  if (type & SLOT_LONG) throw std::invalid_argument("record type above 0x7FFF");
  size_t need = data.size() + SHORT_HEADER;
  // Measured against a whole empty page, not the space left: with 512-byte pages, up to 492 bytes
  // of data stay in short form.
  if (need > size_t(unitsOf(page_size_)) * 16) return addLongRecord(type, data, 0);
  uint32_t units = unitsFor(need);
  // One new page is always enough, as the size was checked above. Units left on the old page can
  // still be filled through addRecordOnPage().
  if (current_page_ == 0 || BuilderAccess::freeUnits(*this, current_page_) < units) newRecordPage();
  return BuilderAccess::addShort(*this, current_page_, type, data);
}

uint32_t DataFileBuilder::addRecordOnPage(uint32_t page, uint16_t type, std::span<const uint8_t> data) {
  requireLive(!pages_.empty());
  if (type & SLOT_LONG) throw std::invalid_argument("record type above 0x7FFF");
  size_t need = data.size() + SHORT_HEADER;
  if (need > size_t(unitsOf(page_size_)) * 16) return 0;
  // Unlike addRecord(), this neither starts a page nor changes the current one. Page 1, raw pages
  // and unknown page numbers also end here with 0.
  if (BuilderAccess::freeUnits(*this, page) < unitsFor(need)) return 0;
  return BuilderAccess::addShort(*this, page, type, data);
}

uint32_t DataFileBuilder::addLongRecord(uint16_t type, std::span<const uint8_t> data, uint32_t first_piece_units) {
  requireLive(!pages_.empty());
  if (type & SLOT_LONG) throw std::invalid_argument("record type above 0x7FFF");
  if (data.size() > 0xFFFF) throw std::invalid_argument("record larger than 65535 bytes");
  const uint32_t area_units = unitsOf(page_size_);
  if (first_piece_units > area_units) throw std::invalid_argument("first piece larger than a page");
  // Units the record would take in one piece; it caps the automatic choice so that a short record
  // does not claim the rest of the page.
  uint32_t whole = unitsFor(data.size() + LONG_HEADER);
  uint32_t units = first_piece_units;
  if (units == 0) {
    // A single unit would hold only 2 data bytes after the 14-byte header, so at least two are
    // asked for.
    if (current_page_ == 0 || BuilderAccess::freeUnits(*this, current_page_) < 2) newRecordPage();
    units = std::min(BuilderAccess::freeUnits(*this, current_page_), whole);
  } else if (current_page_ == 0 || BuilderAccess::freeUnits(*this, current_page_) < units) {
    newRecordPage();
  }
  return BuilderAccess::writePieces(*this, current_page_, units, type, data);
}

uint32_t DataFileBuilder::addRawPage(std::span<const uint8_t> content) {
  uint32_t page = reservePage();
  setRawPage(page, content);
  return page;
}

// The page's state stays 0, which marks it as raw: no slots are placed on it and finish() only
// stamps it. The current record page is left as it was.
uint32_t DataFileBuilder::reservePage() {
  requireLive(!pages_.empty());
  if (pages_.size() >= 0xFFFFFF) throw std::length_error("too many pages");
  pages_.emplace_back(page_size_, 0);
  page_state_.push_back(0);
  return uint32_t(pages_.size());
}

void DataFileBuilder::setRawPage(uint32_t page, std::span<const uint8_t> content) {
  // Page 1 needs its own test because its state is also 0 until finish().
  if (page < 2 || page > pages_.size() || (page_state_[page - 1] & STATE_RECORDS))
    throw std::invalid_argument("not a raw page");
  if (content.size() > page_size_ - 2) throw std::invalid_argument("raw page content too long");
  auto& bytes = pages_[page - 1];
  // Clearing first means a second call leaves nothing of longer, earlier content behind.
  std::fill(bytes.begin(), bytes.end(), 0);
  std::copy(content.begin(), content.end(), bytes.begin());
}

void DataFileBuilder::setSpecial(uint32_t special_id, uint32_t record_id) {
  requireLive(!pages_.empty());
  // Setting an id again replaces its record and keeps its place in the directory, so each special
  // id appears once.
  for (auto& entry : specials_) {
    if (entry.first == special_id) {
      entry.second = record_id;
      return;
    }
  }
  specials_.emplace_back(special_id, record_id);
}

std::vector<uint8_t> DataFileBuilder::finish() {
  requireLive(!pages_.empty());
  if (specials_.size() > 0xFFFF) throw std::length_error("too many special records");
  std::vector<uint8_t> directory(2 + 8 * specials_.size(), 0);
  store16(directory.data(), uint16_t(specials_.size()));
  for (size_t i = 0; i < specials_.size(); ++i) {
    store32(&directory[2 + 8 * i], specials_[i].first);
    store32(&directory[6 + 8 * i], specials_[i].second);
  }
  const uint32_t area_units = unitsOf(page_size_);
  const uint32_t start = areaStart(page_size_);
  // Until now page 1 refused records, so the directory is sure to get slot 1.
  page_state_[0] = STATE_RECORDS;
  // With 512-byte pages, 61 entries (490 bytes) still fit one slot; 62 need the long form, whose
  // later pieces add pages. This has to happen before the pages are written out below.
  if (directory.size() + SHORT_HEADER <= size_t(area_units) * 16) {
    BuilderAccess::addShort(*this, 1, TYPE_TABLE, directory);
  } else {
    if (directory.size() > 0xFFFF) throw std::length_error("special record directory too large");
    BuilderAccess::writePieces(*this, 1, area_units, TYPE_TABLE, directory);
  }

  std::vector<uint8_t> file;
  file.reserve(pages_.size() * size_t(page_size_));
  for (size_t i = 0; i < pages_.size(); ++i) {
    uint8_t* p = pages_[i].data();
    if (page_state_[i] & STATE_RECORDS) {
      uint32_t used = page_state_[i] & 0xFF;
      // The free units become one slot with id 0 behind the used ones; a full page gets none,
      // since its area ends at the checksum.
      uint32_t free = area_units - used;
      p[1] = uint8_t(free);
      if (free) {
        p[start + used * 16] = uint8_t(free);
        p[start + used * 16 + 1] = 0;
      }
    }
    stamp(p, page_size_);
    file.insert(file.end(), pages_[i].begin(), pages_[i].end());
    // Releases each page once copied, so the pages and the file are not both held in full.
    std::vector<uint8_t>().swap(pages_[i]);
  }
  pages_.clear();
  page_state_.clear();
  specials_.clear();
  current_page_ = 0;
  return file;
}

void restampPage(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page) {
  // Pages that do not lie wholly within the file are skipped silently.
  if (page == 0 || page_size < 3) return;
  size_t offset = size_t(page - 1) * page_size;
  if (offset + page_size > file.size()) return;
  stamp(file.data() + offset, page_size);
}

void restampAll(std::vector<uint8_t>& file, uint32_t page_size) {
  // A page size of 0 would keep the loop below from ever ending.
  if (page_size < 3) return;
  for (size_t page = 1; size_t(page) * page_size <= file.size(); ++page)
    restampPage(file, page_size, uint32_t(page));
}

void flipByte(std::vector<uint8_t>& file, size_t offset) {
  if (offset >= file.size()) throw std::out_of_range("flipByte past the end of the file");
  // XOR with a nonzero value always changes the byte, and a second call at the same offset
  // restores it.
  file[offset] ^= 0xA5;
}

void writeFile(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot create " + path);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  // Closing flushes what is still buffered, so the check has to follow it to catch late write
  // errors.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace kvw
