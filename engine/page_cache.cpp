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
#include <cstdlib>
#include <cstring>
#include <array>
#include <memory>
#include <vector>

#include "engine/coding.h"
#include "engine/crc16.h"
#include "engine/engine.h"
#include "engine/engine_internal.h"
#include "engine/format.h"

namespace kv {

using engine_state::BufferInfo;
using engine_state::GoodPages;
using engine_state::NONE;
using engine_state::PageCache;

bool PageCache::rebuild(uint32_t n) {
  ++changes;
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

int PageCache::bufferOf(const uint8_t* p) const {
  if (!data || !p) return NONE;
  const uint8_t* base = data.get();
  if (p < base || p >= base + size_t(count) * MAX_PAGE_SIZE) return NONE;
  return int((p - base) / MAX_PAGE_SIZE);
}

void GoodPages::make() {
  // Without the memo every page read makes its CRC.
  if (!table) table.reset(static_cast<Entry*>(std::calloc(MASK + 1, sizeof(Entry))));
}

namespace {

constexpr uint32_t DEFAULT_BUFFERS = 10;
constexpr uint32_t MIN_BUFFERS = 5;

// Takes every buffer of `file` out of the cache: unpinned ones go to the
// free list; pinned ones stay until unpinned but can no longer be found.
void dropPagesOf(PageCache& cache, const DataFile* file) {
  int i = cache.use_head;
  while (i != NONE) {
    int next = cache.info[i].next;
    BufferInfo& b = cache.info[i];
    if (b.owner == file) {
      if (b.pins == 0) {
        cache.unlinkUse(i);
        cache.pushFree(i);
      } else {
        b.owner = nullptr;
      }
    }
    i = next;
  }
}

bool forgetOpenFile(Engine& engine, const DataFile* file) {
  auto it = std::find(engine.open_files.begin(), engine.open_files.end(), file);
  if (it == engine.open_files.end()) return false;
  engine.open_files.erase(it);
  return true;
}

// Finds a buffer for a page about to be read: a free one, else the least
// recently used unpinned one. NONE (error 3 raised) when every buffer is
// pinned or the cache has none.
int takeBuffer(Engine& engine) {
  PageCache& cache = engine.cache;
  int i = cache.free_head;
  if (i != NONE) {
    cache.free_head = cache.info[i].next;
  } else {
    for (i = cache.use_tail; i != NONE && cache.info[i].pins != 0; i = cache.info[i].prev) {
    }
    if (i == NONE) {
      raiseEngineError(engine, ENGINE_ALL_PINNED, EngineErrorReport{});
      return NONE;
    }
    cache.unlinkUse(i);
  }
  return i;
}

int notDataFile(Engine& engine, const char* path) {
  EngineErrorReport report;
  report.path = path;
  return raiseEngineError(engine, ENGINE_NOT_DATA_FILE, report);
}

}  // namespace

void emptyPageCache(Engine& engine) {
  engine.cache.rebuild(engine.cache.configured ? engine.cache.configured : DEFAULT_BUFFERS);
}

uint64_t pageReadsFromFile(const Engine& engine) { return engine.cache.reads; }

int engineInit(Engine& engine) {
  if (engine.started) return 0;
  engine.error_hook = nullptr;
  engine.error_context = nullptr;
  engine.open_files.clear();
  if (!engine.cache.rebuild(DEFAULT_BUFFERS)) return -1;
  engine.started = true;
  return 0;
}

int setupPageCache(Engine& engine, uint32_t count) {
  PageCache& cache = engine.cache;
  // Nothing in this program changes a page, so there is nothing to write
  // back: release every unpinned buffer.
  for (int i = cache.use_head; i != NONE;) {
    int next = cache.info[i].next;
    if (cache.info[i].pins == 0) {
      cache.unlinkUse(i);
      cache.pushFree(i);
    }
    i = next;
  }
  if (cache.use_head != NONE) return 2;  // pinned pages: cannot set up now
  uint32_t n = (count < MIN_BUFFERS || count > engine_state::MAX_BUFFERS) ? DEFAULT_BUFFERS : count;
  return cache.rebuild(n) ? 0 : -1;
}

DataFile::~DataFile() {
  if (engine && forgetOpenFile(*engine, this)) dropPagesOf(engine->cache, this);
}

int openDataFile(Engine& engine, const char* path, uint32_t mode, DataFilePtr& out) {
  out.reset();
  if (!path) return -1;
  // A path that names no file answers 1 at once, unreported: whether a data
  // file is there is the caller's question, not a failure of the system.
  PlatformFilePtr file;
  OpenRefusal refusal = REFUSED_NONE;
  if (openFileAnswering(path, mode, REFUSED_NOT_FOUND, file, refusal, &engine.read_cache) != 0)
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
    return notDataFile(engine, path);
  }

  auto data_file = std::make_unique<DataFile>();
  data_file->engine = &engine;
  data_file->file = std::move(file);
  data_file->page_size = page_size;
  data_file->tuning = engine.tuning;
  // The memo is made here, not at a page read, so that reading a page
  // allocates nothing.
  if (data_file->tuning.good_page_memo) engine.good_pages.make();
  engine.open_files.insert(engine.open_files.begin(), data_file.get());

  PageRef first;
  if (getPage(*data_file, 1, first) != 0) {
    closeDataFile(data_file);
    return notDataFile(engine, path);
  }
  out = std::move(data_file);
  return 0;
}

int closeDataFile(DataFilePtr& file) {
  // No file names no engine to tell of the misuse: it fails quietly.
  if (!file) return -1;
  // A file whose engine ended first has no pages left to drop, and none to
  // tell: it is closed.
  if (file->engine == nullptr) {
    const int closed = closeFile(file->file);
    file.reset();
    return closed != 0 ? -1 : 0;
  }
  Engine& engine = *file->engine;
  int result = 0;
  dropPagesOf(engine.cache, file.get());
  if (closeFile(file->file) != 0) result = -1;
  if (!forgetOpenFile(engine, file.get())) {
    EngineErrorReport report;
    report.file = file.get();
    result = raiseEngineError(engine, ENGINE_NOT_OPEN, report);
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

int getPageNotLast(DataFile& file, uint32_t page_number, PageRef& page) {
  const uint32_t size = file.page_size;
  Engine& engine = *file.engine;
  PageCache& cache = engine.cache;
  // A page is in at most one buffer: the buffers are searched in place,
  // which costs less than following the use list.
  const bool maybe_cached = cache.in_use_with_low_bits[page_number & PageCache::LOW_BITS_MASK] != 0;
  for (int i = 0; maybe_cached && i < int(cache.count); ++i) {
    BufferInfo& b = cache.info[i];
    if (b.page_number == page_number && b.owner == &file && b.in_use) {
      if (i != cache.use_head) {
        cache.unlinkUse(i);
        cache.pushUseHead(i);
      }
      page = PageRef(cache.bytes(i), size);
      return 0;
    }
  }

  EngineErrorReport report;
  report.file = &file;
  // Page 0 names no page: reading it fails as a read before the file's start.
  if (page_number == 0 || !file.file) return raiseEngineError(engine, ENGINE_READ_FAILED, report);
  const uint64_t offset = uint64_t(page_number - 1) * size;
  if (offset > UINT32_MAX) return 1;  // files are read up to 4 GiB

  int i = takeBuffer(engine);
  if (i == NONE) return -1;
  BufferInfo& b = cache.info[i];
  b.owner = &file;
  b.page_number = page_number;
  b.pins = 0;
  cache.pushUseHead(i);

  uint8_t* data = cache.bytes(i);
  uint32_t got = 0;
  b.read = ++cache.reads;
  ++cache.changes;
  const uint8_t* read = data;
  uint64_t fill = 0;
  if (readAtView(*file.file, data, size, uint32_t(offset), got, read, &fill) != 0)
    return raiseEngineError(engine, ENGINE_READ_FAILED, report);
  if (got == 0) {
    cache.unlinkUse(i);
    cache.pushFree(i);
    return 1;
  }
  if (got < size) {
    if (read != data) std::memcpy(data, read, got);
    return raiseEngineError(engine, ENGINE_READ_FAILED, report);
  }
  // An intact page's CRC over all its bytes, checksum included, is 0. The
  // page is copied into its buffer as its CRC is made, when it was read
  // ahead; bytes whose CRC was good when they were read before are only
  // copied.
  const bool memo = file.tuning.good_page_memo;
  if (memo && engine.good_pages.holds(fill, page_number, uint32_t(offset), size)) {
    std::memcpy(data, read, size);
    page = PageRef(data, size);
    return 0;
  }
  const uint16_t crc = read != data ? crc16Copy(data, std::span<const uint8_t>(read, size))
                                    : crc16(std::span<const uint8_t>(data, size));
  if (crc != 0) {
    report.page = page_number;
    return raiseEngineError(engine, ENGINE_BAD_CHECKSUM, report);
  }
  if (memo) engine.good_pages.note(fill, page_number, uint32_t(offset), size);
  page = PageRef(data, size);
  return 0;
}

uint64_t pageRead(const Engine& engine, PageRef page) {
  const PageCache& cache = engine.cache;
  const int i = cache.bufferOf(page.data());
  return i != NONE && page.data() == cache.data.get() + size_t(i) * MAX_PAGE_SIZE ? cache.info[i].read : 0;
}

void pinPage(Engine& engine, PageRef page) {
  PageCache& cache = engine.cache;
  int i = cache.bufferOf(page.data());
  if (i != NONE && cache.info[i].in_use) ++cache.info[i].pins;
}

void unpinPage(Engine& engine, PageRef page) {
  PageCache& cache = engine.cache;
  int i = cache.bufferOf(page.data());
  if (i != NONE && cache.info[i].in_use && cache.info[i].pins > 0) --cache.info[i].pins;
}

}  // namespace kv
