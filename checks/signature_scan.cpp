// The signature scan: a byte scan of a data file's raw contents, outside
// the data file engine, for the error signature, a run of at least six
// consecutive 16-bit little-endian words 0x000C (the bytes 0C 00 repeated
// six times or more). A run may start at any offset, odd or even; each run
// is reported once, with its whole length, and the search goes on after it.
//
// The file is read in blocks that start on 512-byte boundaries into one
// buffer, as large as memory allows between 4 KB and 60 KB; memchr finds
// each candidate 0x0C byte. A run that reaches the end of the data held in
// the buffer is followed into the next load, so what is reported does not
// depend on the size of the buffer.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "app/core/output.h"
#include "app/core/run_state.h"
#include "checks/scans.h"
#include "platform/platform.h"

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
  uint8_t* data;
  size_t capacity;
  uint64_t start = 0;  // file offset of data[0]
  uint64_t end = 0;    // file offset just after the data held
  bool holds_end = false;  // the data reaches the end of the file
  bool loaded = false;

  // Fills the buffer from the 512-byte boundary at or below `at`. False on
  // a read failure.
  bool load(uint64_t at) {
    start = at - at % BLOCK_ALIGN;
    end = start;
    holds_end = true;
    loaded = true;
    if (start >= OFFSET_LIMIT) return true;
    const uint64_t want = std::min<uint64_t>(capacity, OFFSET_LIMIT - start);
    uint32_t got = 0;
    if (readAt(file, data, uint32_t(want), uint32_t(start), got) != 0) return false;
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

enum class SearchEnd { END_OF_FILE, READ_FAILED, STOPPED };

// Searches the whole file, reporting every run found.
SearchEnd searchFile(ScanWindow& window) {
  uint64_t position = 0;
  for (;;) {
    if (run.stop_requested) return SearchEnd::STOPPED;

    // The buffer must hold `position` and at least 12 bytes after it,
    // unless it already holds the end of the file.
    if (!window.loaded || position < window.start || position + SIGNATURE_BYTES > window.end) {
      if (window.loaded && position >= window.start && window.holds_end) return SearchEnd::END_OF_FILE;
      if (stopRequested()) return SearchEnd::STOPPED;
      if (!window.load(position)) return SearchEnd::READ_FAILED;
      if (position + SIGNATURE_BYTES > window.end) return SearchEnd::END_OF_FILE;
    }

    // Byte search within the data held. Most 0x0C bytes are rejected by
    // the byte after them; a rejected start of k >= 1 words (a mismatch at
    // word k) cannot hide another start before its mismatching word, whose
    // own first byte cannot start one either, so the search goes on after it.
    const uint8_t* const end = window.at(window.end);
    const uint8_t* from = window.at(position);
    const uint8_t* hit = nullptr;
    uint64_t words = 0;
    for (;;) {
      hit = static_cast<const uint8_t*>(std::memchr(from, SIGNATURE_BYTE, size_t(end - from)));
      if (hit == nullptr || end - hit < ptrdiff_t(SIGNATURE_BYTES)) break;
      if (hit[1] != 0) {
        from = hit + 1;
      } else {
        words = countWords(hit, end);
        if (words >= SIGNATURE_WORDS) break;
        from = hit + 2 * words + 1;
      }
      if (run.stop_requested) return SearchEnd::STOPPED;
    }
    if (hit == nullptr) {
      if (window.holds_end) return SearchEnd::END_OF_FILE;
      position = window.end;
      continue;
    }
    const uint64_t found_at = window.start + uint64_t(hit - window.data);
    if (end - hit < ptrdiff_t(SIGNATURE_BYTES)) {
      // Too close to the end of the data held: reload from this byte.
      if (window.holds_end) return SearchEnd::END_OF_FILE;
      position = found_at;
      continue;
    }

    // Follow a run that reaches the end of the data held into the next load.
    uint64_t run_end = found_at + 2 * words;
    bool read_failed = false;
    while (!window.holds_end && run_end + 2 > window.end) {
      if (stopRequested()) return SearchEnd::STOPPED;
      if (!window.load(run_end)) {
        read_failed = true;
        break;
      }
      const uint64_t more = countWords(window.at(run_end), window.at(window.end));
      words += more;
      run_end += 2 * more;
    }

    reportError(1, "error sequence found at 0%lXh, %u bytes", static_cast<unsigned long>(found_at),
                static_cast<unsigned>(2 * words));
    if (read_failed) return SearchEnd::READ_FAILED;
    position = run_end;
  }
}

std::string_view fileNamePart(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

int signatureScan(const char* path) {
  if (stopRequested()) return STOP_CODE;
  if (!run.options.check_signature) return 0;

  run.error_category = CAT_FILE;
  run.scan_errors = 0;
  printAt2("    File scan: %s\r", path);

  Block buffer;
  size_t capacity = 0;
  if (allocLargest(BUFFER_MINIMUM, BUFFER_MAXIMUM, BUFFER_RESERVE, buffer, capacity) != 0)
    fatalError("unable to allocate buffer for file scan");

  PlatformFilePtr file;
  if (openFile(path, MODE_DATA_FILE, file) != 0)
    fatalError("unable to open `%s' for read only access", path);

  TimeStamp date;
  getFileTime(*file, date);
  uint32_t size = 0;
  seekToEnd(*file, 0, &size);
  seekTo(*file, 0);

  ScanWindow window{*file, buffer.get(), capacity};
  searchFile(window);

  closeFile(file);
  buffer.reset();

  if (stopRequested()) return STOP_CODE;
  const std::string name(fileNamePart(path));
  printAt3("    File scan: %s, %u/%02u/%02u, %lu bytes searched, %s found.", name.c_str(), date.day,
           date.month, date.year % 100, static_cast<unsigned long>(size),
           countPhrase(run.scan_errors, "error"));
  endProgress(4);
  return 0;
}

}  // namespace kv
