// Carrying a CRC over zero bytes, and the new CRC of a record from its old
// CRC and the CRC of a sparse change, against the plain CRC.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/crc16.h"

namespace {

using Buf = std::vector<uint8_t>;

Buf randomBytes(std::mt19937& rng, size_t size) {
  Buf out(size);
  for (auto& b : out) b = uint8_t(rng());
  return out;
}

TEST(Crc16ZeroExtend, SameAsThePlainCrcOverZeroBytesAtEveryLength) {
  std::mt19937 rng(11);
  const Buf zeros(5001, 0);
  for (size_t n = 0; n <= 5000; ++n) {
    const uint16_t start = n % 3 == 0 ? kv::CRC16_INIT : n % 3 == 1 ? uint16_t(0) : uint16_t(rng());
    ASSERT_EQ(kv::crc16ZeroExtend(start, n), kv::crc16(std::span(zeros).first(n), start))
        << "count " << n << " from " << start;
  }
}

TEST(Crc16ZeroExtend, CountsAroundAndPastTheRepeatOfTheRegister) {
  // The register repeats every 32767 zero bytes: counts on either side of
  // that and of its multiples must still agree with the plain CRC.
  const Buf zeros(3 * 32767 + 40, 0);
  std::mt19937 rng(5);
  for (size_t n : {size_t(16383), size_t(16384), size_t(32766), size_t(32767), size_t(32768), size_t(65534),
                   size_t(65535), size_t(65536), size_t(3 * 32767 + 39)}) {
    const uint16_t start = uint16_t(rng());
    EXPECT_EQ(kv::crc16ZeroExtend(start, n), kv::crc16(std::span(zeros).first(n), start)) << "count " << n;
  }
  // A count too long to run byte by byte: split anywhere, it must agree.
  const size_t huge = SIZE_MAX - 3;
  EXPECT_EQ(kv::crc16ZeroExtend(0x1234, huge), kv::crc16ZeroExtend(kv::crc16ZeroExtend(0x1234, huge - 1000), 1000));
  EXPECT_EQ(kv::crc16ZeroExtend(0, huge), 0);  // a zero register stays zero
}

// The record's new CRC from its old one: each changed run's difference
// (old xor new) is run from a zero register, carried over the zero bytes
// up to the next run and, after the last, to the record's end.
TEST(Crc16ZeroExtend, NewCrcOfASparselyChangedRecordFromItsOldCrc) {
  std::mt19937 rng(3);
  for (size_t length = 0; length <= 5000; length += 1 + length / 7) {
    Buf old_record(length);
    for (auto& b : old_record) b = uint8_t(rng());
    Buf record = old_record;
    uint16_t change = 0;
    size_t at = 0;
    while (length > 0) {
      const size_t next = at + rng() % 300;
      if (next >= length) break;
      const size_t count = std::min<size_t>(1 + rng() % 15, length - next);
      change = kv::crc16ZeroExtend(change, next - at);
      Buf difference(count);
      for (size_t i = 0; i < count; ++i) {
        record[next + i] = uint8_t(rng());
        difference[i] = uint8_t(record[next + i] ^ old_record[next + i]);
      }
      change = kv::crc16(difference, change);
      at = next + count;
    }
    change = kv::crc16ZeroExtend(change, length - at);
    EXPECT_EQ(uint16_t(kv::crc16(old_record) ^ change), kv::crc16(record)) << "length " << length;
  }
}

// The same change built from 16-byte blocks in any order, overlapping or
// reaching back before the message, on lengths past those the fold has
// constants for.
TEST(Crc16Change, BlocksInAnyOrderGiveTheChangeOfTheWholeMessage) {
  std::mt19937 rng(17);
  for (size_t length = 0; length <= 9000; length += 1 + length / 5) {
    SCOPED_TRACE("length " + std::to_string(length));
    Buf message = randomBytes(rng, length);
    const uint16_t before = kv::crc16(message);
    kv::Crc16Change change(length);
    const int blocks = length == 0 ? 0 : int(rng() % 20);
    for (int b = 0; b < blocks; ++b) {
      // Ends anywhere up to the length; the bytes before the message stay 0.
      const size_t end = b == 0 ? length : b == 1 ? std::min<size_t>(length, 1 + rng() % 16) : 1 + rng() % length;
      uint64_t low = 0, high = 0;
      for (size_t i = 0; i < 16; ++i) {
        if (end + i < 16) continue;
        const uint8_t byte = uint8_t(rng());
        (i < 8 ? low : high) |= uint64_t(byte) << (8 * (i % 8));
        message[end + i - 16] ^= byte;
      }
      change.addBlock(end, low, high);
    }
    EXPECT_EQ(uint16_t(before ^ change.value()), kv::crc16(message));
  }
}

}  // namespace
