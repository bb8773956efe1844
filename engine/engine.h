// The read side of the data file engine: open data files, the page cache,
// the record store, the page check, special records and the company
// registry with its lock files. The file format itself is written down in
// engine/format.h; indexes are in engine/index.h.
//
// Results: 0 success, 1 for something that is not there (a page past the
// end, no further record, no such file), -1 failure. Faults in a data file
// are raised as engine errors (engine_errors.h) where they are found.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/engine_errors.h"
#include "engine/engine_state.h"
#include "platform/platform.h"

namespace kv {

// ---------------------------------------------------------------------------
// Open data files and the page cache

struct DataFile {
  Engine* engine = nullptr;  // the engine that opened it (null once that engine has ended)
  PlatformFilePtr file;      // path_name is the name given to openDataFile
  uint32_t page_size = 0;
  // The file's switches: the engine's default when it was opened.
  EngineTuning tuning;
  // Where the record walk over the file stands.
  WalkPlace place;
  // For each record page a record walk went through to its end without a
  // bad slot: bit 0 set, and bit k (1 to 31) set when a slot of id k is in
  // the page. Indexed by page number; 0 for pages not walked so.
  std::vector<uint32_t> walked_slot_ids;
  ~DataFile();  // closes quietly if closeDataFile was not called
};
using DataFilePtr = std::unique_ptr<DataFile>;

// A page held in the page cache: valid until its buffer is reused, the
// cache is emptied after an engine error, or the file is closed.
using PageRef = std::span<const uint8_t>;

// Starts the engine once: no open files, a cache of ten buffers, no hook.
// -1 when the cache cannot be had.
int engineInit(Engine& engine);
// Opens and validates a data file (header, page 1) with `engine`, whose
// tuning the file copies. 0; 1 when no file of that name exists (nothing
// reported); -1 otherwise (error 1 raised for a file that is not a data
// file).
int openDataFile(Engine& engine, const char* path, uint32_t mode, DataFilePtr& out);
// Releases the file's pages and closes it. `file` is empty afterwards. An
// empty `file` names no engine to tell: -1, nothing raised.
int closeDataFile(DataFilePtr& file);
// Page size and page count (file size / page size, rounded down).
int getFileInfo(DataFile& file, uint32_t* page_size, uint32_t* page_count);
// 0 with the page's bytes; 1 past the end of the file; -1 on failure
// (error 3, 5 or 7 raised). Page 0 names no page: a read failure.
int getPage(DataFile& file, uint32_t page_number, PageRef& page);
// getPage for every page but the one the cache used last.
int getPageNotLast(DataFile& file, uint32_t page_number, PageRef& page);

// Most look-ups ask again for the page asked for last: answered here, in
// the caller, from the head of the use list.
inline int getPage(DataFile& file, uint32_t page_number, PageRef& page) {
  const engine_state::PageCache& cache = file.engine->cache;
  if (const int head = cache.use_head; head != engine_state::NONE) {
    const engine_state::BufferInfo& b = cache.info[head];
    if (b.page_number == page_number && b.owner == &file) {
      page = PageRef(cache.data.get() + size_t(head) * MAX_PAGE_SIZE, file.page_size);
      return 0;
    }
  }
  return getPageNotLast(file, page_number, page);
}
// A pinned page stays in the engine's cache until unpinned (as often as
// pinned) or until an engine error empties the cache, even when its file
// is closed meanwhile.
void pinPage(Engine& engine, PageRef page);
void unpinPage(Engine& engine, PageRef page);
// The read that put a page's bytes where `page` views them: a number that
// stays the same for as long as those bytes do (a page cache buffer is
// only written when a page is read into it, and every read has a new
// number). 0 for bytes that are not in the engine's page cache.
uint64_t pageRead(const Engine& engine, PageRef page);

// ---------------------------------------------------------------------------
// Record store

constexpr uint32_t recordPage(uint32_t id) { return id & 0xFFFFFFu; }
constexpr uint32_t recordSlot(uint32_t id) { return id >> 24; }
constexpr uint32_t makeRecordId(uint32_t page, uint32_t slot) { return (slot << 24) | (page & 0xFFFFFFu); }

// Searches a page obtained with getPage for the slot with `slot_id`: 0 with
// the slot's offset in the page, 1 no such slot, -1 bad slot (error 8).
int findSlot(DataFile& file, PageRef page, uint32_t page_number, uint32_t slot_id, size_t& slot_offset);
// Copies up to `buffer_size` bytes of the record; with no buffer it only
// tells whether the record can be found. Gives size and 15-bit type.
int readRecord(DataFile& file, uint32_t record_id, uint8_t* buffer, uint32_t buffer_size,
               uint32_t* size, uint32_t* type);
// Reads the whole record into `data` (resized to the record's size).
int readRecordAlloc(DataFile& file, uint32_t record_id, std::vector<uint8_t>& data, uint32_t* size,
                    uint32_t* type);
// Whether the record can be located: the answer of readRecord with no
// buffer, 0 or not, with the same errors raised. A record of a page that a
// walk (nextRecord) went through whole is answered from the slot ids the
// walk met there, with no read.
bool recordExists(DataFile& file, uint32_t record_id);
// Moves `record_id` to the next record of the file (0 starts at the first)
// and reads it as readRecord does. 1 after the last record.
int nextRecord(DataFile& file, uint32_t& record_id, uint8_t* buffer, uint32_t buffer_size,
               uint32_t* size, uint32_t* type);
// One step of a walk that reads every record: nextRecord with no buffer
// (size and type as it gives them), then, when that answers 0,
// readRecordAlloc of the record it moved to, whose answer is put in
// `read_status`, telling its failures apart: -1 when the engine reported
// why (an engine error was raised), READ_UNREPORTED when it had nothing to
// report (a long record whose later piece is not there, or whose pieces
// loop). Answers as nextRecord. The answers, bytes and engine errors
// are those of the two calls made one after the other; the record is not
// searched for twice. `read_size` is the size readRecordAlloc gives (for a
// long record the size field of the piece read last, which may differ from
// the first piece's that nextRecord gives, and from the data's length).
// `bytes` gets the bytes readRecordAlloc would put in `data`: a short
// record's where they lie in its page, valid until the engine is next
// called (`data` is then left as it was), a long record's in `data`.
// With `pieces`, the pieces of a long record that the read visits are
// compared with its first piece (see PieceAgreement).
struct PieceAgreement;
constexpr int READ_UNREPORTED = -2;
int nextRecordAlloc(DataFile& file, uint32_t& record_id, std::vector<uint8_t>& data,
                    std::span<const uint8_t>& bytes, uint32_t* size, uint32_t* type, int& read_status,
                    uint32_t* read_size = nullptr, PieceAgreement* pieces = nullptr);

// Every piece of a long record carries the record's type word, its size and
// the id of its first piece. The first field in which a later piece read
// differs from the first piece, with the first piece's value and the later
// one's; PIECES_AGREE when every piece read agrees (or the record is short).
enum PieceField : uint32_t { PIECES_AGREE = 0, PIECE_TYPE = 1, PIECE_SIZE = 2, PIECE_FIRST = 3 };
struct PieceAgreement {
  PieceField field = PIECES_AGREE;
  uint32_t first_value = 0, other_value = 0;
};

// ---------------------------------------------------------------------------
// Special records

constexpr uint32_t SPECIAL_COMPANY = 0x103;
constexpr uint32_t specialIndexHeader(uint32_t index_number) { return 0xFF010000u + index_number; }
constexpr uint32_t specialDefaultRecord(uint32_t type) { return 0xFF020000u + type; }

// Reads the special record `special_id` through the special record
// directory (record 0x01000001) into the buffer, at most `buffer_size`
// bytes. 0; 1 when the directory has no such entry; -1 when a record
// cannot be read. `size` gets the record's size.
int readSpecialRecord(DataFile& file, uint32_t special_id, uint8_t* buffer, uint32_t buffer_size,
                      uint32_t* size);
// The record id of a special record: 0, 1 not found, -1 unreadable directory.
int findSpecialRecord(DataFile& file, uint32_t special_id, uint32_t& record_id);

// ---------------------------------------------------------------------------
// Page check

enum PageEventCode : unsigned {
  PAGE_EVENT_READ_FAILED = 0,
  PAGE_EVENT_READ = 1,
  PAGE_EVENT_LINK_PAST_END = 2,
  PAGE_EVENT_NO_LINK_BACK = 3,
  PAGE_EVENT_NOT_OVERFLOW = 4,
  PAGE_EVENT_NOT_PRIMARY = 5,
  PAGE_EVENT_SLOT_ID_RANGE = 6,
  PAGE_EVENT_SLOT_ID_TWICE = 7,
  PAGE_EVENT_BAD_SLOT = 8,
  PAGE_EVENT_FREE_UNITS = 9,
};

struct PageEventRecord {
  uint32_t page_number = 0;
  const uint8_t* slot = nullptr;  // events 6 to 9
};

using PageObserver = int (*)(unsigned code, const PageEventRecord& record, void* context);

// Reads every page through the cache and checks pairing and slot areas.
// 0 when no fault was counted, -1 when one was. A null observer stops at
// the first fault.
int checkPages(DataFile& file, PageObserver observer, void* context);

// ---------------------------------------------------------------------------
// Company registry and lock files

struct Company {
  uint32_t number = 0;
  std::string directory;
};
using CompanyPtr = std::unique_ptr<Company>;

// The engine's lock-busy callback (LockBusyCallback), called when a lock
// is held by another process; none gives up at once.
void setLockBusyCallback(Engine& engine, LockBusyCallback callback, void* context = nullptr);
// 0 held (or the name gets no lock file); 2 another holder has it; -1 other
// failure. Never opens a lock file through a symbolic link.
// With `listings`, the lock file's spelling is looked for among the
// directory's names as that memo gives them.
int acquireLock(Engine& engine, const char* path, ListingMemo* listings = nullptr);
void releaseLock(Engine& engine, const char* path);
// Takes the company's lock and opens it. 0; 1 no company file (lock given
// back); -1 lock not had.
int openCompany(Engine& engine, uint32_t company, const char* directory, int flag, CompanyPtr& out,
                ListingMemo* listings = nullptr);
int closeCompany(Engine& engine, CompanyPtr& company);
// The company's name (at most 35 characters) from its company details
// record. Reports nothing through the program's error hook. 0; 1 no such
// file or record; -1 otherwise; the buffer then holds an empty text.
int readCompanyName(Engine& engine, uint32_t company, const char* directory, char* buffer, size_t size);
int releaseCompanyFiles(Engine& engine);

// The lock file name of a path: its extension replaced by ".LKF"; empty for
// names of system devices, which get no lock file.
std::string lockFileName(const char* path);

}  // namespace kv
