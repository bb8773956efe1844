// Open data files and the page cache.
//
// The cache is one block of N page buffers (N = 10 unless set otherwise),
// each MAX_PAGE_SIZE bytes, made at setup; reading a page allocates nothing.
// Every buffer is on exactly one of two lists: the use list, most recently
// used first, or the free list. A page is cached in at most one buffer,
// found by (owner, page number). Replacement takes the least recently used
// buffer that is not pinned. After an engine error the whole cache is
// dropped and made again, so every page reference handed out before is
// invalid.
#include <algorithm>
#include <cstring>
#include <array>
#include <vector>

#include "engine/coding.h"
#include "engine/crc16.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/engine_testing.h"
#include "engine/format.h"

namespace kv {
namespace {

constexpr uint32_t DEFAULT_BUFFERS = 10;
constexpr uint32_t MIN_BUFFERS = 5;
constexpr uint32_t MAX_BUFFERS = 31;
constexpr int NONE = -1;

struct BufferInfo {
  DataFile* owner = nullptr;  // null: on the free list, or its file was closed
  uint32_t page_number = 0;
  uint32_t pins = 0;
  uint64_t read = 0;  // the read that filled it (the cache's count of reads then); 0: none
  int prev = NONE;  // use list neighbours (towards most recently used)
  int next = NONE;  // use list: towards least recently used; free list: next free
  bool in_use = false;
};

struct PageCache {
  Block data;  // count * MAX_PAGE_SIZE bytes
  uint32_t count = 0;       // buffers there are (0 after a failed setup)
  uint32_t configured = 0;  // buffers asked for at the last setup
  std::array<BufferInfo, MAX_BUFFERS> info{};
  int use_head = NONE;  // most recently used
  int use_tail = NONE;  // least recently used
  int free_head = NONE;
  uint64_t reads = 0;
  // For each value of a page number's low bits, the buffers on the use list
  // whose page number has them: a page asked for with a count of 0 is not
  // cached, and the search of the buffers is skipped. Pages are mostly read
  // in order, so nearly every page read for the first time is told apart so.
  static constexpr uint32_t LOW_BITS_MASK = 63;
  std::array<uint8_t, LOW_BITS_MASK + 1> in_use_with_low_bits{};

  uint8_t* bytes(int i) { return data.get() + size_t(i) * MAX_PAGE_SIZE; }

  void unlinkUse(int i) {
    BufferInfo& b = info[i];
    if (b.prev != NONE) info[b.prev].next = b.next; else use_head = b.next;
    if (b.next != NONE) info[b.next].prev = b.prev; else use_tail = b.prev;
    b.prev = b.next = NONE;
    b.in_use = false;
    --in_use_with_low_bits[b.page_number & LOW_BITS_MASK];
  }
  void pushUseHead(int i) {
    BufferInfo& b = info[i];
    b.prev = NONE;
    b.next = use_head;
    if (use_head != NONE) info[use_head].prev = i; else use_tail = i;
    use_head = i;
    b.in_use = true;
    ++in_use_with_low_bits[b.page_number & LOW_BITS_MASK];
  }
  void pushFree(int i) {
    BufferInfo& b = info[i];
    b.owner = nullptr;
    b.page_number = 0;
    b.pins = 0;
    b.prev = NONE;
    b.next = free_head;
    b.in_use = false;
    free_head = i;
  }
  // Drops every buffer and makes `n` new ones, all free. False when the
  // memory cannot be had: the cache then has no buffers.
  bool rebuild(uint32_t n) {
    data.reset();
    count = 0;
    configured = n;
    info.fill(BufferInfo{});
    in_use_with_low_bits.fill(0);
    use_head = use_tail = free_head = NONE;
    data = memAllocZeroed(n, MAX_PAGE_SIZE);
    if (!data) return false;
    count = n;
    for (int i = int(n) - 1; i >= 0; --i) pushFree(i);
    return true;
  }
  // The buffer whose data `p` points into, or NONE.
  int bufferOf(const uint8_t* p) const {
    if (!data || !p) return NONE;
    const uint8_t* base = data.get();
    if (p < base || p >= base + size_t(count) * MAX_PAGE_SIZE) return NONE;
    return int((p - base) / MAX_PAGE_SIZE);
  }
};

PageCache g_cache;
bool g_started = false;

// Pages whose CRC was found good, by where their bytes were: the read
// cache's fill that held them, their offset and size. A page read again
// from the same fill is the same bytes, and its CRC is not made again. A
// page's entry is at its page number's low bits (the files are checked
// one at a time); a page whose entry another took is checked again.
struct GoodPages {
  struct Entry {
    uint64_t fill = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  static constexpr uint32_t MASK = (1u << 15) - 1;
  // All zero to start with, so that the table takes no memory in a process
  // that checks no file (the run's own, when workers check): it is then
  // only reserved, not loaded with the program.
  std::array<Entry, MASK + 1> entries{};
  bool off = false;

  bool holds(uint64_t fill, uint32_t page_number, uint32_t offset, uint32_t size) const {
    const Entry& e = entries[page_number & MASK];
    return !off && fill != 0 && e.fill == fill && e.offset == offset && e.size == size;
  }
  void note(uint64_t fill, uint32_t page_number, uint32_t offset, uint32_t size) {
    if (fill != 0) entries[page_number & MASK] = {fill, offset, size};
  }
};

GoodPages g_good_pages;
// Open data files, the most recently opened first.
std::vector<DataFile*> g_open_files;

// Takes every buffer of `file` out of the cache: unpinned ones go to the
// free list; pinned ones stay until unpinned but can no longer be found.
void dropPagesOf(const DataFile* file) {
  int i = g_cache.use_head;
  while (i != NONE) {
    int next = g_cache.info[i].next;
    BufferInfo& b = g_cache.info[i];
    if (b.owner == file) {
      if (b.pins == 0) {
        g_cache.unlinkUse(i);
        g_cache.pushFree(i);
      } else {
        b.owner = nullptr;
      }
    }
    i = next;
  }
}

bool forgetOpenFile(const DataFile* file) {
  auto it = std::find(g_open_files.begin(), g_open_files.end(), file);
  if (it == g_open_files.end()) return false;
  g_open_files.erase(it);
  return true;
}

// Finds a buffer for a page about to be read: a free one, else the least
// recently used unpinned one. NONE (error 3 raised) when every buffer is
// pinned or the cache has none.
int takeBuffer() {
  int i = g_cache.free_head;
  if (i != NONE) {
    g_cache.free_head = g_cache.info[i].next;
  } else {
    for (i = g_cache.use_tail; i != NONE && g_cache.info[i].pins != 0; i = g_cache.info[i].prev) {
    }
    if (i == NONE) {
      raiseEngineError(ENGINE_ALL_PINNED, EngineErrorReport{});
      return NONE;
    }
    g_cache.unlinkUse(i);
  }
  return i;
}

int notDataFile(const char* path) {
  EngineErrorReport report;
  report.path = path;
  return raiseEngineError(ENGINE_NOT_DATA_FILE, report);
}

}  // namespace

void emptyPageCache() {
  g_cache.rebuild(g_cache.configured ? g_cache.configured : DEFAULT_BUFFERS);
}

uint64_t pageReadsFromFile() { return g_cache.reads; }

int engineInit() {
  if (g_started) return 0;
  setEngineErrorHook(nullptr, nullptr);
  g_open_files.clear();
  if (!g_cache.rebuild(DEFAULT_BUFFERS)) return -1;
  g_started = true;
  return 0;
}

int setupPageCache(uint32_t count) {
  // Nothing in this program changes a page, so there is nothing to write
  // back: release every unpinned buffer.
  for (int i = g_cache.use_head; i != NONE;) {
    int next = g_cache.info[i].next;
    if (g_cache.info[i].pins == 0) {
      g_cache.unlinkUse(i);
      g_cache.pushFree(i);
    }
    i = next;
  }
  if (g_cache.use_head != NONE) return 2;  // pinned pages: cannot set up now
  uint32_t n = (count < MIN_BUFFERS || count > MAX_BUFFERS) ? DEFAULT_BUFFERS : count;
  return g_cache.rebuild(n) ? 0 : -1;
}

DataFile::~DataFile() {
  if (forgetOpenFile(this)) dropPagesOf(this);
}

int openDataFile(const char* path, uint32_t mode, DataFilePtr& out) {
  out.reset();
  if (!path) return -1;
  // A path that names no file answers 1 at once, unreported: whether a data
  // file is there is the caller's question, not a failure of the system.
  PlatformFilePtr file;
  OpenRefusal refusal = REFUSED_NONE;
  if (openFileAnswering(path, mode, REFUSED_NOT_FOUND, file, refusal) != 0)
    return refusal == REFUSED_NOT_FOUND ? 1 : -1;

  uint8_t header[HEADER_SIZE];
  uint32_t got = 0;
  if (readAt(*file, header, HEADER_SIZE, HEADER_MAGIC_OFFSET, got) != 0) return -1;
  Bytes h(header, got);
  uint32_t page_size = u16(h, HEADER_PAGE_SIZE_OFFSET - HEADER_MAGIC_OFFSET);
  if (got < HEADER_SIZE || u32(h, 0) != FILE_MAGIC ||
      u16(h, HEADER_VERSION_OFFSET - HEADER_MAGIC_OFFSET) != FORMAT_VERSION ||
      page_size < MIN_PAGE_SIZE || page_size > MAX_PAGE_SIZE) {
    file.reset();
    return notDataFile(path);
  }

  auto data_file = std::make_unique<DataFile>();
  data_file->file = std::move(file);
  data_file->page_size = page_size;
  g_open_files.insert(g_open_files.begin(), data_file.get());

  PageRef first;
  if (getPage(*data_file, 1, first) != 0) {
    closeDataFile(data_file);
    return notDataFile(path);
  }
  out = std::move(data_file);
  return 0;
}

int closeDataFile(DataFilePtr& file) {
  if (!file) return raiseEngineError(ENGINE_NOT_OPEN, EngineErrorReport{});
  int result = 0;
  dropPagesOf(file.get());
  if (closeFile(file->file) != 0) result = -1;
  if (!forgetOpenFile(file.get())) {
    EngineErrorReport report;
    report.file = file.get();
    result = raiseEngineError(ENGINE_NOT_OPEN, report);
  }
  file.reset();
  return result;
}

int getFileInfo(DataFile& file, uint32_t* page_size, uint32_t* page_count) {
  if (page_size) *page_size = file.page_size;
  if (page_count) {
    uint32_t size = 0;
    if (!file.file || seekToEnd(*file.file, 0, &size) != 0) return -1;
    *page_count = file.page_size ? size / file.page_size : 0;
  }
  return 0;
}

int getPage(DataFile& file, uint32_t page_number, PageRef& page) {
  const uint32_t size = file.page_size;
  // Most look-ups ask again for the page asked for last.
  if (const int head = g_cache.use_head; head != NONE) {
    const BufferInfo& b = g_cache.info[head];
    if (b.page_number == page_number && b.owner == &file) {
      page = PageRef(g_cache.bytes(head), size);
      return 0;
    }
  }
  // A page is in at most one buffer: the buffers are searched in place,
  // which costs less than following the use list.
  const bool maybe_cached = g_cache.in_use_with_low_bits[page_number & PageCache::LOW_BITS_MASK] != 0;
  for (int i = 0; maybe_cached && i < int(g_cache.count); ++i) {
    BufferInfo& b = g_cache.info[i];
    if (b.page_number == page_number && b.owner == &file && b.in_use) {
      if (i != g_cache.use_head) {
        g_cache.unlinkUse(i);
        g_cache.pushUseHead(i);
      }
      page = PageRef(g_cache.bytes(i), size);
      return 0;
    }
  }

  EngineErrorReport report;
  report.file = &file;
  // Page 0 names no page: reading it fails as a read before the file's start.
  if (page_number == 0 || !file.file) return raiseEngineError(ENGINE_READ_FAILED, report);
  const uint64_t offset = uint64_t(page_number - 1) * size;
  if (offset > UINT32_MAX) return 1;  // files are read up to 4 GiB

  int i = takeBuffer();
  if (i == NONE) return -1;
  BufferInfo& b = g_cache.info[i];
  b.owner = &file;
  b.page_number = page_number;
  b.pins = 0;
  g_cache.pushUseHead(i);

  uint8_t* data = g_cache.bytes(i);
  uint32_t got = 0;
  b.read = ++g_cache.reads;
  const uint8_t* read = data;
  uint64_t fill = 0;
  if (readAtView(*file.file, data, size, uint32_t(offset), got, read, &fill) != 0)
    return raiseEngineError(ENGINE_READ_FAILED, report);
  if (got == 0) {
    g_cache.unlinkUse(i);
    g_cache.pushFree(i);
    return 1;
  }
  if (got < size) {
    if (read != data) std::memcpy(data, read, got);
    return raiseEngineError(ENGINE_READ_FAILED, report);
  }
  // An intact page's CRC over all its bytes, checksum included, is 0. The
  // page is copied into its buffer as its CRC is made, when it was read
  // ahead; bytes whose CRC was good when they were read before are only
  // copied.
  if (g_good_pages.holds(fill, page_number, uint32_t(offset), size)) {
    std::memcpy(data, read, size);
    page = PageRef(data, size);
    return 0;
  }
  const uint16_t crc = read != data ? crc16Copy(data, std::span<const uint8_t>(read, size))
                                    : crc16(std::span<const uint8_t>(data, size));
  if (crc != 0) {
    report.page = page_number;
    return raiseEngineError(ENGINE_BAD_CHECKSUM, report);
  }
  g_good_pages.note(fill, page_number, uint32_t(offset), size);
  page = PageRef(data, size);
  return 0;
}

void setGoodPageMemo(bool on) {
  g_good_pages.off = !on;
  g_good_pages.entries.fill(GoodPages::Entry{});
}

uint64_t pageRead(PageRef page) {
  const int i = g_cache.bufferOf(page.data());
  return i != NONE && page.data() == g_cache.bytes(i) ? g_cache.info[i].read : 0;
}

void pinPage(PageRef page) {
  int i = g_cache.bufferOf(page.data());
  if (i != NONE && g_cache.info[i].in_use) ++g_cache.info[i].pins;
}

void unpinPage(PageRef page) {
  int i = g_cache.bufferOf(page.data());
  if (i != NONE && g_cache.info[i].in_use && g_cache.info[i].pins > 0) --g_cache.info[i].pins;
}

}  // namespace kv
