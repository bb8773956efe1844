// The platform layer: the only place that talks to the operating system.
//
// Files, paths, memory, directory listing and drives, the console and a few
// system facts. Every operation that can fail stores the system's error code
// and asks the process-wide platform error hook what to do, naming itself by
// its operation code; an answer of 1 repeats the operation, any other answer
// lets it fail. Higher layers install a hook of their own for the span of
// one call and pass every other question on to the hook they replaced.
//
// This header is the same on every system; platform/posix/ implements it for
// Linux and other POSIX systems, platform/win32/ for Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// ---------------------------------------------------------------------------
// Failure protocol

// Operation codes by which a failing operation names itself to the hook.
enum PlatformOp : unsigned {
  OP_CLOSE_FILE = 2,
  OP_CREATE_FILE = 6,
  OP_DELETE_FILE = 9,
  OP_LIST_DRIVES = 12,
  OP_PATH_TRUNCATED = 14,
  OP_PATH_EXISTS = 15,
  OP_IS_FILE_MISSING = 16,
  OP_FIND_FIRST = 18,
  OP_FIND_NEXT = 19,
  OP_FLUSH_FILE = 20,
  OP_OPEN_FILE = 26,
  OP_GET_DRIVE_DIRECTORY = 27,
  OP_GET_CURRENT_DRIVE = 28,
  OP_GET_FILE_TIME = 38,
  OP_READ_AT = 45,
  OP_SEEK_TO = 55,
  OP_SEEK_TO_END = 57,
  OP_WRITE_EXACT_AT = 66,
  OP_WRITE_EXACT = 67,
};

// What the hook is told about the failing operation (the fields its
// operation code names; the others are zero).
struct PlatformErrorArgs {
  const char* path = nullptr;  // path name, search pattern or cut path
  uint32_t mode = 0;           // open mode (OP_OPEN_FILE) or attributes (OP_CREATE_FILE)
  uint32_t drive = 0;          // drive number (OP_LIST_DRIVES, OP_GET_DRIVE_DIRECTORY)
};

// Answers 1 to repeat the operation, anything else to let it fail.
using PlatformErrorHook = int (*)(unsigned op, const PlatformErrorArgs& args);

// Starts the layer once; the first call removes any hook. Answers 0.
int platformInit();
// Installs `hook`; stores the hook it replaces in `previous` when given.
void setPlatformErrorHook(PlatformErrorHook hook, PlatformErrorHook* previous);
// Asks the installed hook (-1 when there is none). For hooks that pass a
// question on to the hook they replaced.
int callPlatformErrorHook(PlatformErrorHook hook, unsigned op, const PlatformErrorArgs& args);
// The system error code of the latest failing call (errno on POSIX).
uint32_t lastSystemError();
// The system error code that means "held by another process" for lock
// files (the lock hook tests for it).
bool isSharingViolation(uint32_t system_error);
// Whether a system error says that the system ran out of what it gives a
// process (file descriptors or handles, memory), which says nothing about
// the file asked for.
bool isOutOfResources(uint32_t system_error);
// Whether a failed listing only says that the directory cannot be listed:
// it is not there, is not a directory, or may not be read. Any other
// failure is one of the listing itself.
bool isUnlistableDirectory(uint32_t system_error);
// The system's own text for a system error code.
std::string systemErrorText(uint32_t system_error);

// Why a place could not be searched, in kvcheck's own words: the same on
// every system and in every language setting.
enum class SearchFailure { NO_SUCH_DIRECTORY, NOT_A_DIRECTORY, PERMISSION_DENIED, PATH_TOO_LONG, OTHER };
// The kind of a system error met when a directory was looked up or listed.
SearchFailure searchFailureOf(uint32_t system_error);
// "no such directory", "not a directory", "permission denied", "path too
// long", else "system error N" with the system's code.
std::string searchFailureText(SearchFailure failure, uint32_t system_error);
inline std::string searchFailureText(uint32_t system_error) {
  return searchFailureText(searchFailureOf(system_error), system_error);
}

// ---------------------------------------------------------------------------
// Files

// Open modes: access in bits 0-1, sharing in bits 4-6.
constexpr uint32_t OPEN_READ = 0x00;
constexpr uint32_t OPEN_WRITE = 0x01;
constexpr uint32_t OPEN_READ_WRITE = 0x02;
constexpr uint32_t SHARE_NONE = 0x10;
constexpr uint32_t SHARE_READ = 0x20;
constexpr uint32_t SHARE_WRITE = 0x30;
constexpr uint32_t SHARE_ALL = 0x40;
// Every data file and the signature scan: read, others may only read.
constexpr uint32_t MODE_DATA_FILE = 0x20;
// Lock files: read and write, exclusive lock held while open.
constexpr uint32_t MODE_LOCK_FILE = 0x22;

// A block read cache that files opened for reading only may be read through
// (platform/read_cache.h); its owner hands it to the opens that use it.
class ReadCache;

// One open file. Closed quietly by its destructor if nobody called
// closeFile; closeFile is the way that reports a failure.
struct PlatformFile {
  intptr_t handle = -1;
  std::string path_name;
  // Platform-owned: the read cache the file is read through (null: read
  // directly) and its number there, the block after the last it read into
  // the cache, and its count of reads made of the system.
  ReadCache* read_cache = nullptr;
  uint64_t cache_id = 0;
  uint64_t next_block = 0;
  uint64_t system_reads = 0;

  PlatformFile() = default;
  PlatformFile(const PlatformFile&) = delete;
  PlatformFile& operator=(const PlatformFile&) = delete;
  ~PlatformFile();
};
using PlatformFilePtr = std::unique_ptr<PlatformFile>;

// Opens an existing file. Never follows a symbolic link for a lock file
// (mode MODE_LOCK_FILE); never opens anything but a regular file. A file
// opened for reading only is read through `cache` when one is given (it
// must outlive the file, or be taken from it first), else directly.
// 0 and `out` set, or -1 (out empty). Fails as OP_OPEN_FILE.
int openFile(const char* path, uint32_t mode, PlatformFilePtr& out, ReadCache* cache = nullptr);
// Refusals that a caller of openFileAnswering can take as answers of its
// own, instead of failures: no file of that name, and a lock file whose
// lock another process holds.
enum OpenRefusal : uint32_t {
  REFUSED_NONE = 0,
  REFUSED_NOT_FOUND = 1,
  REFUSED_HELD_ELSEWHERE = 2,
};
// The refusal a system error of a failed open is, REFUSED_NONE for any
// other failure.
OpenRefusal openRefusalOf(uint32_t system_error);
// openFile, except that a failure that is one of the refusals in
// `answered` (a mask of OpenRefusal) is not told to the hook: it answers -1
// at once with `refusal` set (REFUSED_NONE for every other failure, which
// the hook is told of as by openFile). The caller learns from the answer
// what it means, with no second look at the path.
int openFileAnswering(const char* path, uint32_t mode, uint32_t answered, PlatformFilePtr& out,
                      OpenRefusal& refusal, ReadCache* cache = nullptr);
// Creates a new file, failing if the name exists (or is a link). Fails as
// OP_CREATE_FILE.
int createFile(const char* path, uint32_t attributes, PlatformFilePtr& out);
// Closes and releases the file (`file` is empty afterwards). Fails as
// OP_CLOSE_FILE.
int closeFile(PlatformFilePtr& file);
int deleteFile(const char* path);  // Fails as OP_DELETE_FILE.
int flushFile(PlatformFile& file);  // Fails as OP_FLUSH_FILE.
// Reads at most `count` bytes at `offset`; `got` is 0 at or past the end.
// Fails as OP_READ_AT.
int readAt(PlatformFile& file, void* buffer, uint32_t count, uint32_t offset, uint32_t& got);
// Reads as readAt does, and sets `data` to the bytes read: in `buffer`, or,
// when the file's read cache holds them, in the cache, with nothing copied
// (then `buffer` may be left as it was). Bytes in the cache stay valid
// until the next read of any file through that cache. When `fill` is given
// it is set to the number of the cache fill that holds the bytes, 0 when
// they are in `buffer`: two reads through the same cache with the same
// non-zero number gave the same bytes, as they are in the cache since they
// were read from the file. Each cache counts its own fills: numbers of two
// caches say nothing of each other.
int readAtView(PlatformFile& file, uint8_t* buffer, uint32_t count, uint32_t offset, uint32_t& got,
               const uint8_t*& data, uint64_t* fill = nullptr);
// The largest read that readAtView answers in place, from the read cache,
// when it starts at a multiple of that size and the cache holds the bytes
// (0: this file's reads are always copied). Reads through a cache of a
// file opened for reading are kept for a later open of the same file
// through the same cache while the file is unchanged.
uint32_t inPlaceReadSize(const PlatformFile& file);
int seekTo(PlatformFile& file, uint32_t offset);  // Fails as OP_SEEK_TO.
// Moves to end + distance; with distance 0 gives the size (up to 4 GiB - 1).
int seekToEnd(PlatformFile& file, int32_t distance, uint32_t* position);  // Fails as OP_SEEK_TO_END.
int writeExact(PlatformFile& file, const void* buffer, uint32_t count);  // Fails as OP_WRITE_EXACT.
// Fails as OP_WRITE_EXACT_AT.
int writeExactAt(PlatformFile& file, const void* buffer, uint32_t count, uint32_t offset);
// Gives a lock file back: removes it and closes it, in the order in which
// no other process can take the lock of a file that is about to go, nor
// find the file left behind. `file` is empty afterwards. Fails as
// OP_DELETE_FILE and OP_CLOSE_FILE.
void deleteLockFile(PlatformFilePtr& file, const char* path);

// A file held open with a lock (MODE_LOCK_FILE) is this process's lock
// file until it is deleted or closed: should the process end first, at exit
// or by a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT and their likes),
// the file is removed on the way out, so that no lock file of this process
// outlives it. A worker holds none of them.

// Which file a path or an open file is, whatever its name: two paths name
// the same file exactly when their identities are equal.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t number = 0;
  bool operator==(const FileIdentity&) const = default;
};
// The identity of an open file; false when the system cannot give it.
bool fileIdentity(const PlatformFile& file, FileIdentity& out);
// The identity of the file that `path` names (as looked up by openFile:
// letter case ignored; a link as its last part is not followed). False when
// there is no such file. With `memo`, another spelling is looked for among
// the directory's names as the memo gives them (see ListingMemo).
struct ListingMemo;
bool pathIdentity(const char* path, FileIdentity& out, ListingMemo* memo = nullptr);
// `path` with its last part spelled as the directory holds it: unchanged
// when that exact name exists or no name equals it ignoring letter case,
// otherwise the first such name in byte order. 0, or -1 when the directory
// could not be read (told as OP_FIND_FIRST, with the path). With `memo`,
// the directory's names may come from its last reading through the memo,
// as for a listing (findFirst).
int storedSpelling(const char* path, std::string& out, ListingMemo* memo = nullptr);

// 0 when the path exists (is_directory set when given), else 1. Fails as
// OP_PATH_EXISTS.
int pathExists(const char* path, int* is_directory);
// 0 for an existing file that is not a directory, else 1. Fails as
// OP_IS_FILE_MISSING.
int isFileMissing(const char* path);

struct TimeStamp {
  uint32_t day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
};
// The file's last change, local time. Fails as OP_GET_FILE_TIME.
int getFileTime(PlatformFile& file, TimeStamp& out);
void getLocalDate(uint32_t& day, uint32_t& month, uint32_t& year);
void getLocalTime(uint32_t& hour, uint32_t& minute, uint32_t& second, uint32_t& millisecond);
// The local date and time now in ISO 8601 with the offset from UTC
// ("2027-01-04T10:52:01+01:00").
std::string localTimeStamp();
// Writes `bytes` to a new file `temporary` and then renames it to `path`,
// replacing any file of that name at once: a reader sees the old file or
// the whole new one, never a part. Neither name is followed if it is a
// symbolic link. 0, or the system error (the temporary file removed).
uint32_t replaceFileWith(const char* temporary, const char* path, std::string_view bytes);
// This process's number.
uint32_t processId();
// A name or text as the system gives it, in UTF-8: on Windows from the
// ANSI code page (false if it is not valid there); elsewhere names are
// bytes, taken as they are.
bool systemTextToUtf8(std::string_view text, std::string& out);
// Host name cut to size-1 (at most 15) characters, NUL padded. 0 or 1.
int getComputerName(char* buffer, size_t size);
// Opens the error file for update, created or emptied ("w+"), never through
// a symbolic link. Null on failure.
FILE* openErrorStream(const char* path);

// ---------------------------------------------------------------------------
// Paths, in the system's form: on POSIX "/" only and no drives; on Windows
// drive letters, "\" and "/" both separators, a current directory per drive.
// "." and ".." are resolved as text.

// The separator that built paths use.
char pathSeparator();
// Whether `c` separates the parts of a path.
bool isPathSeparator(char c);
// Where the last part of `path` (its name) begins: after its last separator
// or its drive, 0 when it has neither.
size_t pathNameStart(std::string_view path);
// Whether a name joined to `dir` needs a separator between them: `dir` is
// not empty and does not already end in a separator (or a drive).
bool needsSeparator(std::string_view dir);
// A directory as it is shown: without its trailing separator, except a root
// ("/", "C:\"), which keeps it.
std::string_view shownDirectory(std::string_view dir);

constexpr size_t PATH_RESULT_SIZE = 251;  // results hold at most 250 characters

struct PathParts {
  size_t start = 0, drive_end = 0, dir_end = 0, ext_start = 0, end = 0;
};
PathParts parsePath(std::string_view path);
constexpr unsigned PATH_DRIVE = 1, PATH_DIR = 2, PATH_NAME = 4, PATH_EXT = 8;
// Results are cut to size-1 characters; a cut is told to the hook as
// OP_PATH_TRUNCATED.
std::string selectPathParts(std::string_view path, unsigned selection, size_t size = PATH_RESULT_SIZE);
std::string joinPath(std::string_view dir, std::string_view name, size_t size = PATH_RESULT_SIZE);
// Absolute form; false when the current directory cannot be had.
bool fullPath(std::string_view path, std::string& out, size_t size = PATH_RESULT_SIZE);
// Whether two paths in the same form (full paths, say) name one place by
// the system's rule: on POSIX only when they are the same text, letter
// case included; on Windows also when they differ only in the letter case
// of ASCII letters, as the file system matches names.
bool samePath(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Memory

using Block = std::unique_ptr<uint8_t[]>;
using OutOfMemoryHook = int (*)(int code, const size_t* size);
void setOutOfMemoryHook(OutOfMemoryHook hook, OutOfMemoryHook* previous);
void setOutOfMemoryReporting(bool on, bool* previous);

// The memory layer's state, beside the out-of-memory hook it belongs to:
// the hook (set through setOutOfMemoryHook), whether failures are reported
// to it (setOutOfMemoryReporting), and the largest block handed out, which
// tests lower as a stand-in for a heap that is nearly full (SIZE_MAX: no
// limit; the program never changes it).
struct MemoryLayer {
  OutOfMemoryHook hook = nullptr;
  bool reporting = true;
  size_t allocation_ceiling = SIZE_MAX;
};
// The one memory layer of the process.
MemoryLayer& memoryLayer();
Block memAlloc(size_t size);                   // null when none; hook told
Block memAllocZeroed(size_t count, size_t size);
// The largest block among max, max-1024, ... not below min, while `reserve`
// bytes are held. 0 with block and size; 1 none; -1 no reserve.
int allocLargest(size_t minimum, size_t maximum, size_t reserve, Block& block, size_t& size);

// Copies `n` bytes between blocks that do not overlap, in pieces of fixed
// size: 16 bytes at a time, the last piece ending where the bytes end (it
// may cover bytes already copied), or for fewer than 16 two such pieces of
// 8, 4 or 1. The compiler makes register or vector moves of each, where a
// copy of varying length is often made a string move instruction, slow to
// start for the short runs of bytes copied most (a line kept for later, a
// record's listed fields).
inline void copyBytes(void* to, const void* from, size_t n) {
  uint8_t* d = static_cast<uint8_t*>(to);
  const uint8_t* s = static_cast<const uint8_t*>(from);
  if (n >= 16) {
    for (size_t k = 0; k + 16 <= n; k += 16) std::memcpy(d + k, s + k, 16);
    if (n % 16 != 0) std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else {
    for (size_t k = 0; k < n; ++k) d[k] = s[k];
  }
}

// ---------------------------------------------------------------------------
// Directory listing and walk roots

constexpr uint32_t ATTR_READONLY = 0x01;
constexpr uint32_t ATTR_HIDDEN = 0x02;
constexpr uint32_t ATTR_SYSTEM = 0x04;
constexpr uint32_t ATTR_DIRECTORY = 0x10;
constexpr uint32_t ATTR_ARCHIVE = 0x20;

struct DirEntry {
  uint32_t day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  uint32_t size = 0;
  uint32_t attributes = 0;
  uint64_t device = 0;  // file system of a directory entry (0 when unknown)
  char name[250] = {};
};

struct FindHandle;  // platform-owned listing state
struct FindHandleDeleter {
  void operator()(FindHandle* handle) const;
};
using FindHandlePtr = std::unique_ptr<FindHandle, FindHandleDeleter>;

// The names a listing last read of a directory, kept by whoever lists one
// directory many times over (discovery, once for each company in it), so
// that a later listing of that directory is answered without reading it
// again while its names are known to be unchanged: the same directory
// (one status call per listing) whose every change since the reading the
// system has reported, or, where it reports none, whose modification and
// change times and size are the same. A directory modified so recently
// that a later change could leave its times as they are is then read every
// time. Where the system gives no such check the memo stays empty and
// every listing reads. Platform-owned; one per user, never shared between
// threads.
struct ListingMemoState;
struct ListingMemoStateDeleter {
  void operator()(ListingMemoState* state) const;
};
struct ListingMemo {
  std::unique_ptr<ListingMemoState, ListingMemoStateDeleter> state;
  // Listings through this memo that read their directory from the system.
  uint64_t readings = 0;
  // Whether the memo may learn of its directory's changes from the system
  // as they are made; off, only the directory's status tells.
  bool watch_changes = true;
};

// Lists the directory part of `pattern`, entries whose names match its last
// part (wildcards "*" and "?", letter case ignored), sorted by name ignoring
// case, then by bytes. Mask bits 0x02, 0x04, 0x10 admit hidden, system and
// directory entries. 0 first entry; 1 none (handle set); -1 failure (OP_FIND_FIRST).
// With `memo`, the directory's names may come from its last reading through
// that memo (above); the entries and their order are the same either way.
int findFirst(const char* pattern, FindHandlePtr& handle, uint32_t mask, DirEntry& entry,
              ListingMemo* memo = nullptr);
// 0 next entry; 1 no more; -1 failure (OP_FIND_NEXT).
int findNext(FindHandle& handle, DirEntry& entry);
void findClose(FindHandlePtr& handle);

// The roots of walk mode "*": the mounted local and network file systems,
// pseudo file systems left out, each with its device so the walk does not
// cross into another mount.
struct WalkRoot {
  std::string path;
  uint64_t device = 0;
};
std::vector<WalkRoot> listWalkRoots();
// The device of a path's file system, 0 when it cannot be had.
uint64_t deviceOf(const char* path);

// ---------------------------------------------------------------------------
// Console

namespace platform_detail {
// The console is asked for a key at most this often: asking the system for
// every progress line would make a check many times slower, and a key
// waits for the next look.
class KeyPollThrottle {
 public:
  static constexpr auto INTERVAL = std::chrono::milliseconds(5);
  // Whether the console may be asked now; if so, the next time is due from now.
  bool due() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < INTERVAL) return false;
    last_ = now;
    return true;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
};
}  // namespace platform_detail

// The console's keys and bell: what it reads keys from and how often it
// may ask. What must outlive it (the terminal's settings to put back, a
// worker's stop key pressed by a signal) is the process's, not the
// console's: see restoreConsole and leaveConsoleToParent.
class Console {
 public:
  constexpr Console() = default;
  // Opens the controlling terminal for writing and puts its input in
  // non-canonical mode without echo. Null when there is none.
  FILE* open();
  // -1 when no key waits; else the key (27 only for a lone Escape: escape
  // sequences of arrow and function keys are read and dropped). The console
  // may be asked for keys only every few milliseconds: a key is then seen
  // by the first poll after that time, never lost.
  int pollKey();
  // The end-of-run tone: BEL on the terminal where there is one.
  void soundTone(unsigned frequency, unsigned milliseconds);

 private:
  // What keys are read from (POSIX: the terminal, read and write, which
  // takes the bell too; Windows: the console's input), -1 before open. It
  // stays open to the end of the process: the terminal's settings are put
  // back through it on the way out.
  intptr_t keys_ = -1;
  platform_detail::KeyPollThrottle polls_;
};

// Puts the terminal's settings back; safe to call any number of times and
// from a signal handler.
void restoreConsole();
// While one lives, the signals that stop the program wait (where the
// system has such signals): a lock file made meanwhile is known as held,
// and so removed by the stop, before the stop comes; one given back
// meanwhile is gone before it. Not nested in a signal handler.
class StopsDeferred {
 public:
  StopsDeferred();
  ~StopsDeferred();
  StopsDeferred(const StopsDeferred&) = delete;
  StopsDeferred& operator=(const StopsDeferred&) = delete;

 private:
  // The signal mask to put back (room for the system's set).
  alignas(8) unsigned char saved_[128];
  bool deferred_ = false;
};

// Whether the stream is a terminal (a character device).
bool isTerminal(FILE* stream);
// In a worker: the console is the process's that made it. Its keys are
// never read here, its settings never put back from here, and the stop
// signals take their default action. The only key a worker sees is the
// stop key, when the process that made it passes it on (stopWorker).
void leaveConsoleToParent();

// ---------------------------------------------------------------------------
// Workers
//
// A worker is a process that takes pieces of work through one pipe and
// hands back what it makes through another while the process that started
// it goes on. Where the system can copy a process (POSIX fork), a worker is
// a copy of the process as it stands, and startWorker returns in it too.
// Elsewhere (Windows) it is this program started afresh with WORKER_ARGUMENT
// and the numbers of its pipes as its only arguments, and with nothing
// inherited but its pipes; main finds them with workerArguments. Either
// way, a worker knows of the process only what is sent to it: what the two
// exchange holds no address of either. A worker keeps no file of the
// process but the standard ones and its pipes (no lock of the process
// lives on in it), and does not outlive it. Where no worker can be made,
// startWorker answers -1.

struct Worker {
  intptr_t id = -1;    // the system's identifier or handle of the process
  intptr_t from = -1;  // the process reads what the worker sends here
  intptr_t to = -1;    // and sends it work here
  intptr_t stop = -1;  // where the system needs one: how its stop key is passed
};
// A worker's own ends of its pipes.
struct WorkerPipes {
  intptr_t from_parent = -1;
  intptr_t to_parent = -1;
};

// The first argument of a worker started afresh: not one a user types (it
// starts with a NUL-free control character and is never shown by the usage
// text).
extern const char WORKER_ARGUMENT[];
// Whether this program was started as a worker, with `pipes` set then.
bool workerArguments(int argc, char** argv, WorkerPipes& pipes);

// How many workers may run at once: the number in KVCHECK_WORKERS when it
// is set (1 to 64, in decimal digits alone; 1 makes none), otherwise the
// processors the process may run on: those of its affinity mask, or its
// control group's processor quota (rounded up) where that is smaller (at
// most 16; one processor: 1). Fewer when the process
// may not open enough files for that many workers and its checks too: the
// checks come first. 0 when KVCHECK_WORKERS is set to anything else.
unsigned workerLimit();
// 1 in a new worker that is a copy of this process, with `pipes` set; 0 in
// this process, with `worker` set; -1 when no worker could be made.
// `takes_worker_arguments`: the program's main looks for worker arguments
// (workerArguments), so it may be started afresh as a worker; where that is
// the only way to make one (Windows), a program that does not gets none.
int startWorker(Worker& worker, WorkerPipes& pipes, bool takes_worker_arguments);
// Worker side: reads exactly `count` bytes; false at the end of the pipe.
bool readFromParent(intptr_t from_parent, void* bytes, size_t count);
// Worker side: writes every byte; false when the process is gone.
bool writeToParent(intptr_t to_parent, const void* bytes, size_t count);
// Worker side: ends the worker at once with `status`, running no exit
// handler (none of them is its to run: the streams, locks and console it
// may share are the process's).
[[noreturn]] void leaveWorker(int status);
// Worker side: a stream that takes whatever is written and keeps nothing.
FILE* openNowhere();
// Sends work; false when the worker is gone (never a signal for it).
bool writeToWorker(Worker& worker, const void* bytes, size_t count);
// Appends what the worker has sent, at most `limit` bytes, without waiting:
// 0 more may come, 1 the pipe has ended, -1 failure.
int readWorker(Worker& worker, std::string& into, size_t limit);
// Waits at most `timeout_ms` (-1: no limit) until one of `workers` has
// something to read or has ended. The number of those that have, -1 failure.
int waitForWorkers(const std::vector<Worker*>& workers, int timeout_ms);
// Passes the stop key on to a worker: its console reads Escape from then on.
void stopWorker(Worker& worker);
// Ends a worker and closes its pipes: `kill`, at once whatever it is doing;
// otherwise it is told there is no more work and waited for. Answers
// whether it ended by leaving with status 0.
bool endWorker(Worker& worker, bool kill);

}  // namespace kv
