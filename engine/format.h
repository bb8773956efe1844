// The data file format, written down once.
//
// All integers are little-endian; sizes and offsets are in bytes.
//
// PAGES
//   A data file is a sequence of pages of one size P (64 <= P <= 2048),
//   stored in the file header. Pages are numbered from 1; page n occupies
//   bytes (n - 1) * P to n * P - 1. The page count is the file size divided
//   by P, rounded down; an incomplete last page cannot be read. Page number
//   0 names no page. The payroll system writes pages of 512 or 2048 bytes.
//
// PAGE LAYOUT (every page)
//   0       1   flags (below)
//   1       1   free units: 16-byte units held by the free slots of a record page
//   2       4   link: page number of the partner page (pairing, below)
//   6       8   page 1: the file header; other record pages: reserved, zero
//   S       U*16  slot area of a record page
//   P - 2   2   page checksum
//   where U = (P - 8) / 16 (integer division) and S = P - 2 - U * 16: for a
//   page size that is a multiple of 16, S = 14 and U = (P - 16) / 16. Index
//   nodes use bytes 0 to P - 3 for the node and share only the checksum.
//
// FLAGS (byte 0)
//   0x01  PAGE_VACANT   not in use; the page check passes over it
//   0x06  pairing, two bits read together: 0x06 PAGE_PRIMARY, 0x04
//         PAGE_OVERFLOW, 0x00 or 0x02 not paired
//   0x08  PAGE_RECORDS  the slot area holds record slots
//   0xF0  unused by pages; an index node's marker (0x7F20, 0x7F30) puts 0x20
//         or 0x30 here, which reads as not paired, no record slots
//
// PAIRING
//   A primary page links to its current overflow page, or to itself when it
//   has none. An overflow page links to its primary page. A primary page
//   that outgrows its overflow page gains a newer one and links to that,
//   while the older overflow pages keep linking to the primary. So: the
//   link of an overflow page must lead to a primary page, and the overflow
//   page a primary page links to must link back to it.
//
// FILE HEADER (page 1, bytes 6 to 13)
//   6   4   magic "DBPF" (0x46504244 read as a little-endian u32)
//   10  2   format version, 1
//   12  2   page size P, 64 to 2048
//   Page 1 is otherwise a record page whose slot 1 holds the special record
//   directory. A file is a data file when these 14 bytes exist and hold
//   these values and page 1 reads whole and passes its checksum.
//
// PAGE CHECKSUM
//   The last two bytes hold the CRC-16/MCRF4XX of the first P - 2 bytes,
//   low byte first. A page is intact when the CRC of all P bytes is 0; an
//   all-zero page is not intact.
//
// SLOTS
//   The slot area is divided into slots that follow one another without
//   gaps and cover it whole. A slot is a whole number of 16-byte units:
//     0   1   length in units, header included (1 or more)
//     1   1   slot id: 0 free; 1 to 127 a record slot, unique in its page
//   The free units byte equals the sum of the lengths of the free slots.
//   A slot is bad when its length is 0 or it runs past the slot area's end.
//
//   Short form (top bit of the type word clear):
//     2   2   record type (15 bits)
//     4   length * 16 - 4   record data; the record is the whole data area
//   Long form (top bit set), one piece of a record over several slots:
//     2   2   SLOT_LONG + record type
//     4   2   size of the whole record (0 to 65535)
//     6   4   record id of the record's first piece
//     10  4   record id of the next piece; page number 0 ends the chain
//     14  length * 16 - 14   this piece's part of the data
//   The record's data is the pieces' parts in chain order until its size
//   is reached. A long-form slot is a record of its page only when its
//   first-piece id names that page; otherwise it is a continuation piece.
//
// RECORD ID
//   u32: page number in the low 24 bits, slot id in the high 8; 0 names no
//   record. Shown as "@%06lX:%02lX".
//
// SPECIAL RECORD DIRECTORY (record 0x01000001)
//   0   2     number of entries n
//   2   8*n   entries: special id (u32), record id (u32)
#pragma once

#include <cstdint>

namespace kv {

constexpr uint32_t MIN_PAGE_SIZE = 64;
constexpr uint32_t MAX_PAGE_SIZE = 2048;

// Page layout.
constexpr uint32_t PAGE_FLAGS_OFFSET = 0;
constexpr uint32_t PAGE_FREE_UNITS_OFFSET = 1;
constexpr uint32_t PAGE_LINK_OFFSET = 2;
constexpr uint32_t PAGE_CHECKSUM_SIZE = 2;
constexpr uint32_t SLOT_UNIT = 16;

// Page flags.
constexpr uint8_t PAGE_VACANT = 0x01;
constexpr uint8_t PAGE_PAIRING_MASK = 0x06;
constexpr uint8_t PAGE_PRIMARY = 0x06;
constexpr uint8_t PAGE_OVERFLOW = 0x04;
constexpr uint8_t PAGE_RECORDS = 0x08;

// File header, in page 1.
constexpr uint32_t HEADER_MAGIC_OFFSET = 6;
constexpr uint32_t HEADER_VERSION_OFFSET = 10;
constexpr uint32_t HEADER_PAGE_SIZE_OFFSET = 12;
constexpr uint32_t HEADER_SIZE = 8;  // bytes 6 to 13
constexpr uint32_t FILE_MAGIC = 0x46504244;  // "DBPF"
constexpr uint32_t FORMAT_VERSION = 1;

// Slot header.
constexpr uint32_t SLOT_LENGTH_OFFSET = 0;
constexpr uint32_t SLOT_ID_OFFSET = 1;
constexpr uint32_t SLOT_TYPE_OFFSET = 2;
constexpr uint32_t SHORT_DATA_OFFSET = 4;
constexpr uint32_t LONG_SIZE_OFFSET = 4;
constexpr uint32_t LONG_FIRST_OFFSET = 6;
constexpr uint32_t LONG_NEXT_OFFSET = 10;
constexpr uint32_t LONG_DATA_OFFSET = 14;
constexpr uint16_t SLOT_LONG = 0x8000;
constexpr uint32_t MAX_SLOT_ID = 127;

// Special record directory.
constexpr uint32_t SPECIAL_DIRECTORY_ID = 0x01000001;
constexpr uint32_t DIRECTORY_COUNT_OFFSET = 0;
constexpr uint32_t DIRECTORY_ENTRIES_OFFSET = 2;
constexpr uint32_t DIRECTORY_ENTRY_SIZE = 8;

// Units in the slot area of a page of size P.
constexpr uint32_t slotUnits(uint32_t page_size) { return (page_size - 8) / SLOT_UNIT; }
// Offset of the slot area's first slot.
constexpr uint32_t slotAreaStart(uint32_t page_size) {
  return page_size - PAGE_CHECKSUM_SIZE - slotUnits(page_size) * SLOT_UNIT;
}
// Offset just past the slot area (where the checksum begins).
constexpr uint32_t slotAreaEnd(uint32_t page_size) { return page_size - PAGE_CHECKSUM_SIZE; }

static_assert(slotAreaStart(512) == 14 && slotUnits(512) == 31);
static_assert(slotAreaStart(2048) == 14 && slotUnits(2048) == 127);

}  // namespace kv
