// CRC-16/MCRF4XX: the reflected CRC-16 with polynomial 0x1021 (0x8408
// reversed), initial value 0xFFFF and no final XOR. Check value of
// "123456789": 0x6F91. The page checksum of data files and the integrity
// check of expanded employee and archive records.
#pragma once

#include <cstdint>
#include <span>

namespace kv {

constexpr uint16_t CRC16_INIT = 0xFFFF;

// Continues `crc` over `bytes`.
uint16_t crc16(std::span<const uint8_t> bytes, uint16_t crc = CRC16_INIT);

// Copies `from` to `to` (at least as long) and answers crc16 of it: one
// pass over the bytes instead of two.
uint16_t crc16Copy(uint8_t* to, std::span<const uint8_t> from, uint16_t crc = CRC16_INIT);

}  // namespace kv
