#include "engine/crc16.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define KV_CRC16_CLMUL 1
#endif

namespace kv {
namespace {

// Slicing-by-16 tables: t[0] is the classic byte table, t[k] the CRC of a
// byte followed by k zero bytes, so sixteen bytes fold per step.
constexpr int SLICES = 16;
constexpr uint16_t POLY_REFLECTED = 0x8408;

struct Tables {
  std::array<std::array<uint16_t, 256>, SLICES> t{};
  constexpr Tables() {
    for (unsigned i = 0; i < 256; ++i) {
      uint16_t crc = uint16_t(i);
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? uint16_t((crc >> 1) ^ POLY_REFLECTED) : uint16_t(crc >> 1);
      t[0][i] = crc;
    }
    for (unsigned i = 0; i < 256; ++i)
      for (int k = 1; k < SLICES; ++k) t[k][i] = uint16_t((t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF]);
  }
};

constexpr Tables kTables{};

// Running the register over zero bytes is a linear map of its 16 bits.
// low[k] and high[k] hold that map for 2^k zero bytes, applied to
// the register's low and high byte, so any count takes one step for each
// bit set in it. The map repeats every ZERO_PERIOD bytes (x has that order
// modulo the polynomial), so counts are first reduced by it and fifteen
// powers cover every remainder.
constexpr size_t ZERO_PERIOD = 32767;
constexpr int ZERO_POWERS = 15;

struct ZeroTables {
  std::array<std::array<uint16_t, 256>, ZERO_POWERS> low{}, high{};
  constexpr ZeroTables() {
    for (unsigned i = 0; i < 256; ++i) {
      // One zero byte: the low byte goes through the byte table, the high
      // byte moves down into the low half.
      low[0][i] = kTables.t[0][i];
      high[0][i] = uint16_t(i);
    }
    for (int k = 1; k < ZERO_POWERS; ++k)
      for (unsigned i = 0; i < 256; ++i) {
        low[k][i] = step(k - 1, step(k - 1, uint16_t(i)));
        high[k][i] = step(k - 1, step(k - 1, uint16_t(i << 8)));
      }
  }
  constexpr uint16_t step(int k, uint16_t crc) const {
    return uint16_t(low[k][crc & 0xFF] ^ high[k][crc >> 8]);
  }
  // `count` zero bytes, 0 <= count < 2^ZERO_POWERS.
  constexpr uint16_t extend(uint16_t crc, size_t count) const {
    for (int k = 0; count != 0; ++k, count >>= 1)
      if (count & 1) crc = step(k, crc);
    return crc;
  }
};

constexpr ZeroTables kZero{};

// Every single-bit register comes back to itself after ZERO_PERIOD zero
// bytes, so by linearity every register does.
constexpr bool zeroPeriodHolds() {
  for (int bit = 0; bit < 16; ++bit)
    if (kZero.extend(uint16_t(1u << bit), ZERO_PERIOD) != uint16_t(1u << bit)) return false;
  return true;
}
static_assert(zeroPeriodHolds());
static_assert(ZERO_PERIOD < (size_t(1) << ZERO_POWERS));

uint16_t crcTables(const uint8_t* p, size_t n, uint16_t crc) {
  const auto& t = kTables.t;
  while (n >= 16) {
    // The CRC folds into the first two bytes; every byte of the block is
    // then looked up in the table for its distance from the block's end.
    const unsigned b0 = (p[0] ^ crc) & 0xFF, b1 = (p[1] ^ (crc >> 8)) & 0xFF;
    crc = uint16_t(t[15][b0] ^ t[14][b1] ^ t[13][p[2]] ^ t[12][p[3]] ^ t[11][p[4]] ^ t[10][p[5]] ^
                   t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^
                   t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]]);
    p += 16;
    n -= 16;
  }
  while (n--) crc = uint16_t((crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF]);
  return crc;
}

#ifdef KV_CRC16_CLMUL
// Folding with carry-less multiplication, for long inputs on processors
// that have it. In the bit-reflected order of this CRC, a 16-byte block
// loaded little-endian holds the coefficient of degree 127 - i in bit i.
// Moving a block D bits further on multiplies it by x^D; its first eight
// bytes (degrees 64 to 127) and its last eight are multiplied separately by
// x^(D+63) mod P and x^(D-1) mod P (the carry-less product of reflected
// operands lands one degree low, which the -1 makes up for), giving a
// product of at most 80 bits that is congruent modulo P and lies within the
// block it is added to. The last block is then reduced by multiplication
// too (reduceBlock below): the result is the same CRC as the tables give.

// x^n mod P (P = x^16 + x^12 + x^5 + 1), as a 64-bit reflected operand:
// the coefficient of degree d in bit 63 - d.
constexpr uint64_t powerModP(unsigned n) {
  uint32_t r = 1;  // normal order, bit d = coefficient of x^d
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x11021;
  }
  uint64_t reflected = 0;
  for (unsigned d = 0; d < 16; ++d)
    if (r & (1u << d)) reflected |= uint64_t(1) << (63 - d);
  return reflected;
}

constexpr uint64_t K512_FIRST = powerModP(512 + 63), K512_LAST = powerModP(512 - 1);
constexpr uint64_t K128_FIRST = powerModP(128 + 63), K128_LAST = powerModP(128 - 1);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

// The final step with carry-less multiplication instead of the tables: the
// register left by a 16-byte block V from a zero register, V * x^16 mod P.
//
// A polynomial Y of degree below n held reflected in n bits (the
// coefficient of degree d in bit n - 1 - d) is written r_n(Y). For Y of
// degree below n and Z of degree below m, the carry-less product
// r_n(Y) * r_m(Z) is r_(n+m-1)(Y * Z).
//
// V's four 32-bit parts V3 (its first four bytes) to V0 stand at degrees
// 112, 80, 48 and 16 of V * x^16; the first three are moved down with
// x^k mod P and, with V0 * x^16, summed to S of degree below 48: a
// product r_32(Vi) * r_17(x^k mod P) is just r_48 of Vi * (x^k mod P).
// S is then reduced by Barrett's method: with mu = x^48 div P (degree 32)
// the quotient S div P is Q = (S div x^16) * mu div x^32, exactly, and
// S mod P is the low 16 coefficients of S - Q * P.

// x^n mod P as a 16-bit polynomial in normal order (bit d: degree d).
constexpr uint32_t remainderModP(unsigned n) {
  uint32_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r & 0x10000) r ^= 0x11021;
  }
  return r;
}

// x^n div P, for n <= 63, in normal order.
constexpr uint64_t quotientByP(unsigned n) {
  uint64_t rest = uint64_t(1) << n, quotient = 0;
  for (int d = int(n); d >= 16; --d) {
    if (rest & (uint64_t(1) << d)) {
      rest ^= uint64_t(0x11021) << (d - 16);
      quotient |= uint64_t(1) << (d - 16);
    }
  }
  return quotient;
}

// r_bits of a polynomial of degree below `bits` given in normal order.
constexpr uint64_t reflect(uint64_t value, unsigned bits) {
  uint64_t reflected = 0;
  for (unsigned d = 0; d < bits; ++d)
    if (value & (uint64_t(1) << d)) reflected |= uint64_t(1) << (bits - 1 - d);
  return reflected;
}

constexpr uint64_t R112 = reflect(remainderModP(112), 17), R80 = reflect(remainderModP(80), 17),
                   R48 = reflect(remainderModP(48), 17);
constexpr uint64_t MU48 = reflect(quotientByP(48), 33);
constexpr uint64_t P17 = reflect(0x11021, 17);
static_assert(P17 == 0x10811);

__attribute__((target("pclmul,sse2"))) inline uint16_t reduceBlock(__m128i v) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i v32 = _mm_unpacklo_epi32(v, zero);  // r_32(V3), r_32(V2) as 64-bit lanes
  const __m128i v10 = _mm_unpackhi_epi32(v, zero);  // r_32(V1), r_32(V0)
  const __m128i k32 = _mm_set_epi64x(int64_t(R80), int64_t(R112));
  // r_32(V0) is already r_48(V0 * x^16).
  __m128i s = _mm_xor_si128(_mm_clmulepi64_si128(v32, k32, 0x00), _mm_clmulepi64_si128(v32, k32, 0x11));
  s = _mm_xor_si128(s, _mm_xor_si128(_mm_clmulepi64_si128(v10, _mm_cvtsi64_si128(int64_t(R48)), 0x00),
                                     _mm_srli_si128(v10, 8)));
  // r_48(S): its low 32 bits are r_32(S div x^16); bits past them only reach
  // the product's bits past 32, which are not used.
  const __m128i sq = _mm_clmulepi64_si128(s, _mm_cvtsi64_si128(int64_t(MU48)), 0x00);
  const __m128i q = _mm_and_si128(sq, _mm_cvtsi32_si128(-1));  // r_32(Q)
  const __m128i r = _mm_xor_si128(s, _mm_clmulepi64_si128(q, _mm_cvtsi64_si128(int64_t(P17)), 0x00));
  // S - Q * P: its low 16 coefficients are r_48 bits 32 to 47.
  return uint16_t(_mm_extract_epi16(r, 2));
}

__attribute__((target("pclmul,sse2"))) uint16_t crcClmul(const uint8_t* p, size_t n, uint16_t crc) {
  auto load = [](const uint8_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  // A register value c is the same as c added into the first two bytes.
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(crc));
  __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
  p += 64;
  n -= 64;
  const __m128i k512 = _mm_set_epi64x(int64_t(K512_LAST), int64_t(K512_FIRST));
  while (n >= 64) {
    x0 = _mm_xor_si128(fold(x0, k512), load(p));
    x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
    p += 64;
    n -= 64;
  }
  const __m128i k128 = _mm_set_epi64x(int64_t(K128_LAST), int64_t(K128_FIRST));
  __m128i x = _mm_xor_si128(fold(x0, k128), x1);
  x = _mm_xor_si128(fold(x, k128), x2);
  x = _mm_xor_si128(fold(x, k128), x3);
  while (n >= 16) {
    x = _mm_xor_si128(fold(x, k128), load(p));
    p += 16;
    n -= 16;
  }
  return crcTables(p, n, reduceBlock(x));
}

// The carry-less multiplication the processor has: 0 none, 1 128-bit,
// 2 512-bit as well. Found once, at the program's start, and constant from
// then on: what the processor offers is the same for the whole process,
// and the CRC of every page asks.
const uint8_t kClmulLevel = !(__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2")) ? 0
                            : __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                                    __builtin_cpu_supports("vpclmulqdq")
                                ? 2
                                : 1;

bool hasClmul() { return kClmulLevel >= 1; }

// The same folding four blocks to a 64-byte register, on processors with
// 512-bit carry-less multiplication: a page takes a third of the steps.
constexpr uint64_t K2048_FIRST = powerModP(2048 + 63), K2048_LAST = powerModP(2048 - 1);
constexpr uint64_t K1536_FIRST = powerModP(1536 + 63), K1536_LAST = powerModP(1536 - 1);
constexpr uint64_t K1024_FIRST = powerModP(1024 + 63), K1024_LAST = powerModP(1024 - 1);
constexpr uint64_t K384_FIRST = powerModP(384 + 63), K384_LAST = powerModP(384 - 1);
constexpr uint64_t K256_FIRST = powerModP(256 + 63), K256_LAST = powerModP(256 - 1);

#define KV_VPCLMUL_TARGET __attribute__((target("avx512f,avx512vl,vpclmulqdq,pclmul,sse2")))

KV_VPCLMUL_TARGET inline __m512i fold4(__m512i x, __m512i k) {
  return _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11));
}

KV_VPCLMUL_TARGET inline __m512i constants4(uint64_t first, uint64_t last) {
  return _mm512_set_epi64(int64_t(last), int64_t(first), int64_t(last), int64_t(first), int64_t(last),
                          int64_t(first), int64_t(last), int64_t(first));
}

// For n >= 256. With `to` set, each block read is also stored there.
KV_VPCLMUL_TARGET uint16_t crcVpclmul(const uint8_t* p, size_t n, uint16_t crc, uint8_t* to = nullptr) {
  const uint8_t* const start = p;
  auto load4 = [&](const uint8_t* q) KV_VPCLMUL_TARGET {
    const __m512i v = _mm512_loadu_si512(q);
    if (to != nullptr) _mm512_storeu_si512(to + (q - start), v);
    return v;
  };
  __m512i x0 = _mm512_xor_si512(load4(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(crc)));
  __m512i x1 = load4(p + 64), x2 = load4(p + 128), x3 = load4(p + 192);
  p += 256;
  n -= 256;
  const __m512i k2048 = constants4(K2048_FIRST, K2048_LAST);
  while (n >= 256) {
    x0 = _mm512_xor_si512(fold4(x0, k2048), load4(p));
    x1 = _mm512_xor_si512(fold4(x1, k2048), load4(p + 64));
    x2 = _mm512_xor_si512(fold4(x2, k2048), load4(p + 128));
    x3 = _mm512_xor_si512(fold4(x3, k2048), load4(p + 192));
    p += 256;
    n -= 256;
  }
  // The four registers moved on to the last one at once, each by its own
  // distance, rather than one after another: a shorter chain of products.
  const __m512i k512 = constants4(K512_FIRST, K512_LAST);
  __m512i x = _mm512_ternarylogic_epi64(fold4(x0, constants4(K1536_FIRST, K1536_LAST)),
                                        fold4(x1, constants4(K1024_FIRST, K1024_LAST)), fold4(x2, k512), 0x96);
  x = _mm512_xor_si512(x, x3);
  while (n >= 64) {
    x = _mm512_xor_si512(fold4(x, k512), load4(p));
    p += 64;
    n -= 64;
  }
  // The four 16-byte blocks of the register, each moved to the last one.
  alignas(64) __m128i blocks[4];
  _mm512_store_si512(blocks, x);
  const __m128i a0 = blocks[0], a1 = blocks[1], a2 = blocks[2], a3 = blocks[3];
  __m128i y = _mm_xor_si128(fold(a0, _mm_set_epi64x(int64_t(K384_LAST), int64_t(K384_FIRST))),
                            fold(a1, _mm_set_epi64x(int64_t(K256_LAST), int64_t(K256_FIRST))));
  const __m128i k128 = _mm_set_epi64x(int64_t(K128_LAST), int64_t(K128_FIRST));
  y = _mm_xor_si128(y, _mm_xor_si128(fold(a2, k128), a3));
  while (n >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (to != nullptr) _mm_storeu_si128(reinterpret_cast<__m128i*>(to + (p - start)), v);
    y = _mm_xor_si128(fold(y, k128), v);
    p += 16;
    n -= 16;
  }
  if (to != nullptr && n > 0) std::memcpy(to + (p - start), p, n);
  return crcTables(p, n, reduceBlock(y));
}

bool hasVpclmul() { return kClmulLevel >= 2; }

// Moving a block on by n bytes with a fold: x^(8n + 63) and x^(8n - 1)
// modulo P for n below SHIFT_BLOCKS, as 16-bit registers (the coefficient
// of degree d in bit 15 - d). A register times x^8 is the register run
// over one zero byte, so each entry is the one before run over a zero byte.
constexpr size_t SHIFT_BLOCKS = 4096;

struct ShiftTables {
  std::array<uint16_t, SHIFT_BLOCKS> first{}, last{};
  constexpr ShiftTables() {
    // x^-1 modulo P: the register that one zero bit turns into 1 (0x8000).
    uint16_t inverse_x = uint16_t(((0x8000 ^ POLY_REFLECTED) << 1) | 1);
    last[0] = inverse_x;
    first[0] = kZero.extend(inverse_x, 8);  // times x^64
    for (size_t n = 1; n < SHIFT_BLOCKS; ++n) {
      last[n] = kZero.extend(last[n - 1], 1);
      first[n] = kZero.extend(first[n - 1], 1);
    }
  }
};

constexpr ShiftTables kShift{};
static_assert(kZero.extend(kShift.last[0], 1) == 0x0100);  // x^-1 times x^8 is x^7

// The register left by the folded sum from a zero register.
__attribute__((target("pclmul,sse2"))) uint16_t reduceFolded(const uint64_t (&folded)[2]) {
  return reduceBlock(_mm_loadu_si128(reinterpret_cast<const __m128i*>(folded)));
}

// Adds a block (its bytes as two numbers, as Crc16Change::addBlock takes
// them), moved on by `n` bytes to the end of the message, into the 128-bit
// sum `folded` (the fold takes its constants as 64-bit reflected operands:
// a 16-bit register in the top 16 bits).
__attribute__((target("pclmul,sse2"))) void foldBlock(uint64_t (&folded)[2], uint64_t low, uint64_t high, size_t n) {
  const __m128i k = _mm_set_epi64x(int64_t(uint64_t(kShift.last[n]) << 48), int64_t(uint64_t(kShift.first[n]) << 48));
  __m128i x = fold(_mm_set_epi64x(int64_t(high), int64_t(low)), k);
  x = _mm_xor_si128(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(folded)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), x);
}
#endif

}  // namespace

uint16_t crc16(std::span<const uint8_t> bytes, uint16_t crc) {
#ifdef KV_CRC16_CLMUL
  if (bytes.size() >= 256 && hasVpclmul()) return crcVpclmul(bytes.data(), bytes.size(), crc);
  if (bytes.size() >= 64 && hasClmul()) return crcClmul(bytes.data(), bytes.size(), crc);
#endif
  return crcTables(bytes.data(), bytes.size(), crc);
}

bool crc16FormAvailable(Crc16Form form) {
  switch (form) {
    case Crc16Form::TABLES:
      return true;
#ifdef KV_CRC16_CLMUL
    case Crc16Form::CLMUL:
      return hasClmul();
    case Crc16Form::VPCLMUL:
      return hasVpclmul();
#endif
    default:
      return false;
  }
}

uint16_t crc16With(Crc16Form form, std::span<const uint8_t> bytes, uint16_t crc) {
#ifdef KV_CRC16_CLMUL
  if (form == Crc16Form::VPCLMUL && bytes.size() >= 256 && hasVpclmul())
    return crcVpclmul(bytes.data(), bytes.size(), crc);
  if (form != Crc16Form::TABLES && bytes.size() >= 64 && hasClmul()) return crcClmul(bytes.data(), bytes.size(), crc);
#endif
  (void)form;
  return crcTables(bytes.data(), bytes.size(), crc);
}

uint16_t crc16Copy(uint8_t* to, std::span<const uint8_t> from, uint16_t crc) {
#ifdef KV_CRC16_CLMUL
  if (from.size() >= 256 && hasVpclmul()) return crcVpclmul(from.data(), from.size(), crc, to);
#endif
  if (!from.empty()) std::memcpy(to, from.data(), from.size());
  return crc16(std::span<const uint8_t>(to, from.size()), crc);
}

uint16_t crc16ZeroExtend(uint16_t crc, size_t count) {
  return kZero.extend(crc, count % ZERO_PERIOD);
}

void Crc16Change::addBlock(size_t end, uint64_t low, uint64_t high) {
  const size_t after = length_ - end;
#ifdef KV_CRC16_CLMUL
  if (after < SHIFT_BLOCKS && hasClmul()) {
    foldBlock(folded_, low, high, after);
    return;
  }
#endif
  uint8_t block[16];
  for (size_t i = 0; i < 8; ++i) {
    block[i] = uint8_t(low >> (8 * i));
    block[8 + i] = uint8_t(high >> (8 * i));
  }
  crc_ ^= crc16ZeroExtend(crcTables(block, 16, 0), after);
}

uint16_t Crc16Change::value() const {
#ifdef KV_CRC16_CLMUL
  if (hasClmul()) return uint16_t(crc_ ^ reduceFolded(folded_));
#endif
  uint8_t last[16];
  for (int i = 0; i < 8; ++i) {
    last[i] = uint8_t(folded_[0] >> (8 * i));
    last[8 + i] = uint8_t(folded_[1] >> (8 * i));
  }
  return uint16_t(crc_ ^ crcTables(last, 16, 0));
}

}  // namespace kv
