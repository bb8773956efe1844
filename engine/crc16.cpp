#include "engine/crc16.h"

#include <array>

namespace kv {
namespace {

// Slicing-by-8 tables: table[0] is the classic byte table, table[k] the
// CRC of a byte followed by k zero bytes, so eight bytes fold per step.
struct Tables {
  std::array<std::array<uint16_t, 256>, 8> t{};
  constexpr Tables() {
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t crc = uint16_t(i);
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
      t[0][i] = crc;
    }
    for (unsigned i = 0; i < 256; ++i)
      for (int k = 1; k < 8; ++k) t[k][i] = uint16_t((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
  }
};

constexpr Tables kTables{};

}  // namespace

uint16_t crc16(std::span<const uint8_t> bytes, uint16_t crc) {
  const auto& t = kTables.t;
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  while (n >= 8) {
    uint16_t lo = uint16_t(crc ^ (p[0] | (p[1] << 8)));
    crc = uint16_t(t[7][lo & 0xFF] ^ t[6][lo >> 8] ^ t[5][p[2]] ^ t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^
                   t[1][p[6]] ^ t[0][p[7]]);
    p += 8;
    n -= 8;
  }
  while (n--) crc = uint16_t((crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF]);
  return crc;
}

}  // namespace kv
