// Little-endian fields of data files, read out of byte spans with bounds
// checked. Every reader of a page, a record or a key decodes its fields
// here, so there is one place where a field is decoded.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace kv {

using Bytes = std::span<const uint8_t>;

// True when `count` bytes at `offset` lie inside `bytes`.
constexpr bool fits(Bytes bytes, size_t offset, size_t count) {
  return offset <= bytes.size() && count <= bytes.size() - offset;
}

// Unchecked forms, for callers that have tested `fits` for the whole field
// area they read.
inline uint8_t u8At(const uint8_t* p) { return p[0]; }
inline uint16_t u16At(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t u32At(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline int16_t i16At(const uint8_t* p) { return int16_t(u16At(p)); }
inline int32_t i32At(const uint8_t* p) { return int32_t(u32At(p)); }
inline double f64At(const uint8_t* p) {
  uint64_t bits = uint64_t(u32At(p)) | (uint64_t(u32At(p + 4)) << 32);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Checked forms: a field that does not lie inside `bytes` reads as 0.
inline uint8_t u8(Bytes b, size_t off) { return fits(b, off, 1) ? b[off] : 0; }
inline uint16_t u16(Bytes b, size_t off) { return fits(b, off, 2) ? u16At(b.data() + off) : 0; }
inline uint32_t u32(Bytes b, size_t off) { return fits(b, off, 4) ? u32At(b.data() + off) : 0; }
inline int16_t i16(Bytes b, size_t off) { return int16_t(u16(b, off)); }
inline int32_t i32(Bytes b, size_t off) { return int32_t(u32(b, off)); }
inline double f64(Bytes b, size_t off) { return fits(b, off, 8) ? f64At(b.data() + off) : 0.0; }

}  // namespace kv
