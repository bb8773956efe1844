// The checksum over page-sized inputs, where the long-input path is taken.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "engine/crc16.h"

namespace {

uint16_t bytewise(const uint8_t* p, size_t n, uint16_t crc) {
  while (n--) {
    crc ^= *p++;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return crc;
}

TEST(Crc16Long, AgreesWithTheBitwiseFormOnLongInputs) {
  std::mt19937 rng(99);
  std::vector<uint8_t> bytes(2200);
  for (auto& b : bytes) b = uint8_t(rng());
  const uint16_t inits[] = {0xFFFF, 0x0000, 0x1234};
  // Every length up to past two 256-byte blocks, where each folding path
  // and each length of tail is taken; then longer ones.
  for (size_t len = 60; len <= 2100; len += (len < 1100 ? 1 : 37)) {
    for (size_t start : {size_t(0), size_t(3)}) {
      for (uint16_t init : inits) {
        std::span<const uint8_t> part(bytes.data() + start, len);
        ASSERT_EQ(kv::crc16(part, init), bytewise(part.data(), len, init)) << len << " at " << start;
      }
    }
  }
  // The copying form copies exactly and gives the same CRC.
  for (size_t len : {size_t(0), size_t(1), size_t(255), size_t(256), size_t(511), size_t(512), size_t(513),
                     size_t(1000), size_t(2100)}) {
    std::vector<uint8_t> copy(len + 8, 0xA5);
    std::span<const uint8_t> part(bytes.data() + 3, len);
    EXPECT_EQ(kv::crc16Copy(copy.data(), part), bytewise(part.data(), len, 0xFFFF)) << len;
    EXPECT_TRUE(std::equal(part.begin(), part.end(), copy.begin())) << len;
    EXPECT_EQ(copy[len], 0xA5) << len;  // nothing written past the copy
  }
    // Runs of one value, where a slip in the folding would show as a pattern.
  for (uint8_t value : {0x00, 0xFF}) {
    std::vector<uint8_t> run(512, value);
    EXPECT_EQ(kv::crc16(run), bytewise(run.data(), run.size(), 0xFFFF));
  }
}

// Each form on its own, at every length over the 16-byte and 64-byte steps
// of the folding forms and their tails, and on messages of one set bit,
// where a wrong constant of the final reduction shows at once.
TEST(Crc16Long, EveryFormAgreesWithTheBitwiseForm) {
  std::mt19937 rng(5);
  std::vector<uint8_t> bytes(1300);
  for (auto& b : bytes) b = uint8_t(rng());
  for (kv::Crc16Form form : {kv::Crc16Form::TABLES, kv::Crc16Form::CLMUL, kv::Crc16Form::VPCLMUL}) {
    if (!kv::crc16FormAvailable(form)) continue;
    SCOPED_TRACE(int(form));
    for (size_t len = 0; len <= 1200; ++len) {
      for (uint16_t init : {uint16_t(0xFFFF), uint16_t(0x0000), uint16_t(0x8001)}) {
        std::span<const uint8_t> part(bytes.data() + 1, len);
        ASSERT_EQ(kv::crc16With(form, part, init), bytewise(part.data(), len, init)) << len;
      }
    }
    for (size_t len : {size_t(64), size_t(256), size_t(512), size_t(520)}) {
      for (size_t bit = 0; bit < len * 8; ++bit) {
        std::vector<uint8_t> one(len, 0);
        one[bit / 8] = uint8_t(1u << (bit % 8));
        ASSERT_EQ(kv::crc16With(form, one, 0), bytewise(one.data(), len, 0)) << len << " bit " << bit;
      }
    }
  }
}

}  // namespace
