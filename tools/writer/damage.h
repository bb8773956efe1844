// Damage of finished data files, for the tests and the sample directory.
// Each helper makes one fault and restamps the checksum of every page it
// touched, so that the fault made is the only one, unless it is a checksum
// fault itself. Page numbers count from 1; `page_size` is the file's page
// size as it was built. A helper throws std::invalid_argument when the
// place it is asked to damage does not exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kvw {

// Geometry of a page of size P: the slot area has U = (P - 8) / 16 units
// and begins at S = P - 2 - 16 U; the checksum is at P - 2.
uint32_t slotAreaUnits(uint32_t page_size);
uint32_t slotAreaStart(uint32_t page_size);
size_t pageOffset(uint32_t page_size, uint32_t page);

// Byte offsets (in the file) of the slots of a finished record page, in
// page order, as far as the slot walk goes without a bad slot.
std::vector<size_t> slotOffsets(const std::vector<uint8_t>& file, uint32_t page_size, uint32_t page);
// File offset of the data of a record: after the header of its short slot,
// or of its first long piece. Throws when the record is not found.
size_t recordDataOffset(const std::vector<uint8_t>& file, uint32_t page_size, uint32_t record_id);

// The file header of page 1 (page 1 restamped).
void setMagic(std::vector<uint8_t>& file, uint32_t page_size, std::string_view four_bytes);
void setVersion(std::vector<uint8_t>& file, uint32_t page_size, uint16_t version);
void setHeaderPageSize(std::vector<uint8_t>& file, uint32_t page_size, uint16_t stored_size);

// Cuts the file to `size` bytes, or appends `extra` bytes to make an
// incomplete last page.
void truncateFile(std::vector<uint8_t>& file, size_t size);
void appendPartialPage(std::vector<uint8_t>& file, size_t extra);

// Checksum failure of a page: one byte of its contents changed.
void breakChecksum(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page);

// Page header fields (restamped).
void setPageFlags(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, uint8_t flags);
void setPageLink(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, uint32_t link);
void setFreeUnits(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, uint8_t units);

// Pairs two record pages correctly: the primary links to the overflow page,
// which becomes an overflow record page linking back.
void pairPages(std::vector<uint8_t>& file, uint32_t page_size, uint32_t primary, uint32_t overflow);

// The pairing faults:
// a primary page whose link names a page beyond the end of the file;
void linkPastEnd(std::vector<uint8_t>& file, uint32_t page_size, uint32_t primary);
// a primary page whose overflow page links to `elsewhere` instead of back;
void overflowNotLinkingBack(std::vector<uint8_t>& file, uint32_t page_size, uint32_t primary, uint32_t overflow,
                            uint32_t elsewhere);
// a primary page linking to `target`, which stays a primary page;
void primaryLinksToNonOverflow(std::vector<uint8_t>& file, uint32_t page_size, uint32_t primary, uint32_t target);
// an overflow page linking to `target`, made an unpaired page.
void overflowLinksToNonPrimary(std::vector<uint8_t>& file, uint32_t page_size, uint32_t overflow,
                               uint32_t target);

// Slot faults of a record page; `slot_index` counts the page's slots from 0.
void setSlotId(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, size_t slot_index, uint8_t id);
void setSlotLength(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, size_t slot_index,
                   uint8_t units);
// Gives slot `slot_index` the id of the slot before it.
void duplicateSlotId(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, size_t slot_index);
// A slot whose length runs past the end of the slot area.
void overrunSlot(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page, size_t slot_index);

// Sets the next-piece id of a long record's piece (the piece named by its
// own record id), for chains that loop or break.
void setNextPiece(std::vector<uint8_t>& file, uint32_t page_size, uint32_t piece_id, uint32_t next_id);

// Pieces of a long record that disagree with its first piece: the piece
// named by `piece_id` gets another type word (the long-record bit kept),
// size or first-piece id.
enum class PieceField { type, size, first };
void setPieceField(std::vector<uint8_t>& file, uint32_t page_size, uint32_t piece_id, PieceField field,
                   uint32_t value);

// Writes the error signature, `words` 16-bit words 0x000C (bytes 0C 00), at
// a file offset and restamps the pages it touches.
void writeErrorSignature(std::vector<uint8_t>& file, uint32_t page_size, size_t offset, size_t words = 6);
// Overwrites bytes at a file offset and restamps the pages they touch.
void patchBytes(std::vector<uint8_t>& file, uint32_t page_size, size_t offset, const std::vector<uint8_t>& bytes);

}  // namespace kvw
