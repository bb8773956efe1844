// The record store: finds records by record id, copies their data, and
// walks all the records of a file in page and slot order.
//
// Every slot is tested before it is used: a slot of length 0, or one that
// runs past the end of the slot area, is bad (error 8). A good slot lies
// wholly inside its page's slot area, so its fields and data can be read
// without further checks.
#include <algorithm>
#include <bitset>
#include <cstring>
#include <vector>

#include "engine/coding.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/format.h"

namespace kv {
namespace {

constexpr uint32_t MAX_PAGE_NUMBER = 0xFFFFFF;  // record ids hold 24 bits

// Pages past this number are not noted in `walked_slot_ids`: the note of a
// file takes at most this many words, whatever its size.
constexpr uint32_t MAX_NOTED_PAGE = 1u << 18;
constexpr uint32_t PAGE_WALKED = 1;
constexpr uint32_t MAX_NOTED_ID = 31;

// Notes that the walk went through the whole slot area of `page_number`
// without a bad slot, meeting the ids in `seen`.
void noteWalkedPage(DataFile& file, uint32_t page_number, const std::bitset<256>& seen) {
  if (page_number >= MAX_NOTED_PAGE) return;
  static constexpr std::bitset<256> NOTED_IDS(~uint64_t(0) >> (63 - MAX_NOTED_ID) & ~uint64_t(1));
  const uint32_t ids = PAGE_WALKED | uint32_t((seen & NOTED_IDS).to_ullong());
  if (file.walked_slot_ids.size() <= page_number) file.walked_slot_ids.resize(size_t(page_number) + 1);
  file.walked_slot_ids[page_number] = ids;
}

// True when `page`, just obtained through getPage for `record_id`, is the
// page the walk stopped in, unchanged since.
bool atWalkPlace(const DataFile& file, uint32_t record_id, PageRef page) {
  const WalkPlace& place = file.place;
  return file.tuning.record_walk_resume && place.valid && place.record_id == record_id &&
         place.page == page.data() && place.changes == file.engine->cache.changes;
}

int badSlot(DataFile& file, uint32_t page_number, uint32_t id_byte) {
  EngineErrorReport report;
  report.file = &file;
  report.page = page_number;
  report.slot = id_byte;
  return raiseEngineError(*file.engine, ENGINE_BAD_SLOT, report);
}

// Walks the slot area of `page` to the first slot whose id byte is
// `slot_id`: 0 with the slot, 1 at the end of the area, -1 on a bad slot
// met first (error 8 raised; `page` is invalid afterwards).
int walkToSlot(DataFile& file, PageRef page, uint32_t page_number, uint32_t slot_id, SlotInfo& out) {
  const uint32_t page_size = uint32_t(page.size());
  if (page_size < MIN_PAGE_SIZE) return 1;
  const uint32_t end = slotAreaEnd(page_size);
  uint32_t pos = slotAreaStart(page_size);
  // The area is a whole number of units, so at least one unit remains at pos.
  while (pos < end) {
    const uint32_t units = page[pos + SLOT_LENGTH_OFFSET];
    const uint32_t id = page[pos + SLOT_ID_OFFSET];
    if (units == 0 || units * SLOT_UNIT > end - pos) return badSlot(file, page_number, id);
    if (id == slot_id) {
      out = SlotInfo{pos, units, id};
      return 0;
    }
    pos += units * SLOT_UNIT;
  }
  return 1;
}

// Finds the record's page and slot. 0, or -1 when it cannot be found (a
// page past the end or no such slot: nothing raised; a page that cannot
// be read or a bad slot: error raised). Only the slot's offset is handed
// back, and slotAt reads the rest from the page: a slot record passed
// through memory made the read that follows wait for it.
int locateRecord(DataFile& file, uint32_t record_id, PageRef& page, uint32_t& offset) {
  if (const int rc = getPage(file, recordPage(record_id), page); rc != 0) return rc < 0 ? -1 : READ_UNREPORTED;
  // The record the walk just gave out: its slot is known, and every slot
  // before it was found sound.
  if (atWalkPlace(file, record_id, page)) {
    offset = file.place.offset;
    return 0;
  }
  SlotInfo slot;
  if (const int rc = walkToSlot(file, page, recordPage(record_id), recordSlot(record_id), slot); rc != 0)
    return rc < 0 ? -1 : READ_UNREPORTED;
  offset = slot.offset;
  return 0;
}

// The slot at `offset` of `page`, where a sound slot was found.
SlotInfo slotAt(PageRef page, uint32_t offset) {
  return SlotInfo{offset, page[offset + SLOT_LENGTH_OFFSET], page[offset + SLOT_ID_OFFSET]};
}

bool isLong(uint16_t type_word) { return (type_word & SLOT_LONG) != 0; }

// Reads a long record whose first piece is `slot` of `page`, at most
// `buffer_size` bytes. The pieces' parts are copied in chain order until
// the record's size or the buffer is filled or the chain ends. Each piece
// gives at least one byte, so the chain is followed a bounded number of
// times; a piece met twice is a loop and makes the record unreadable.
// Notes in `agreement` the first field in which the piece at `s` differs
// from the first piece (its type word, size and first-piece id given).
void comparePiece(const uint8_t* s, uint32_t first_word, uint32_t first_size, uint32_t first_id,
                  PieceAgreement& agreement) {
  if (agreement.field != PIECES_AGREE) return;
  const uint32_t word = u16At(s + SLOT_TYPE_OFFSET), size = u16At(s + LONG_SIZE_OFFSET),
                 id = u32At(s + LONG_FIRST_OFFSET);
  if (word != first_word)
    agreement = {PIECE_TYPE, first_word, word};
  else if (size != first_size)
    agreement = {PIECE_SIZE, first_size, size};
  else if (id != first_id)
    agreement = {PIECE_FIRST, first_id, id};
}

int readLongRecord(DataFile& file, uint32_t record_id, PageRef page, SlotInfo slot, uint8_t* buffer,
                   uint32_t buffer_size, uint32_t* size, uint32_t* type, PieceAgreement* agreement = nullptr) {
  const uint8_t* s = page.data() + slot.offset;
  uint32_t last_size = u16At(s + LONG_SIZE_OFFSET);
  uint32_t last_word = u16At(s + SLOT_TYPE_OFFSET);
  const uint32_t first_size = last_size, first_word = last_word, first_id = u32At(s + LONG_FIRST_OFFSET);
  if (buffer && buffer_size > 0) {
    uint32_t remaining = buffer_size;
    uint32_t piece_id = record_id;
    std::vector<uint32_t> pieces;
    while (true) {
      s = page.data() + slot.offset;
      last_size = u16At(s + LONG_SIZE_OFFSET);
      last_word = u16At(s + SLOT_TYPE_OFFSET);
      if (agreement) comparePiece(s, first_word, first_size, first_id, *agreement);
      remaining = std::min(remaining, last_size);
      const uint32_t n = std::min(slot.units * SLOT_UNIT - LONG_DATA_OFFSET, remaining);
      std::memcpy(buffer, s + LONG_DATA_OFFSET, n);
      buffer += n;
      remaining -= n;
      const uint32_t next_id = u32At(s + LONG_NEXT_OFFSET);
      if (remaining == 0 || recordPage(next_id) == 0) break;
      if (pieces.empty()) pieces.reserve(16);
      pieces.push_back(piece_id);
      piece_id = next_id;
      uint32_t offset = 0;
      if (const int rc = locateRecord(file, piece_id, page, offset); rc != 0) return rc;
      slot = slotAt(page, offset);
    }
    if (!pieces.empty()) {
      pieces.push_back(piece_id);
      std::sort(pieces.begin(), pieces.end());
      if (std::adjacent_find(pieces.begin(), pieces.end()) != pieces.end()) return READ_UNREPORTED;
    }
  }
  if (size) *size = last_size;
  if (type) *type = last_word & ~uint32_t(SLOT_LONG);
  return 0;
}

// A short record's bytes: its slot's whole data area.
Bytes shortRecordBytes(PageRef page, SlotInfo slot) {
  return page.subspan(slot.offset + SHORT_DATA_OFFSET, slot.units * SLOT_UNIT - SHORT_DATA_OFFSET);
}

// Reads the record in `slot` of `page` (record id `record_id`).
int readFromSlot(DataFile& file, uint32_t record_id, PageRef page, SlotInfo slot, uint8_t* buffer,
                 uint32_t buffer_size, uint32_t* size, uint32_t* type, PieceAgreement* agreement = nullptr) {
  const uint8_t* s = page.data() + slot.offset;
  const uint16_t word = u16At(s + SLOT_TYPE_OFFSET);
  if (isLong(word)) return readLongRecord(file, record_id, page, slot, buffer, buffer_size, size, type, agreement);
  const Bytes bytes = shortRecordBytes(page, slot);
  const uint32_t data_size = uint32_t(bytes.size());
  if (buffer) std::memcpy(buffer, bytes.data(), std::min(buffer_size, data_size));
  if (size) *size = data_size;
  if (type) *type = word;
  return 0;
}

// The walk re-finds its place from the record id, or takes it up where it
// stopped when the page is unchanged since (WalkPlace). Within a page, a
// slot whose id occurred earlier in the same page is passed over: its
// record id names the earlier slot, so it cannot be read on its own, and
// passing over it keeps the walk from repeating itself. 0 with the next
// record's id, page and slot offset; 1 after the last record; -1 on
// failure. (Only the offset is handed back: the caller reads the slot's
// length and id from the page.)
int walkToNextRecord(DataFile& file, uint32_t& record_id, PageRef& page, uint32_t& slot_offset) {
  uint32_t page_number = recordPage(record_id);
  const uint32_t start_slot = recordSlot(record_id);
  // The ids met in the current page are kept in the walk's place itself,
  // which is marked unusable until the walk gives out its next record.
  WalkPlace& place = file.place;
  std::bitset<256>& seen = place.seen;
  uint32_t pos = 0;

  if (start_slot != 0) {
    if (getPage(file, page_number, page) != 0) return -1;
    const bool resume = atWalkPlace(file, record_id, page);
    place.valid = false;
    if (resume) {
      pos = place.next;
    } else {
      seen.reset();
      // Walk to the named slot, noting every id met on the way.
      const uint32_t end = slotAreaEnd(uint32_t(page.size()));
      pos = slotAreaStart(uint32_t(page.size()));
      bool found_start = false;
      while (pos < end && !found_start) {
        const uint32_t units = page[pos + SLOT_LENGTH_OFFSET];
        const uint32_t id = page[pos + SLOT_ID_OFFSET];
        if (units == 0 || units * SLOT_UNIT > end - pos) return badSlot(file, page_number, id);
        seen.set(id);
        found_start = id == start_slot;
        pos += units * SLOT_UNIT;
      }
      if (!found_start) return -1;
    }
  } else {
    place.valid = false;
    seen.reset();
    if (page_number == 0) page_number = 1;
    int rc = getPage(file, page_number, page);
    if (rc != 0) return rc;
    pos = slotAreaStart(uint32_t(page.size()));
    if (!(page[PAGE_FLAGS_OFFSET] & PAGE_RECORDS)) pos = slotAreaEnd(uint32_t(page.size()));
  }

  // Whether the walk of this page began at the start of its slot area (or
  // met every slot up to where it took up the walk).
  bool whole_area = true;
  if (start_slot == 0 && !(page[PAGE_FLAGS_OFFSET] & PAGE_RECORDS)) whole_area = false;
  while (true) {
    const uint32_t end = slotAreaEnd(uint32_t(page.size()));
    while (pos < end) {
      const uint32_t units = page[pos + SLOT_LENGTH_OFFSET];
      const uint32_t id = page[pos + SLOT_ID_OFFSET];
      if (units == 0 || units * SLOT_UNIT > end - pos) return badSlot(file, page_number, id);
      const SlotInfo slot{pos, units, id};
      pos += units * SLOT_UNIT;
      if (id == 0 || seen.test(id)) continue;  // free slot, or an id met before in this page
      seen.set(id);
      const uint8_t* s = page.data() + slot.offset;
      // A long-form piece whose first piece lies in another page continues
      // a record that is visited at its first piece.
      if (isLong(u16At(s + SLOT_TYPE_OFFSET)) && recordPage(u32At(s + LONG_FIRST_OFFSET)) != page_number)
        continue;
      record_id = makeRecordId(page_number, id);
      slot_offset = slot.offset;
      if (file.tuning.record_walk_resume) {
        place.record_id = record_id;
        place.page = page.data();
        place.changes = file.engine->cache.changes;
        place.offset = slot.offset;
        place.next = pos;
        place.valid = true;
      }
      return 0;
    }
    if (whole_area) noteWalkedPage(file, page_number, seen);
    if (page_number >= MAX_PAGE_NUMBER) return 1;
    ++page_number;
    int rc = getPage(file, page_number, page);
    if (rc != 0) return rc;
    seen.reset();
    pos = slotAreaStart(uint32_t(page.size()));
    whole_area = (page[PAGE_FLAGS_OFFSET] & PAGE_RECORDS) != 0;
    if (!whole_area) pos = slotAreaEnd(uint32_t(page.size()));
  }
}

// readRecordAlloc of the record in `slot` of `page`, already located.
int readSlotAlloc(DataFile& file, uint32_t record_id, PageRef page, SlotInfo slot, std::vector<uint8_t>& data,
                  uint32_t* size, uint32_t* type, PieceAgreement* agreement = nullptr) {
  const uint8_t* s = page.data() + slot.offset;
  const uint16_t word = u16At(s + SLOT_TYPE_OFFSET);
  if (!isLong(word)) {
    // Copied as it stands.
    const Bytes bytes = shortRecordBytes(page, slot);
    data.assign(bytes.begin(), bytes.end());
    if (size) *size = uint32_t(bytes.size());
    if (type) *type = word;
    return 0;
  }
  const uint32_t amount = u16At(s + LONG_SIZE_OFFSET);
  data.resize(amount);
  if (const int rc = readFromSlot(file, record_id, page, slot, data.data(), amount, size, type, agreement); rc != 0) {
    data.clear();
    return rc;
  }
  return 0;
}

// The answer of a read as the engine's interface gives it: a failure is -1,
// whether the engine reported it or not.
int asAnswered(int rc) { return rc == READ_UNREPORTED ? -1 : rc; }

}  // namespace

int findSlot(DataFile& file, PageRef page, uint32_t page_number, uint32_t slot_id, size_t& slot_offset) {
  // The record the walk just gave out, looked for in a copy of its page:
  // where the copy holds the walked page's bytes up to that slot's id, a
  // walk of the copy's slot area meets the same slots and stops at the
  // same one.
  const WalkPlace& place = file.place;
  if (file.tuning.record_walk_resume && place.valid && place.record_id == makeRecordId(page_number, slot_id) &&
      place.changes == file.engine->cache.changes && page.size() > place.offset + SLOT_ID_OFFSET) {
    const size_t start = slotAreaStart(uint32_t(page.size()));
    const size_t compared = place.offset + SLOT_ID_OFFSET + 1 - start;
    if (page.data() == place.page || std::memcmp(page.data() + start, place.page + start, compared) == 0) {
      slot_offset = place.offset;
      return 0;
    }
  }
  SlotInfo slot;
  int rc = walkToSlot(file, page, page_number, slot_id, slot);
  if (rc == 0) slot_offset = slot.offset;
  return rc;
}

int readRecord(DataFile& file, uint32_t record_id, uint8_t* buffer, uint32_t buffer_size, uint32_t* size,
               uint32_t* type) {
  PageRef page;
  uint32_t offset = 0;
  if (locateRecord(file, record_id, page, offset) != 0) return -1;
  const SlotInfo slot = slotAt(page, offset);
  return asAnswered(readFromSlot(file, record_id, page, slot, buffer, buffer_size, size, type));
}

bool recordExists(DataFile& file, uint32_t record_id) {
  // A page walked whole held sound slots only, so a search of it finds the
  // record exactly when the walk met its id. The page passed its checksum
  // then, and the file's bytes do not change while it is checked.
  const uint32_t page_number = recordPage(record_id);
  const uint32_t slot_id = recordSlot(record_id);
  if (file.tuning.exists_from_walk && page_number < file.walked_slot_ids.size() && slot_id != 0 && slot_id <= MAX_NOTED_ID) {
    const uint32_t ids = file.walked_slot_ids[page_number];
    if (ids & PAGE_WALKED) return (ids >> slot_id) & 1;
  }
  return readRecord(file, record_id, nullptr, 0, nullptr, nullptr) == 0;
}

int readRecordAlloc(DataFile& file, uint32_t record_id, std::vector<uint8_t>& data, uint32_t* size,
                    uint32_t* type) {
  data.clear();
  PageRef page;
  uint32_t offset = 0;
  if (locateRecord(file, record_id, page, offset) != 0) return -1;
  const SlotInfo slot = slotAt(page, offset);
  return asAnswered(readSlotAlloc(file, record_id, page, slot, data, size, type));
}

int nextRecord(DataFile& file, uint32_t& record_id, uint8_t* buffer, uint32_t buffer_size, uint32_t* size,
               uint32_t* type) {
  PageRef page;
  uint32_t offset = 0;
  const int rc = walkToNextRecord(file, record_id, page, offset);
  if (rc != 0) return rc;
  const SlotInfo slot = slotAt(page, offset);
  return asAnswered(readFromSlot(file, record_id, page, slot, buffer, buffer_size, size, type));
}

// Reading with no buffer touches no other page and raises nothing, so the
// record's page is still the one the walk left it in, as readRecordAlloc
// would find it again.
int nextRecordAlloc(DataFile& file, uint32_t& record_id, std::vector<uint8_t>& data,
                    std::span<const uint8_t>& bytes, uint32_t* size, uint32_t* type, int& read_status,
                    uint32_t* read_size, PieceAgreement* pieces) {
  if (pieces) *pieces = PieceAgreement{};
  PageRef page;
  uint32_t offset = 0;
  const int rc = walkToNextRecord(file, record_id, page, offset);
  if (rc != 0) return rc;
  const SlotInfo slot = slotAt(page, offset);
  readFromSlot(file, record_id, page, slot, nullptr, 0, size, type);
  if (!isLong(u16At(page.data() + slot.offset + SLOT_TYPE_OFFSET))) {
    // Where it lies, as readSlotAlloc would copy it.
    bytes = shortRecordBytes(page, slot);
    if (read_size) *read_size = uint32_t(bytes.size());
    read_status = 0;
    return 0;
  }
  data.clear();
  read_status = readSlotAlloc(file, record_id, page, slot, data, read_size, nullptr, pieces);
  bytes = Bytes(data.data(), data.size());
  return 0;
}

}  // namespace kv
