/*
 * Checks kv::crc16 against a known value, against a bit-by-bit reference over short random inputs,
 * and as a page check that must come out zero.
 */
#include "engine/crc16.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace {

uint16_t bitwise(const std::vector<uint8_t>& bytes) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return crc;
}

TEST(Crc16, CheckValueOfDigits) {
  std::string_view digits = "123456789";
  std::vector<uint8_t> bytes(digits.begin(), digits.end());
  EXPECT_EQ(kv::crc16(bytes), 0x6F91);
}

TEST(Crc16, SlicedFormAgreesWithBitwiseFormAtEveryLength) {
  std::mt19937 rng(7);
  for (size_t len = 0; len < 70; ++len) {
    std::vector<uint8_t> bytes(len);
    for (auto& b : bytes) b = uint8_t(rng());
    EXPECT_EQ(kv::crc16(bytes), bitwise(bytes)) << "length " << len;
  }
}

TEST(Crc16, PageWithItsChecksumAppendedGivesZero) {
  std::vector<uint8_t> page(512);
  for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i * 31);
  uint16_t crc = kv::crc16(std::span(page).first(510));
  // The low byte goes first: the register shifts right, so the first stored byte cancels its low
  // half and the second the half shifted down, leaving zero.
  page[510] = uint8_t(crc);
  page[511] = uint8_t(crc >> 8);
  EXPECT_EQ(kv::crc16(page), 0);
  page[100] ^= 1;
  EXPECT_NE(kv::crc16(page), 0);
}

}  // namespace
