/*
 * Plants chosen kinds of damage in a data file image held in memory, editing the vector in place.
 * Field edits go through patchBytes or write their bytes directly, and then restamp the checksum
 * of the pages they touch, so that the planted fault is not hidden behind a bad checksum.
 * breakChecksum, truncateFile and appendPartialPage do no restamping here. Slots and records are
 * found by walking the slot area afresh on each call, so an earlier edit of slot lengths or ids
 * changes what later calls find.
 */
#include "tools/writer/damage.h"

#include <stdexcept>

#include "tools/writer/writer.h"

namespace kvw {

namespace {

uint16_t get16(const std::vector<uint8_t>& f, size_t off) { return uint16_t(f[off] | (f[off + 1] << 8)); }

// Pages count from 1 and must lie wholly inside the file: with 512-byte pages, a file of 1100
// bytes has pages 1 and 2, and page 3 throws.
void needPage(const std::vector<uint8_t>& file, uint32_t page_size, uint32_t page) {
  if (page == 0 || size_t(page) * page_size > file.size()) throw std::invalid_argument("no such page");
}

// The index is the slot's position in the walk, from 0 and with free slots counted, not its id.
// The result is an offset in the file, not in the page.
size_t slotAt(const std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, size_t slot_index) {
  auto slots = slotOffsets(file, page_size, page);
  if (slot_index >= slots.size()) throw std::invalid_argument("no such slot");
  return slots[slot_index];
}

// Restamps every whole page that holds a byte of [offset, offset + count).
void restampRange(std::vector<uint8_t>& file, uint32_t page_size, size_t offset, size_t count) {
  // Without this, offset + count - 1 would wrap below zero for an empty range at offset 0.
  if (count == 0) return;
  // With 512-byte pages, 4 bytes at offset 510 end at 513, so pages 1 and 2 are both restamped.
  uint32_t first = uint32_t(offset / page_size) + 1;
  uint32_t last = uint32_t((offset + count - 1) / page_size) + 1;
  for (uint32_t page = first; page <= last; ++page) restampPage(file, page_size, page);
}

}  // namespace

uint32_t slotAreaUnits(uint32_t page_size) { return (page_size - 8) / 16; }
// The slots end right before the two checksum bytes, and the remainder goes to the front: a
// 512-byte page has 31 units of 16 bytes, which puts the start at 510 - 496 = 14.
uint32_t slotAreaStart(uint32_t page_size) { return page_size - 2 - slotAreaUnits(page_size) * 16; }
size_t pageOffset(uint32_t page_size, uint32_t page) { return size_t(page - 1) * page_size; }

// Gives the file offsets of the slots in page order, each slot's first byte being its length in
// units of 16 bytes.
std::vector<size_t> slotOffsets(const std::vector<uint8_t>& file, uint32_t page_size, uint32_t page) {
  needPage(file, page_size, page);
  std::vector<size_t> slots;
  size_t base = pageOffset(page_size, page);
  size_t pos = slotAreaStart(page_size), end = page_size - 2;
  while (pos < end) {
    size_t length = size_t(file[base + pos]) * 16;
    // A zero length would loop forever and one past the end would leave the page, so the walk
    // stops there and returns only the slots before it.
    if (length == 0 || length > end - pos) break;
    slots.push_back(base + pos);
    pos += length;
  }
  return slots;
}

size_t recordDataOffset(const std::vector<uint8_t>& file, uint32_t page_size, uint32_t record_id) {
  // The low 24 bits are the page and the top byte the slot id: 0x02000005 is slot id 2 on page 5.
  uint32_t page = record_id & 0xFFFFFF, slot = record_id >> 24;
  for (size_t at : slotOffsets(file, page_size, page)) {
    // The top bit of the type word marks the long form, whose header takes 14 bytes instead of 4.
    if (file[at + 1] == slot) return at + ((get16(file, at + 2) & 0x8000) ? 14 : 4);
  }
  throw std::invalid_argument("no such record");
}

void setMagic(std::vector<uint8_t>& file, uint32_t page_size, std::string_view four_bytes) {
  if (four_bytes.size() != 4) throw std::invalid_argument("magic is four bytes");
  patchBytes(file, page_size, 6, std::vector<uint8_t>(four_bytes.begin(), four_bytes.end()));
}

void setVersion(std::vector<uint8_t>& file, uint32_t page_size, uint16_t version) {
  patchBytes(file, page_size, 10, {uint8_t(version), uint8_t(version >> 8)});
}

// page_size stays the real size, used to find and restamp page 1; stored_size only goes into the
// header. Later calls must keep passing the real size.
void setHeaderPageSize(std::vector<uint8_t>& file, uint32_t page_size, uint16_t stored_size) {
  patchBytes(file, page_size, 12, {uint8_t(stored_size), uint8_t(stored_size >> 8)});
}

// Only shortens: a size at or above the present one leaves the file as it is.
void truncateFile(std::vector<uint8_t>& file, size_t size) {
  if (size < file.size()) file.resize(size);
}

// The tail is a partial page only if extra is not a multiple of the page size.
void appendPartialPage(std::vector<uint8_t>& file, size_t extra) { file.resize(file.size() + extra, 0x5A); }

void breakChecksum(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page) {
  needPage(file, page_size, page);
  // The last byte before the checksum: slot padding or unused node space,
  // so the page is sound in every other respect (page 1's header too).
  flipByte(file, pageOffset(page_size, page) + page_size - 3);
}

void setPageFlags(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, uint8_t flags) {
  needPage(file, page_size, page);
  file[pageOffset(page_size, page)] = flags;
  restampPage(file, page_size, page);
}

// The link is four bytes, low byte first, at offset 2 of a record page. An index page keeps its
// node's used length there.
void setPageLink(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, uint32_t link) {
  needPage(file, page_size, page);
  size_t at = pageOffset(page_size, page) + 2;
  for (int i = 0; i < 4; ++i) file[at + i] = uint8_t(link >> (8 * i));
  restampPage(file, page_size, page);
}

// Changes only the stored count; the slots themselves stay as they are, so the two can be made to
// disagree.
void setFreeUnits(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, uint8_t units) {
  needPage(file, page_size, page);
  file[pageOffset(page_size, page) + 1] = units;
  restampPage(file, page_size, page);
}

static uint8_t flagsOf(const std::vector<uint8_t>& file, uint32_t page_size, uint32_t page) {
  needPage(file, page_size, page);
  return file[pageOffset(page_size, page)];
}

// Clearing 0x06 first drops either pairing role a page had, while its other flags are kept. Each
// page then links to the other.
void pairPages(std::vector<uint8_t>& file, uint32_t page_size, uint32_t primary, uint32_t overflow) {
  setPageFlags(file, page_size, primary, uint8_t((flagsOf(file, page_size, primary) & ~0x06) | FLAG_PRIMARY));
  setPageLink(file, page_size, primary, overflow);
  setPageFlags(file, page_size, overflow, uint8_t((flagsOf(file, page_size, overflow) & ~0x06) | FLAG_OVERFLOW));
  setPageLink(file, page_size, overflow, primary);
}

void linkPastEnd(std::vector<uint8_t>& file, uint32_t page_size, uint32_t primary) {
  uint32_t pages = uint32_t(file.size() / page_size);
  setPageFlags(file, page_size, primary, uint8_t((flagsOf(file, page_size, primary) & ~0x06) | FLAG_PRIMARY));
  // In a file of 8 pages the link becomes 18.
  setPageLink(file, page_size, primary, pages + 10);
}

void overflowNotLinkingBack(std::vector<uint8_t>& file, uint32_t page_size, uint32_t primary, uint32_t overflow,
                            uint32_t elsewhere) {
  pairPages(file, page_size, primary, overflow);
  // Must follow pairPages, which has just set this link to primary. The pair is broken only if
  // elsewhere is a different page.
  setPageLink(file, page_size, overflow, elsewhere);
}

void primaryLinksToNonOverflow(std::vector<uint8_t>& file, uint32_t page_size, uint32_t primary, uint32_t target) {
  if ((flagsOf(file, page_size, target) & 0x06) == FLAG_OVERFLOW)
    throw std::invalid_argument("target is an overflow page");
  setPageFlags(file, page_size, primary, uint8_t((flagsOf(file, page_size, primary) & ~0x06) | FLAG_PRIMARY));
  setPageLink(file, page_size, primary, target);
}

// Unlike primaryLinksToNonOverflow, which refuses an unsuitable target, this strips the target's
// pairing flags, so the target page changes too.
void overflowLinksToNonPrimary(std::vector<uint8_t>& file, uint32_t page_size, uint32_t overflow,
                               uint32_t target) {
  setPageFlags(file, page_size, target, uint8_t(flagsOf(file, page_size, target) & ~0x06));
  setPageFlags(file, page_size, overflow, uint8_t((flagsOf(file, page_size, overflow) & ~0x06) | FLAG_OVERFLOW));
  setPageLink(file, page_size, overflow, target);
}

void setSlotId(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, size_t slot_index, uint8_t id) {
  file[slotAt(file, page_size, page, slot_index) + 1] = id;
  restampPage(file, page_size, page);
}

// The walk steps by this length, so slots after this one may move or vanish from it. Edit those
// first.
void setSlotLength(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, size_t slot_index,
                   uint8_t units) {
  file[slotAt(file, page_size, page, slot_index)] = units;
  restampPage(file, page_size, page);
}

void duplicateSlotId(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, size_t slot_index) {
  if (slot_index == 0) throw std::invalid_argument("the first slot has no slot before it");
  uint8_t id = file[slotAt(file, page_size, page, slot_index - 1) + 1];
  setSlotId(file, page_size, page, slot_index, id);
}

void overrunSlot(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, size_t slot_index) {
  size_t at = slotAt(file, page_size, page, slot_index);
  // Units from the slot to the end of the slot area. For the first slot of a 512-byte page that is
  // (510 - 14) / 16 = 31, so 32 is stored and the walk stops at it.
  size_t left = (pageOffset(page_size, page) + page_size - 2 - at) / 16;
  setSlotLength(file, page_size, page, slot_index, uint8_t(left + 1));
}

void setNextPiece(std::vector<uint8_t>& file, uint32_t page_size, uint32_t piece_id, uint32_t next_id) {
  size_t data = recordDataOffset(file, page_size, piece_id);
  size_t slot = data - 14;
  if (!(get16(file, slot + 2) & 0x8000)) throw std::invalid_argument("not a long record piece");
  // The next piece's id fills the last four bytes of the 14-byte long header.
  patchBytes(file, page_size, slot + 10,
             {uint8_t(next_id), uint8_t(next_id >> 8), uint8_t(next_id >> 16), uint8_t(next_id >> 24)});
}

void setPieceField(std::vector<uint8_t>& file, uint32_t page_size, uint32_t piece_id, PieceField field,
                   uint32_t value) {
  size_t data = recordDataOffset(file, page_size, piece_id);
  size_t slot = data - 14;
  if (!(get16(file, slot + 2) & 0x8000)) throw std::invalid_argument("not a long record piece");
  switch (field) {
    case PieceField::type:
      // The 0x80 keeps the piece in long form whatever the value: 0x0107 is stored as 07 81.
      return patchBytes(file, page_size, slot + 2, {uint8_t(value), uint8_t((value >> 8) | 0x80)});
    case PieceField::size:
      return patchBytes(file, page_size, slot + 4, {uint8_t(value), uint8_t(value >> 8)});
    case PieceField::first:
      return patchBytes(file, page_size, slot + 6,
                        {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
  }
}

// A run that crosses a page end loses the two bytes on the checksum, since the restamp writes over
// them.
void writeErrorSignature(std::vector<uint8_t>& file, uint32_t page_size, size_t offset, size_t words) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < words; ++i) {
    bytes.push_back(0x0C);
    bytes.push_back(0x00);
  }
  patchBytes(file, page_size, offset, bytes);
}

void patchBytes(std::vector<uint8_t>& file, uint32_t page_size, size_t offset, const std::vector<uint8_t>& bytes) {
  // Subtracting after the first test avoids a sum that could wrap. Nothing has been changed when
  // this throws.
  if (offset > file.size() || bytes.size() > file.size() - offset) throw std::invalid_argument("patch past the end");
  std::copy(bytes.begin(), bytes.end(), file.begin() + std::ptrdiff_t(offset));
  restampRange(file, page_size, offset, bytes.size());
}

}  // namespace kvw
