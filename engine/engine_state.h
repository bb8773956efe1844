// The state of the data file engine, owned by an `Engine` object: its page
// cache, the memo of pages found good, the open files, the error flags, the
// company locks held, the hooks the engine calls and the default tuning of
// the files it opens. A program makes one engine at its start and hands it
// down; each DataFile carries the engine that opened it, so the operations
// on a file reach the engine through the file.
#pragma once

#include <array>
#include <bitset>
#include <cstdlib>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine_errors.h"
#include "engine/format.h"
#include "platform/platform.h"
#include "platform/read_cache.h"

namespace kv {

struct DataFile;

// Switches of the engine's shortcuts, all on by default. Each one leaves
// every answer, byte and engine error as it is with the switch off: tests
// turn them off to compare. An engine's tuning is the default that each
// file it opens copies; a file's own copy may then be set apart.
struct EngineTuning {
  // nextRecord takes its walk up where it stopped, and reads the record it
  // just gave out without searching its page, while the page is certainly
  // unchanged. Off, every call finds its place again from the record id.
  bool record_walk_resume = true;
  // recordExists answers from the slot ids a record walk met in a page it
  // went through whole. Off, every answer reads the page.
  bool exists_from_walk = true;
  // A page read again from the same bytes of the platform's read cache as a
  // read before whose CRC was good is not checked again. Off, every page
  // read of the file makes its CRC (and notes nothing in the memo).
  bool good_page_memo = true;
  // Index cursors keep copies of the nodes they read last and search
  // ascending entries by halving. Off, every operation reads each node
  // through the page cache and scans it from its first entry. A cursor
  // takes this and the next switch from its file when the index is opened.
  bool index_shortcuts = true;
  // nextKey steps on from where the cursor stands, without searching for
  // its key from the root, when the path the cursor's last search took is
  // sure to lead a search for that key to the same place (it needs the node
  // copies of index_shortcuts). Off, every step searches.
  bool index_leaf_steps = true;
};

// Where the walk of nextRecord over one file stopped last: the record it
// gave out, the cache buffer its page was in, its slot's offset, the offset
// of the slot after it and the ids met in the page up to it. The next step
// of the walk, and the read of the record just found, use it in place of
// walking the page's slot area again, but only when the page is certain to
// hold the same bytes: the same record id, the page found in the same
// buffer, and the cache unchanged since (PageCache::changes).
struct WalkPlace {
  uint32_t record_id = 0;
  const uint8_t* page = nullptr;
  uint64_t changes = 0;  // the cache's count of changes then
  uint32_t offset = 0;  // of the record's slot
  uint32_t next = 0;
  std::bitset<256> seen;
  bool valid = false;
};

namespace engine_state {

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

// The page cache: one block of page buffers, each on exactly one of two
// lists, the use list (most recently used first) or the free list
// (page_cache.cpp says how it is used).
struct PageCache {
  Block data;  // count * MAX_PAGE_SIZE bytes
  uint32_t count = 0;       // buffers there are (0 after a failed setup)
  uint32_t configured = 0;  // buffers asked for at the last setup
  std::array<BufferInfo, MAX_BUFFERS> info{};
  int use_head = NONE;  // most recently used
  int use_tail = NONE;  // least recently used
  int free_head = NONE;
  uint64_t reads = 0;  // pages read from files into the cache (misses)
  // Reads into a buffer and makings of the cache anew (after an engine
  // error, even when no page was read): a buffer's bytes stay as they are,
  // and where they are, while this count does.
  uint64_t changes = 0;
  // For each value of a page number's low bits, the buffers on the use list
  // whose page number has them: a page asked for with a count of 0 is not
  // cached, and the search of the buffers is skipped. Pages are mostly read
  // in order, so nearly every page read for the first time is told apart so.
  static constexpr uint32_t LOW_BITS_MASK = 63;
  std::array<uint8_t, LOW_BITS_MASK + 1> in_use_with_low_bits{};

  uint8_t* bytes(int i) { return data.get() + size_t(i) * MAX_PAGE_SIZE; }
  // Inline: every page read that misses the cache takes them.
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
  bool rebuild(uint32_t n);
  // The buffer whose data `p` points into, or NONE.
  int bufferOf(const uint8_t* p) const;
};

// Pages whose CRC was found good, by where their bytes were: the read
// cache's fill that held them, their offset and size. A page read again
// from the same fill is the same bytes, and its CRC is not made again.
// Fill numbers tell apart the bytes of one read cache only: every file an
// engine opens is read through the engine's own read cache, so one memo
// serves them all. A page's entry is at its page number's low bits (the
// files are checked one at a time); a page whose entry another took is
// checked again.
struct GoodPages {
  struct Entry {
    uint64_t fill = 0;
    uint32_t offset = 0;
    uint32_t size = 0;
  };
  static constexpr uint32_t MASK = (1u << 15) - 1;
  // The table (MASK + 1 entries, 512 KiB) is made when the first file that
  // uses the memo is opened, so that a process that checks no file has
  // none. It is had zeroed from the system as it stands (calloc), not
  // written to zero, so that only the entries noted take memory: a process
  // that only reads a company's name (the run's own, when workers check)
  // touches a page or two of it. Until it is made, and when it cannot be
  // had, nothing is noted and every CRC is made.
  struct Release {
    void operator()(Entry* entries) const { std::free(entries); }
  };
  std::unique_ptr<Entry[], Release> table;

  void make();
  bool holds(uint64_t fill, uint32_t page_number, uint32_t offset, uint32_t size) const {
    if (!table || fill == 0) return false;
    const Entry& e = table[page_number & MASK];
    return e.fill == fill && e.offset == offset && e.size == size;
  }
  void note(uint64_t fill, uint32_t page_number, uint32_t offset, uint32_t size) {
    if (table && fill != 0) table[page_number & MASK] = {fill, offset, size};
  }
};

// A company lock this process holds.
struct HeldLock {
  std::string path;                  // full path of the lock file, as stored
  std::vector<std::string> aliases;  // other paths by which it was taken
  FileIdentity identity;             // which file it is (when known)
  bool identified = false;
  PlatformFilePtr file;
  uint32_t count = 0;
};

}  // namespace engine_state

// Called when a lock is held by another process: 0 to try again, anything
// else to give up.
// It is called with the context it was set with.
using LockBusyCallback = int (*)(void* context, const char* path, const char* lock_path);

// The engine. Made stopped (no cache); engineInit starts it. Its destructor
// gives back the locks it still holds; a file it opened that outlives it is
// only closed (closeDataFile) and read directly.
class Engine {
 public:
  Engine() = default;
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The default switches of the files this engine opens from now on.
  EngineTuning tuning;

  // The block read cache the files it opens are read through (and the
  // signature scan's reads of them, so that a file is read from the system
  // once). Its tests' switch (in_place_reads) is for tests to set.
  ReadCache read_cache;

  // The rest is the engine's own, used by its operations.
  engine_state::PageCache cache;
  engine_state::GoodPages good_pages;
  // Open data files, the most recently opened first.
  std::vector<DataFile*> open_files;
  bool started = false;
  // Both flags are set and cleared within one raising of an error.
  bool error_pending = false;
  bool recovering = false;
  EngineErrorHook error_hook = nullptr;
  void* error_context = nullptr;
  // Held locks, the most recently taken first; paths are unique. A lock is
  // this process's however its path is spelled (a directory reached through
  // a link, say): it is known by the file it is, not only by its path.
  std::list<engine_state::HeldLock> held_locks;
  LockBusyCallback busy_callback = nullptr;
  void* busy_context = nullptr;
};

}  // namespace kv
