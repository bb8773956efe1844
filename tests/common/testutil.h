// Shared helpers of the tests: temporary directories, files, and running
// the built programs the way a user meets them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace kvtest {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // `name` in the directory, joined with the system's separator.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;     // exit status, or 128 + signal
  std::string out;     // standard output (redirected to a file)
  std::string err;     // standard error (redirected to a file)
};

// Runs a program with the arguments, in `cwd` when given, in a new session
// (so it has no controlling terminal and no console channel), standard
// input from /dev/null. Gives up (and kills it) after `timeout_seconds`.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd = "", int timeout_seconds = 120);
// Sets (or, with a null value, removes) a variable of this process's
// environment, which the programs it runs inherit.
void setEnvironment(const char* name, const char* value);
// The variable's value; false when it is not set.
bool getEnvironment(const char* name, std::string& value);
// Sets a variable for the programs a test runs and puts it back as it was
// when it goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// An anonymous stream for reading back what was written to it, removed
// when closed: std::tmpfile on POSIX; on Windows a file of a name of this
// process's own (the C library's names there can be the same in two
// processes at once, and tests run side by side). Null on failure.
FILE* temporaryStream();

// Another holder of a lock file, as another program holds it: the file
// made when missing and locked until the object goes (on POSIX a child
// process holds an exclusive flock on it; on Windows a handle that lets
// others only read it, which refuses every other writer with a sharing
// violation). The file stays when released, as a holder that died leaves it.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool held() const { return held_; }

 private:
  intptr_t holder_ = -1;  // the child process, or the handle
  int done_ = -1;         // POSIX: the pipe whose closing ends the child
  bool held_ = false;
};

// A pipe within this process, its ends as the platform's worker calls take
// them (descriptors on POSIX, handles on Windows); both closed when it goes.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return read_end_ != -1 && write_end_ != -1; }
  intptr_t readEnd() const { return read_end_; }
  intptr_t writeEnd() const { return write_end_; }
  void closeWriteEnd();
  // Everything in the pipe until its write end is closed.
  std::string readAll();

 private:
  intptr_t read_end_ = -1;
  intptr_t write_end_ = -1;
};

// The built kvcheck and kvwrite.
RunResult runKvcheck(const std::vector<std::string>& args, const std::string& cwd = "");
RunResult runKvwrite(const std::vector<std::string>& args, const std::string& cwd = "");

// Lines of a text; a CR before a line feed (Windows text) is no part of a line.
std::vector<std::string> splitLines(const std::string& text);
// The text with every CR LF made a LF: Windows text compared as POSIX text.
std::string withLineFeeds(const std::string& text);
// Everything written to a stream so far, without moving its position.
std::string streamContents(FILE* stream);
// What a terminal shows after `bytes`: its lines, trailing blanks dropped
// (a line feed also returns the cursor, as terminals are usually set).
std::vector<std::string> screenOf(const std::string& bytes);
std::string readFileText(const std::string& path);
std::vector<uint8_t> readFileBytes(const std::string& path);
void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
void writeFileText(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
// Makes one directory (its parent must exist); false when it cannot.
bool makeDirectory(const std::string& path);
// Makes a symbolic link at `link` to `target` (taken as it stands, relative
// to the link's directory or absolute). Windows gives this only to some
// users: false there, as wherever the link cannot be made.
bool makeSymbolicLink(const std::string& target, const std::string& link);
// Whether makeSymbolicLink can make links here: a test about them skips
// itself where not.
bool haveSymbolicLinks();
// Sets a file's or directory's last write time; false when it cannot.
bool setModificationTime(const std::string& path, std::time_t time);
// Marks an entry hidden: on POSIX its name does (one starting with "."),
// on Windows its attribute, set here.
void hideEntry(const std::string& path);
// The system's separator in a path written with "/": the path as the
// programs name it on this system.
std::string nativePath(std::string path);
// The file's modification date as the signature scan's summary line shows
// it: day/month/two-digit year, local time.
std::string fileDateText(const std::string& path);

}  // namespace kvtest
