// The data file writer: builds data files of the payroll system's paged
// format, for the tests, the sample directory and the benchmarks, and
// damages them on purpose.
//
// It is written from the file format alone and shares no code with the
// engine that reads the files, so that a misreading of the format in one is
// not mirrored in the other.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kvw {

// CRC-16/MCRF4XX: reflected polynomial 0x8408, initial 0xFFFF, no final XOR.
uint16_t crc16(std::span<const uint8_t> bytes, uint16_t crc = 0xFFFF);

// Little-endian stores into a byte vector (grown as needed).
void put16(std::vector<uint8_t>& out, size_t offset, uint16_t value);
void put32(std::vector<uint8_t>& out, size_t offset, uint32_t value);
void putDouble(std::vector<uint8_t>& out, size_t offset, double value);
// A text field of width n at offset: the text padded with blanks to n
// characters, then a NUL (n + 1 bytes).
void putText(std::vector<uint8_t>& out, size_t offset, std::string_view text, size_t n);

constexpr uint32_t recordId(uint32_t page, uint32_t slot) { return (slot << 24) | page; }

// Page flags.
constexpr uint8_t FLAG_VACANT = 0x01;
constexpr uint8_t FLAG_PRIMARY = 0x06;
constexpr uint8_t FLAG_OVERFLOW = 0x04;
constexpr uint8_t FLAG_RECORDS = 0x08;

// Builds one data file in memory. Page 1 holds the file header and, in its
// slot 1, the special record directory, written by finish().
class DataFileBuilder {
 public:
  explicit DataFileBuilder(uint32_t page_size = 512);

  uint32_t pageSize() const { return page_size_; }
  uint32_t pageCount() const;

  // Adds a record: short form in one slot when it fits a page, else long
  // form pieces across pages. Records go on the current record page; a new
  // page is started when it is full. Returns the record id.
  uint32_t addRecord(uint16_t type, std::span<const uint8_t> data);
  // Adds a short record on the given record page; 0 when it does not fit.
  uint32_t addRecordOnPage(uint32_t page, uint16_t type, std::span<const uint8_t> data);
  // Adds a record in long form even when it would fit one slot. Its first
  // piece takes `first_piece_units` units of the current record page (a new
  // page when they are not free there), or, with 0, what is left of the
  // current page (a new page when that is under 2 units). Returns its id.
  uint32_t addLongRecord(uint16_t type, std::span<const uint8_t> data, uint32_t first_piece_units = 0);
  // Starts a new, empty record page (primary, linked to itself) and makes it
  // the current record page. Returns its number.
  uint32_t newRecordPage();
  // Adds a page whose first bytes are `content` (at most page size - 2
  // bytes, the rest zero), as index nodes are; returns its number.
  uint32_t addRawPage(std::span<const uint8_t> content);
  // Reserves a page number for a raw page whose content is set later.
  uint32_t reservePage();
  void setRawPage(uint32_t page, std::span<const uint8_t> content);

  // Enters a special record in the directory.
  void setSpecial(uint32_t special_id, uint32_t record_id);

  // Lays out the directory, fills free slots and free units, and stamps
  // every page's checksum. The builder may not be used afterwards.
  std::vector<uint8_t> finish();

 private:
  struct Page;
  uint32_t page_size_;
  std::vector<std::vector<uint8_t>> pages_;  // page n at index n - 1
  std::vector<std::pair<uint32_t, uint32_t>> specials_;
  uint32_t current_page_ = 0;
  // Per page: whether it is a record page, and the units and slots in use.
  std::vector<uint32_t> page_state_;
  // Builder-private helpers live in the .cpp.
  friend struct BuilderAccess;
};

// Damage and repair of finished files (page numbers from 1).
void restampPage(std::vector<uint8_t>& file, uint32_t page_size, uint32_t page);
void restampAll(std::vector<uint8_t>& file, uint32_t page_size);
// Changes a byte and leaves the checksum wrong.
void flipByte(std::vector<uint8_t>& file, size_t offset);

// Writes bytes to a file; throws std::runtime_error on failure.
void writeFile(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace kvw
