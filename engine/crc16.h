// CRC-16/MCRF4XX: the reflected CRC-16 with polynomial 0x1021 (0x8408
// reversed), initial value 0xFFFF and no final XOR. Check value of
// "123456789": 0x6F91. The page checksum of data files and the integrity
// check of expanded employee and archive records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

constexpr uint16_t CRC16_INIT = 0xFFFF;

// Continues `crc` over `bytes`.
uint16_t crc16(std::span<const uint8_t> bytes, uint16_t crc = CRC16_INIT);

// Copies `from` to `to` (at least as long) and answers crc16 of it: one
// pass over the bytes instead of two.
uint16_t crc16Copy(uint8_t* to, std::span<const uint8_t> from, uint16_t crc = CRC16_INIT);

// The ways the CRC can be made: tables everywhere; folding with 128-bit
// carry-less multiplication from 64 bytes on; folding with 512-bit
// carry-less multiplication from 256 bytes on. crc16 takes the fastest the
// processor has; all give the same result.
enum class Crc16Form { TABLES, CLMUL, VPCLMUL };
bool crc16FormAvailable(Crc16Form form);
// crc16 by `form` where the processor has it and the input is long enough
// for it, else by the next simpler form.
uint16_t crc16With(Crc16Form form, std::span<const uint8_t> bytes, uint16_t crc = CRC16_INIT);

// Continues `crc` over `count` zero bytes, in a handful of table steps
// whatever the count: the same as crc16 over that many zero bytes.
//
// The CRC register after a message is linear in the message's bits and its
// initial value, so for messages A and B of equal length
//   crc16(A, c) ^ crc16(B, c) == crc16(A ^ B, 0),
// and a change to a few runs of a long record gives its new CRC from the
// old one and the CRC of the change, each run's part carried over the zero
// bytes that follow it with this function.
uint16_t crc16ZeroExtend(uint16_t crc, size_t count);

// The CRC, from a zero register, of a message of `length` bytes that is
// zero but for 16-byte blocks xored into it: by the rule above, the change
// that xoring the same blocks into any message of that length makes to its
// CRC. Each block costs a few steps whatever the length. Blocks may come in
// any order and overlap; a block that ends before offset 16 reaches back
// before the message, and its bytes there must be 0.
class Crc16Change {
 public:
  explicit Crc16Change(size_t length) : length_(length) {}
  // Xors a 16-byte block into the message's bytes [end - 16, end); end <=
  // length. `low` holds the block's first eight bytes and `high` its last
  // eight, least significant byte first: a block made in registers is taken
  // as it is, where one written to memory a byte at a time would wait there
  // until it could be loaded whole.
  void addBlock(size_t end, uint64_t low, uint64_t high);
  uint16_t value() const;

 private:
  size_t length_;
  uint16_t crc_ = 0;  // blocks carried to the end one by one
  // Blocks moved to the message's last 16 bytes, still to be reduced: the
  // first and last eight bytes, as loaded little-endian.
  uint64_t folded_[2] = {0, 0};
};

}  // namespace kv
