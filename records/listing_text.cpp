// The texts of a listing line looked for in a record.
#include "records/listing_text.h"

#include <bit>

#include "records/validators.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define KV_LISTED_TEXT_SSE2 1
#endif

namespace kv {

// An offset at or past the end of the data gives an empty part, so the result is size 0 with no
// line end.
ListedText listedText(std::span<const uint8_t> data, size_t offset, size_t max) {
  ListedText text;
  const Bytes part = fieldAt(data, offset, max);
  const uint8_t* field = part.data();
  const size_t size = part.size();
  size_t at = 0;
#ifdef KV_LISTED_TEXT_SSE2
  const __m128i zero = _mm_setzero_si128();
  const __m128i carriage_return = _mm_set1_epi8('\r');
  const __m128i line_feed = _mm_set1_epi8('\n');
  // Loads only while 16 bytes remain, so no read passes the end of the field.
  for (; size - at >= 16; at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(field + at));
    const unsigned nul = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
    const unsigned ends = unsigned(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, carriage_return), _mm_cmpeq_epi8(bytes, line_feed))));
    if (nul != 0) {
      // Only the line ends before the NUL belong to the text.
      text.size = at + size_t(std::countr_zero(nul));
      // Isolating the lowest set bit and subtracting 1 masks the bytes before the first NUL: nul
      // 0x28 gives 8, then 7, so a line feed at byte 2 counts and one at byte 4 does not.
      text.line_end = text.line_end || (ends & ((nul & (0u - nul)) - 1)) != 0;
      return text;
    }
    text.line_end = text.line_end || ends != 0;
  }
#endif
  // Takes the tail of under 16 bytes, or the whole field without SSE2.
  for (; at < size && field[at] != 0; ++at) text.line_end = text.line_end || field[at] == '\r' || field[at] == '\n';
  text.size = at;
  return text;
}

}  // namespace kv
