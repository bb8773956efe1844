// The POSIX side of the test helpers: temporary directories, running a
// program without a controlling terminal, and file facts.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "tests/common/testutil.h"

namespace kvtest {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X's in place, so the
  // template is copied to a writable, null-terminated buffer, and path_ is taken from that buffer
  // afterwards.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvtest.XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

std::string TempDir::file(const std::string& name) const { return path_ + "/" + name; }

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& cwd, int timeout_seconds) {
  // Output goes to files rather than pipes, so the program can write any amount while nobody
  // reads. The directory goes when this function returns, which is why both files are read into
  // the result first.
  TempDir io;
  std::string out_path = io.file("stdout"), err_path = io.file("stderr");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    setsid();
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child leaves with _exit, so it neither flushes stdio buffers copied from the parent nor
    // runs the parent's exit handlers. Status 126 means the setup failed, 127 that execv did.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      // After the kill the wait blocks, so no zombie is left and status is filled in. A timeout
      // then shows as 128 + 9 = 137.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.status = 128 + WTERMSIG(status);
  result.out = readFileText(out_path);
  result.err = readFileText(err_path);
  return result;
}

bool fileExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // missing.
  return lstat(path.c_str(), &st) == 0;
}

std::string fileDateText(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  std::tm local{};
  localtime_r(&st.st_mtime, &local);
  char text[32];
  // The day is not padded, month and year are: 5 March 2024 has tm_mon 2 and tm_year 124 and gives
  // "5/03/24".
  std::snprintf(text, sizeof text, "%u/%02u/%02u", unsigned(local.tm_mday), unsigned(local.tm_mon + 1),
                unsigned((local.tm_year + 1900) % 100));
  return text;
}

std::string streamContents(FILE* stream) {
  std::fflush(stream);
  std::string text;
  char buffer[4096];
  off_t offset = 0;
  for (;;) {
    // pread takes its own offset and leaves the descriptor's position alone; the flush before it
    // makes buffered text visible here.
    ssize_t n = pread(fileno(stream), buffer, sizeof buffer, offset);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

bool getEnvironment(const char* name, std::string& value) {
  const char* set = std::getenv(name);
  if (set != nullptr) value = set;
  return set != nullptr;
}

void setEnvironment(const char* name, const char* value) {
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

FILE* temporaryStream() { return std::tmpfile(); }

LockHolder::LockHolder(const std::string& path) {
  int ready[2], done[2];
  if (pipe(ready) != 0) return;
  if (pipe(done) != 0) {
    close(ready[0]);
    close(ready[1]);
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // The child must drop its copy of this write end, or its read below would never see the end of
    // the pipe.
    close(done[1]);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    // LOCK_NB makes a lock held elsewhere answer 'n' at once instead of blocking the constructor.
    char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    char c;
    if (read(done[0], &c, 1) < 0) _exit(1);
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  done_ = done[1];
  holder_ = pid;
  char ok = 'n';
  // Waits for the child's answer, so the lock is already taken when the constructor returns. A
  // child that died without answering gives end of file and held_ stays false.
  held_ = pid > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
  close(ready[0]);
}

LockHolder::~LockHolder() {
  // Closing comes before waiting: the child ends only once this end is closed, and its exit
  // releases the lock.
  if (done_ >= 0) close(done_);  // the child's read returns; it ends
  if (holder_ > 0) waitpid(static_cast<pid_t>(holder_), nullptr, 0);
}

Pipe::Pipe() {
  int ends[2];
  if (pipe(ends) != 0) return;
  read_end_ = ends[0];
  write_end_ = ends[1];
}

Pipe::~Pipe() {
  closeWriteEnd();
  if (read_end_ != -1) close(static_cast<int>(read_end_));
}

void Pipe::closeWriteEnd() {
  if (write_end_ != -1) close(static_cast<int>(write_end_));
  // Resetting to -1 keeps a second call, or the destructor, from closing a descriptor number that
  // may since have been reused.
  write_end_ = -1;
}

std::string Pipe::readAll() {
  std::string text;
  char buffer[4096];
  // Zero comes only when every write end is closed, so call closeWriteEnd first or this blocks.
  for (ssize_t n; (n = read(static_cast<int>(read_end_), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

bool makeSymbolicLink(const std::string& target, const std::string& link) {
  return symlink(target.c_str(), link.c_str()) == 0;
}

bool haveSymbolicLinks() { return true; }

void hideEntry(const std::string&) {}

bool setModificationTime(const std::string& path, std::time_t time) {
  // The first entry is the access time, left as it is; the second sets the modification time in
  // whole seconds.
  struct timespec times[2] = {{0, UTIME_OMIT}, {time, 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::string nativePath(std::string path) { return path; }

}  // namespace kvtest
