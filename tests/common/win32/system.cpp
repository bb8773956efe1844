// The Windows side of the test helpers: temporary directories, running a
// program without a console, and file facts.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <io.h>
#include <fcntl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/testutil.h"

namespace kvtest {
namespace {

// Tells apart the directories of one process, as the process id in the name does those of
// different processes; atomic because threads may share it.
std::atomic<unsigned> next_dir{0};

// Quotes one argument as the C runtime splits a command line.
std::string quoted(const std::string& arg) {
  // Backslashes alone need no quoting, since they are special only before a quote. An empty
  // argument must be quoted or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  // Backslashes are held back until the next character shows whether they have to be doubled.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each held backslash is doubled and one more escapes the quote: one backslash before a
      // quote becomes three, read back as a backslash and a literal quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes stand before the closing quote, so they are doubled to keep them from
  // escaping it.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

// The TRUE in the security attributes lets the child inherit the handle; CreateProcessA's own
// inherit flag is needed as well.
HANDLE inheritable(const std::string& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

TempDir::TempDir() {
  char base[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathA(sizeof base, base);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("no temporary directory");
  // CreateDirectoryA fails on a name that exists, so success means the directory is new. A
  // leftover from an earlier process with the same id only costs an attempt. GetTempPathA's result
  // ends in a backslash, so the name is appended directly.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "kvtest.%lu.%u", GetCurrentProcessId(), next_dir++);
    std::string candidate = std::string(base) + name;
    if (CreateDirectoryA(candidate.c_str(), nullptr)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

std::string TempDir::file(const std::string& name) const { return path_ + "\\" + name; }

RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                     int timeout_seconds) {
  TempDir io;
  const std::string out_path = io.file("stdout"), err_path = io.file("stderr");
  RunResult result;
  {
    HANDLE in = inheritable("NUL", GENERIC_READ, OPEN_EXISTING);
    HANDLE out = inheritable(out_path, GENERIC_WRITE, CREATE_ALWAYS);
    HANDLE err = inheritable(err_path, GENERIC_WRITE, CREATE_ALWAYS);
    std::string command = quoted(program);
    for (const auto& a : args) command += " " + quoted(a);
    // CreateProcessA takes the command line as a writable pointer, hence the null-terminated copy.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = in;
    start.hStdOutput = out;
    start.hStdError = err;
    PROCESS_INFORMATION process{};
    // No console: the program has no console channel, as a detached task.
    const BOOL started = CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                                        nullptr, cwd.empty() ? nullptr : cwd.c_str(), &start, &process);
    // The child has its own inherited handles, so the parent's are closed at once, before the
    // check for a failed start. Left open, they would keep `io` from removing the files, as they
    // do not share deletion.
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!started) throw std::runtime_error("cannot start " + program);
    if (WaitForSingleObject(process.hProcess, DWORD(timeout_seconds) * 1000) != WAIT_OBJECT_0) {
      // 137 is the status the POSIX side gives for a killed program (128 + 9). Termination is
      // asynchronous, so the second wait makes sure the process has ended before its code and
      // output are read.
      TerminateProcess(process.hProcess, 137);
      WaitForSingleObject(process.hProcess, INFINITE);
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    // There are no signals here: a crash code such as 0xC0000005 becomes a negative int,
    // -1073741819.
    result.status = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  result.out = readFileText(out_path);
  result.err = readFileText(err_path);
  return result;
}

bool fileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string fileDateText(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  FILETIME local{};
  SYSTEMTIME parts{};
  if (!GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data) ||
      !FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) || !FileTimeToSystemTime(&local, &parts))
    throw std::runtime_error("cannot examine " + path);
  char text[32];
  // Unlike struct tm, SYSTEMTIME counts months from 1 and holds the full year, so only the century
  // is cut: 2024 gives 24.
  std::snprintf(text, sizeof text, "%u/%02u/%02u", unsigned(parts.wDay), unsigned(parts.wMonth),
                unsigned(parts.wYear % 100));
  return text;
}

std::string streamContents(FILE* stream) {
  std::fflush(stream);
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  LARGE_INTEGER zero{}, was{};
  // A move by zero from the current position only reports it. ReadFile advances the pointer, so
  // the saved position is put back at the end. A handle that cannot seek gives an empty text.
  if (!SetFilePointerEx(handle, zero, &was, FILE_CURRENT)) return {};
  SetFilePointerEx(handle, zero, nullptr, FILE_BEGIN);
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  SetFilePointerEx(handle, was, nullptr, FILE_BEGIN);
  return text;
}

// The process's own environment block, which the programs it starts
// inherit; an empty value is a variable set to nothing, null removes it.
bool getEnvironment(const char* name, std::string& value) {
  char buffer[32768];
  // A length of 0 means either an empty value or a missing variable; only the last error tells
  // them apart, so an old one is cleared first.
  SetLastError(0);
  const DWORD length = GetEnvironmentVariableA(name, buffer, sizeof buffer);
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
  // When the buffer is too small the call returns the size needed, not a length written, so
  // `buffer` must not be used.
  if (length >= sizeof buffer) return false;
  value.assign(buffer, length);
  return true;
}

// This does not change the C runtime's own copy, so std::getenv may not see it; getEnvironment
// reads the same block and does.
void setEnvironment(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }

FILE* temporaryStream() {
  static std::atomic<unsigned> next_stream{0};
  char base[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathA(sizeof base, base);
  if (n == 0 || n > MAX_PATH) return nullptr;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[80];
    std::snprintf(name, sizeof name, "kvstream.%lu.%u.tmp", GetCurrentProcessId(), next_stream++);
    const std::string path = std::string(base) + name;
    // A new file only, removed by the system when the stream is closed.
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    // CREATE_NEW refuses a name already in use, so the next number is tried; after 100 failures of
    // whatever cause the answer is null.
    if (handle == INVALID_HANDLE_VALUE) continue;
    // On success the descriptor owns the handle, and the stream then owns the descriptor, so
    // fclose releases all three. That is why a failure here closes the handle but a later one only
    // the descriptor. Binary mode keeps line feeds from becoming CR LF.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_BINARY);
    if (fd < 0) {
      CloseHandle(handle);
      return nullptr;
    }
    if (FILE* stream = _fdopen(fd, "w+b")) return stream;
    _close(fd);
    return nullptr;
  }
  return nullptr;
}

LockHolder::LockHolder(const std::string& path) {
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  held_ = handle != INVALID_HANDLE_VALUE;
  if (held_) holder_ = reinterpret_cast<intptr_t>(handle);
}

LockHolder::~LockHolder() {
  if (held_) CloseHandle(reinterpret_cast<HANDLE>(holder_));
}

Pipe::Pipe() {
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 1 << 16)) return;
  read_end_ = reinterpret_cast<intptr_t>(read_end);
  write_end_ = reinterpret_cast<intptr_t>(write_end);
}

Pipe::~Pipe() {
  closeWriteEnd();
  if (read_end_ != -1) CloseHandle(reinterpret_cast<HANDLE>(read_end_));
}

void Pipe::closeWriteEnd() {
  if (write_end_ != -1) CloseHandle(reinterpret_cast<HANDLE>(write_end_));
  write_end_ = -1;
}

std::string Pipe::readAll() {
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(reinterpret_cast<HANDLE>(read_end_), buffer, sizeof buffer, &n, nullptr) && n > 0)
    text.append(buffer, n);
  return text;
}

bool makeSymbolicLink(const std::string&, const std::string&) { return false; }

bool haveSymbolicLinks() { return false; }

void hideEntry(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !SetFileAttributesA(path.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN))
    throw std::runtime_error("cannot hide " + path);
}

bool setModificationTime(const std::string& path, std::time_t time) {
  // A directory is opened for its times with backup semantics.
  HANDLE handle = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  // 100 ns steps since 1601.
  const unsigned long long ticks = (static_cast<unsigned long long>(time) + 11644473600ULL) * 10000000ULL;
  FILETIME when{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  const bool set = SetFileTime(handle, nullptr, nullptr, &when) != 0;
  CloseHandle(handle);
  return set;
}

std::string nativePath(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

}  // namespace kvtest
