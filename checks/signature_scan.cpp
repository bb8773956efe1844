// The signature scan: a byte scan of a data file's raw contents, outside
// the data file engine, for the error signature, a run of at least six
// consecutive 16-bit little-endian words 0x000C (the bytes 0C 00 repeated
// six times or more). A run may start at any offset, odd or even; each run
// is reported once, with its whole length, and the search goes on after it.
//
// The file is read in blocks that start on 512-byte boundaries into one
// buffer, as large as memory allows between 4 KB and 60 KB, or, where the
// platform's read cache holds the bytes, looked at in place there, in the
// smaller loads it hands over so (the engine's reads of the file that
// follow are then answered from the same cached bytes). The search
// looks at one 4-byte group in every 8 bytes, many at a time with vector
// instructions, and at the bytes around a group only when it could lie
// inside a run (below). A run that reaches the end of the data held in the
// buffer is followed into the next load, so what is reported does not
// depend on the size of the buffer.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "checks/scans.h"
#include "core/output.h"
#include "core/run_state.h"
#include "platform/platform.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace kv {
namespace {

constexpr size_t BUFFER_MINIMUM = 4096;
constexpr size_t BUFFER_MAXIMUM = 61440;
constexpr size_t BUFFER_RESERVE = 4096;
constexpr uint64_t BLOCK_ALIGN = 512;
// File offsets are 32-bit: a larger file is searched up to 4 GiB.
constexpr uint64_t OFFSET_LIMIT = uint64_t{1} << 32;

constexpr uint8_t SIGNATURE_BYTE = 0x0C;
constexpr uint64_t SIGNATURE_WORDS = 6;
constexpr uint64_t SIGNATURE_BYTES = 2 * SIGNATURE_WORDS;

// The scan buffer and the part of the file it holds.
struct ScanWindow {
  PlatformFile& file;
  uint8_t* buffer;
  size_t capacity;
  // The bytes held: in the buffer, or in the platform's read cache (valid
  // until the next read of a file).
  const uint8_t* data = buffer;
  uint64_t start = 0;  // file offset of data[0]
  uint64_t end = 0;    // file offset just after the data held
  bool holds_end = false;  // the data reaches the end of the file
  bool loaded = false;

  // Loads the bytes from the 512-byte boundary at or below `at` on. False
  // on a read failure.
  bool load(uint64_t at) {
    start = at - at % BLOCK_ALIGN;
    end = start;
    holds_end = true;
    loaded = true;
    if (start >= OFFSET_LIMIT) return true;
    uint64_t want = std::min<uint64_t>(capacity, OFFSET_LIMIT - start);
    // Where the platform can hand over its cached bytes in place, a load
    // goes up to the next multiple of the size it does so for: one that
    // would then hold too little to reach 12 bytes past `at` is of that
    // whole size instead.
    if (const uint64_t in_place = inPlaceReadSize(file); in_place != 0) {
      const uint64_t piece = in_place - start % in_place;
      want = std::min(want, piece >= BLOCK_ALIGN + SIGNATURE_BYTES ? piece : in_place);
    }
    uint32_t got = 0;
    const uint8_t* view = buffer;
    if (readAtView(file, buffer, uint32_t(want), uint32_t(start), got, view) != 0) return false;
    data = view;
    end = start + std::min<uint64_t>(got, want);
    holds_end = got < want || end >= OFFSET_LIMIT;
    return true;
  }
  const uint8_t* at(uint64_t offset) const { return data + (offset - start); }
};

// Consecutive 0C 00 words from p, within [p, end).
uint64_t countWords(const uint8_t* p, const uint8_t* end) {
  uint64_t words = 0;
  while (end - p >= 2 && p[0] == SIGNATURE_BYTE && p[1] == 0) {
    p += 2;
    ++words;
  }
  return words;
}

// The shortest sequence, byte by byte.
constexpr uint8_t SIGNATURE[SIGNATURE_BYTES] = {0x0C, 0, 0x0C, 0, 0x0C, 0, 0x0C, 0, 0x0C, 0, 0x0C, 0};

// Finding the first start without looking at every byte.
//
// The samples are the 4-byte groups that start at an address divisible by
// 8. The first 12 bytes of a sequence starting at q wholly hold the sample
// at the one such address d in q .. q+7, and inside a sequence a sample is
// 0C 00 0C 00 or 00 0C 00 0C. A sample that is neither has no start in
// d-7 .. d, so these 8 bytes need no other look: blank and zero-filled
// areas, the bulk of most files, and random bytes pass at one comparison
// per sample, many samples at a time.
//
// Around a sample d only the starts in d-7 .. d need looking for, and
// these ranges follow one another without gaps or overlaps. The samples
// are taken in increasing order and around each the earliest start is
// taken, so the first start found is the first start from `from`, as a
// search byte by byte would find it. A sample is 4 bytes.
constexpr size_t SAMPLE_STRIDE = 8;
constexpr size_t NO_START = SIZE_MAX;

uint32_t sampleAt(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}
// The sample of the 4 bytes of the sequence from `at`, as they read on this
// processor.
constexpr uint32_t sequenceSample(size_t at) {
  return std::bit_cast<uint32_t>(std::array<uint8_t, 4>{SIGNATURE[at], SIGNATURE[at + 1], SIGNATURE[at + 2],
                                                        SIGNATURE[at + 3]});
}
// The two samples of a sequence.
constexpr uint32_t SAMPLE_AT_START = sequenceSample(0);     // 0C 00 0C 00
constexpr uint32_t SAMPLE_AFTER_START = sequenceSample(1);  // 00 0C 00 0C

// The first start in d-7 .. d, not before `from`, of a sequence held wholly
// in data[0, held), or NO_START. The sample tells where the 0C bytes lie:
// at d (a start at d) or at d+1 (a start at d-1 when the byte before is
// 0C); the earliest start is found by stepping back over 0C 00 words within
// the range, and it is a start only when all six words are there.
size_t startAround(const uint8_t* data, size_t from, size_t d, size_t held) {
  const uint32_t sample = sampleAt(data + d);
  size_t q = 0;
  if (sample == SAMPLE_AT_START) {
    q = d;
  } else if (sample == SAMPLE_AFTER_START && d > from && data[d - 1] == SIGNATURE_BYTE) {
    q = d - 1;
  } else {
    return NO_START;
  }
  const size_t lowest = std::max(from, d - std::min(d, SAMPLE_STRIDE - 1));
  while (q >= lowest + 2 && data[q - 2] == SIGNATURE_BYTE && data[q - 1] == 0) q -= 2;
  if (held - q < SIGNATURE_BYTES || std::memcmp(data + q, SIGNATURE, SIGNATURE_BYTES) != 0) return NO_START;
  return q;
}

// The samples d, d+8, ... below `below`, one at a time.
size_t startFromSamples(const uint8_t* data, size_t from, size_t d, size_t below, size_t held) {
  for (; d < below; d += SAMPLE_STRIDE) {
    const uint32_t sample = sampleAt(data + d);
    if (sample != SAMPLE_AT_START && sample != SAMPLE_AFTER_START) continue;
    const size_t q = startAround(data, from, d, held);
    if (q != NO_START) return q;
  }
  return NO_START;
}

// Vector tests of the samples, four vectors at a time from d (a sample at
// an address divisible by 64) while they lie within the data held; d is
// moved past the samples tested. A group with a sample that passed is gone
// through again one sample at a time. Answers the first start, or NO_START.
#if defined(__SSE2__) || defined(_M_X64)
#define KV_SIGNATURE_SSE2 1
size_t searchSse2(const uint8_t* data, size_t from, size_t& d, size_t held) {
  constexpr size_t GROUP = 4 * 16;
  constexpr int SAMPLE_LANES = 0x0F0F;  // bytes of 4-byte lanes 0 and 2
  const __m128i at_start = _mm_set1_epi32(int32_t(SAMPLE_AT_START));
  const __m128i after_start = _mm_set1_epi32(int32_t(SAMPLE_AFTER_START));
  const auto passed = [&](const uint8_t* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_or_si128(_mm_cmpeq_epi32(v, at_start), _mm_cmpeq_epi32(v, after_start));
  };
  for (; held - d >= GROUP; d += GROUP) {
    const uint8_t* p = data + d;
    const __m128i any =
        _mm_or_si128(_mm_or_si128(passed(p), passed(p + 16)), _mm_or_si128(passed(p + 32), passed(p + 48)));
    if ((_mm_movemask_epi8(any) & SAMPLE_LANES) == 0) continue;
    const size_t q = startFromSamples(data, from, d, d + GROUP, held);
    if (q != NO_START) return q;
  }
  return NO_START;
}
#endif

// Wider vectors where the processor has them, chosen when the program runs.
#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__)
#define KV_SIGNATURE_WIDE 1
__attribute__((target("avx2"))) size_t searchAvx2(const uint8_t* data, size_t from, size_t& d, size_t held) {
  constexpr size_t GROUP = 4 * 32;
  constexpr uint32_t SAMPLE_LANES = 0x0F0F0F0F;  // bytes of even 4-byte lanes
  const __m256i at_start = _mm256_set1_epi32(int32_t(SAMPLE_AT_START));
  const __m256i after_start = _mm256_set1_epi32(int32_t(SAMPLE_AFTER_START));
  const auto passed = [&](const uint8_t* p) __attribute__((target("avx2"))) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    return _mm256_or_si256(_mm256_cmpeq_epi32(v, at_start), _mm256_cmpeq_epi32(v, after_start));
  };
  for (; held - d >= GROUP; d += GROUP) {
    const uint8_t* p = data + d;
    const __m256i any = _mm256_or_si256(_mm256_or_si256(passed(p), passed(p + 32)),
                                        _mm256_or_si256(passed(p + 64), passed(p + 96)));
    if ((uint32_t(_mm256_movemask_epi8(any)) & SAMPLE_LANES) == 0) continue;
    const size_t q = startFromSamples(data, from, d, d + GROUP, held);
    if (q != NO_START) return q;
  }
  return NO_START;
}

__attribute__((target("avx512f"))) size_t searchAvx512(const uint8_t* data, size_t from, size_t& d,
                                                       size_t held) {
  constexpr size_t GROUP = 4 * 64;
  constexpr unsigned SAMPLE_LANES = 0x5555;  // even 4-byte lanes
  const __m512i at_start = _mm512_set1_epi32(int32_t(SAMPLE_AT_START));
  const __m512i after_start = _mm512_set1_epi32(int32_t(SAMPLE_AFTER_START));
  const auto passed = [&](const uint8_t* p) __attribute__((target("avx512f"))) {
    const __m512i v = _mm512_loadu_si512(p);
    return unsigned(_mm512_cmpeq_epi32_mask(v, at_start) | _mm512_cmpeq_epi32_mask(v, after_start));
  };
  for (; held - d >= GROUP; d += GROUP) {
    const uint8_t* p = data + d;
    const unsigned any = passed(p) | passed(p + 64) | passed(p + 128) | passed(p + 192);
    if ((any & SAMPLE_LANES) == 0) continue;
    const size_t q = startFromSamples(data, from, d, d + GROUP, held);
    if (q != NO_START) return q;
  }
  return NO_START;
}
#endif

using VectorSearch = size_t (*)(const uint8_t*, size_t, size_t&, size_t);

// Samples one at a time only.
size_t noVectorSearch(const uint8_t*, size_t, size_t&, size_t) { return NO_START; }

// The widest vector search this processor can run.
VectorSearch chooseVectorSearch() {
#ifdef KV_SIGNATURE_WIDE
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return searchAvx512;
  if (__builtin_cpu_supports("avx2")) return searchAvx2;
#endif
#ifdef KV_SIGNATURE_SSE2
  return searchSse2;
#else
  return noVectorSearch;
#endif
}

// The search with vectors of `bytes` bytes (16, 32 or 64), sample by sample
// (0), or the widest (WIDEST_VECTORS); null when this build or processor has
// no such search.
VectorSearch vectorSearchOf(unsigned bytes) {
  switch (bytes) {
    case WIDEST_VECTORS:
      return chooseVectorSearch();
    case 0:
      return noVectorSearch;
#ifdef KV_SIGNATURE_SSE2
    case 16:
      return searchSse2;
#endif
#ifdef KV_SIGNATURE_WIDE
    case 32:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2") ? searchAvx2 : nullptr;
    case 64:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f") ? searchAvx512 : nullptr;
#endif
    default:
      return nullptr;
  }
}

// The first start q in [from, held - 12] of six 0C 00 words, all within
// data[0, held), or NO_START.
size_t findStart(VectorSearch vector_search, const uint8_t* data, size_t from, size_t held) {
  if (held < from + SIGNATURE_BYTES) return NO_START;
  // A start at held-12 has its sample at held-5 at most.
  const size_t below = held - SIGNATURE_BYTES + SAMPLE_STRIDE;
  const auto address = [&](size_t offset) { return reinterpret_cast<uintptr_t>(data + offset); };
  size_t d = from + (SAMPLE_STRIDE - address(from) % SAMPLE_STRIDE) % SAMPLE_STRIDE;
  // Samples one at a time up to an address divisible by 64, then whole
  // vectors, then the last samples one at a time.
  constexpr size_t VECTOR_ALIGN = 64;
  const size_t vector_from = std::min(below, d + (VECTOR_ALIGN - address(d) % VECTOR_ALIGN) % VECTOR_ALIGN);
  size_t q = startFromSamples(data, from, d, vector_from, held);
  if (q != NO_START) return q;
  d = vector_from;
  q = vector_search(data, from, d, held);
  if (q != NO_START) return q;
  return startFromSamples(data, from, d, below, held);
}

// Where to go on when no start lies wholly in the data held: the first
// offset at or after `from` within the last 11 bytes whose bytes up to the
// end are the beginning of a sequence (one may go on in the next load), or
// the end of the data held.
size_t resumeAt(const uint8_t* data, size_t from, size_t held) {
  for (size_t q = std::max(from, held - std::min(held, SIGNATURE_BYTES - 1)); q < held; ++q)
    if (data[q] == SIGNATURE_BYTE && std::memcmp(data + q, SIGNATURE, held - q) == 0) return q;
  return held;
}

enum class SearchEnd { END_OF_FILE, READ_FAILED, STOPPED };

// Searches the whole file, reporting every run found.
SearchEnd searchFile(ScanWindow& window, VectorSearch vector_search, RunState& run) {
  uint64_t position = 0;
  for (;;) {
    if (run.stop_requested) return SearchEnd::STOPPED;

    // The buffer must hold `position` and at least 12 bytes after it,
    // unless it already holds the end of the file.
    if (!window.loaded || position < window.start || position + SIGNATURE_BYTES > window.end) {
      if (window.loaded && position >= window.start && window.holds_end) return SearchEnd::END_OF_FILE;
      if (stopRequested(run)) return SearchEnd::STOPPED;
      if (!window.load(position)) return SearchEnd::READ_FAILED;
      if (position + SIGNATURE_BYTES > window.end) return SearchEnd::END_OF_FILE;
    }

    const size_t held = size_t(window.end - window.start);
    const size_t from = size_t(position - window.start);
    const size_t q = findStart(vector_search, window.data, from, held);
    if (q == NO_START) {
      if (window.holds_end) return SearchEnd::END_OF_FILE;
      // A sequence may begin in the last bytes held: reload from there.
      position = window.start + resumeAt(window.data, from, held);
      continue;
    }
    const uint64_t found_at = window.start + q;
    uint64_t words = countWords(window.data + q, window.data + held);

    // Follow a run that reaches the end of the data held into the next load.
    uint64_t run_end = found_at + 2 * words;
    bool read_failed = false;
    while (!window.holds_end && run_end + 2 > window.end) {
      if (stopRequested(run)) return SearchEnd::STOPPED;
      if (!window.load(run_end)) {
        read_failed = true;
        break;
      }
      const uint64_t more = countWords(window.at(run_end), window.at(window.end));
      words += more;
      run_end += 2 * more;
    }

    reportError(run, 1, "error sequence found at 0%lXh, %u bytes", static_cast<unsigned long>(found_at),
                static_cast<unsigned>(2 * words));
    if (read_failed) return SearchEnd::READ_FAILED;
    position = run_end;
  }
}

std::string_view fileNamePart(std::string_view path) {
  return path.substr(pathNameStart(path));
}

}  // namespace

bool hasSignatureVectorWidth(unsigned bytes) { return bytes != WIDEST_VECTORS && vectorSearchOf(bytes) != nullptr; }

int signatureScan(FileCheck& check) {
  RunState& run = check.run;
  if (stopRequested(run)) return STOP_CODE;
  if (!run.options.check_signature) return 0;
  const VectorSearch vector_search = vectorSearchOf(check.signature_vector_width);
  if (vector_search == nullptr) return -1;
  const char* const path = check.path.c_str();

  run.checks_run |= CHECK_RUN_SIGNATURE;
  setErrorCategory(run, CAT_FILE);
  run.scan_errors = 0;
  printAt2(run, "    File scan: %s\r", path);

  Block buffer;
  size_t capacity = 0;
  if (allocLargest(BUFFER_MINIMUM, BUFFER_MAXIMUM, BUFFER_RESERVE, buffer, capacity) != 0)
    fatalError(run, "unable to allocate buffer for file scan");

  PlatformFilePtr file;
  // Through the engine's read cache, which the file's later scans read through.
  if (openFile(path, MODE_DATA_FILE, file, &check.engine.read_cache) != 0)
    fatalError(run, "unable to open `%s' for read only access", path);

  TimeStamp date;
  getFileTime(*file, date);
  uint32_t size = 0;
  seekToEnd(*file, 0, &size);
  seekTo(*file, 0);

  ScanWindow window{*file, buffer.get(), capacity};
  searchFile(window, vector_search, run);

  closeFile(file);
  buffer.reset();

  if (stopRequested(run)) return STOP_CODE;
  const std::string name(fileNamePart(path));
  printAt3(run, "    File scan: %s, %u/%02u/%02u, %lu bytes searched, %s found.", name.c_str(), date.day,
           date.month, date.year % 100, static_cast<unsigned long>(size),
           countPhrase(run, run.scan_errors, "error"));
  endProgress(run, 4);
  return 0;
}

}  // namespace kv
