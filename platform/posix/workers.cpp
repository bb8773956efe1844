// Workers on POSIX: child processes made by fork, each with two pipes.
//
// The child is a copy of the process as it stands. It closes every
// descriptor it was given but the standard ones and its pipes, so that no
// lock, file or other worker's pipe of the process lives on in it, and it
// leaves with _exit, so that none of the exit handlers of the process
// (which flush its streams, give back its locks and put the terminal back)
// run twice.
//
// With KVCHECK_WORKER_START=fresh in the environment, the child of a
// program that takes worker arguments (its caller says so) goes
// on to start the program afresh as a worker, with its pipes as arguments,
// the way workers are made where a process cannot be copied: so that way
// can be tried here too.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace kv {

namespace {

// Closes every descriptor from 3 on but `keep_a` and `keep_b`.
void closeInherited(int keep_a, int keep_b) {
  std::vector<int> found;
  if (DIR* dir = opendir("/proc/self/fd"); dir != nullptr) {
    const int listing = dirfd(dir);
    while (const struct dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end != entry->d_name && *end == '\0' && fd >= 3 && fd != listing) found.push_back(int(fd));
    }
    closedir(dir);
  } else {
    const long open_max = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (open_max > 0 && open_max < 65536 ? open_max : 65536); ++fd) found.push_back(int(fd));
  }
  for (int fd : found) {
    if (fd != keep_a && fd != keep_b) close(fd);
  }
}

void closeBoth(int ends[2]) {
  close(ends[0]);
  close(ends[1]);
}

// Whether a worker of a program whose main looks for worker arguments (or
// not) starts it afresh.
bool startsAfresh(bool takes_worker_arguments) {
  if (!takes_worker_arguments) return false;
  const char* how = std::getenv("KVCHECK_WORKER_START");
  return how != nullptr && std::strcmp(how, "fresh") == 0;
}

// In the child: this program started afresh as a worker on the pipes
// `from_parent` and `to_parent`; never returns.
[[noreturn]] void startAfresh(int from_parent, int to_parent) {
  for (int fd : {from_parent, to_parent}) fcntl(fd, F_SETFD, 0);
  char from_text[16], to_text[16];
  std::snprintf(from_text, sizeof from_text, "%d", from_parent);
  std::snprintf(to_text, sizeof to_text, "%d", to_parent);
  char program[] = "kvcheck";
  char* const arguments[] = {program, const_cast<char*>(WORKER_ARGUMENT), from_text, to_text, nullptr};
  execv("/proc/self/exe", arguments);
  _exit(127);
}

// A descriptor number given as an argument: all of it decimal, from 3 on.
bool descriptorArgument(const char* text, intptr_t& fd) {
  uint64_t value = 0;
  if (!platform_detail::parseDecimal(text, 10000000, value) || value < 3) return false;
  fd = intptr_t(value);
  return true;
}

}  // namespace

const char WORKER_ARGUMENT[] = "\x01worker";

bool workerArguments(int argc, char** argv, WorkerPipes& pipes) {
  if (argc != 4 || std::strcmp(argv[1], WORKER_ARGUMENT) != 0) return false;
  WorkerPipes given;
  if (!descriptorArgument(argv[2], given.from_parent) || !descriptorArgument(argv[3], given.to_parent)) return false;
  pipes = given;
  return true;
}

FILE* openNowhere() { return std::fopen("/dev/null", "w"); }

namespace {

// What the process keeps for its own work besides its workers' pipes: the
// standard streams, the terminal, the error file, the listings of a walk a
// few directories deep, the lock files of the companies whose checks are
// queued and the files a check opens.
constexpr rlim_t DESCRIPTORS_KEPT = 24;
// Each worker holds two pipe ends in the process, and two more while it is
// being made.
constexpr rlim_t DESCRIPTORS_PER_WORKER = 2;
constexpr rlim_t DESCRIPTORS_MAKING_A_WORKER = 2;

// `wanted`, or fewer when the process may not open enough descriptors for
// that many workers and its own work too (1: no workers).
unsigned affordableWorkers(unsigned wanted) {
  struct rlimit limit {};
  if (wanted <= 1 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  const rlim_t overhead = DESCRIPTORS_KEPT + DESCRIPTORS_MAKING_A_WORKER;
  if (limit.rlim_cur < overhead + 2 * DESCRIPTORS_PER_WORKER) return 1;
  const rlim_t affordable = (limit.rlim_cur - overhead) / DESCRIPTORS_PER_WORKER;
  return affordable < wanted ? unsigned(affordable) : wanted;
}


}  // namespace

unsigned workerLimit() {
  return affordableWorkers(platform_detail::wantedWorkers(platform_detail::usableProcessors()));
}

int startWorker(Worker& worker, WorkerPipes& pipes, bool takes_worker_arguments) {
  int work[2];
  int results[2];
  if (pipe2(work, O_CLOEXEC) != 0) return -1;
  if (pipe2(results, O_CLOEXEC) != 0) {
    closeBoth(work);
    return -1;
  }
  const pid_t parent = getpid();
  const bool fresh = startsAfresh(takes_worker_arguments);
  // The stop key reaches a worker as SIGUSR1: held back in the new worker
  // until its console is ready for it, so that it cannot end the worker.
  sigset_t stop_key, old_mask;
  sigemptyset(&stop_key);
  sigaddset(&stop_key, SIGUSR1);
  sigprocmask(SIG_BLOCK, &stop_key, &old_mask);
  const pid_t pid = fork();
  if (pid != 0) sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) {
    closeBoth(work);
    closeBoth(results);
    return -1;
  }
  if (pid == 0) {
#if defined(__linux__)
    // A worker whose process is gone has nobody to work for.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // The process's lock files are its own: a signal that ends this worker
    // must not remove them.
    platform_detail::forgetHeldLockFiles();
    if (getppid() != parent) _exit(1);
    closeInherited(work[0], results[1]);
    if (fresh) startAfresh(work[0], results[1]);
    pipes.from_parent = work[0];
    pipes.to_parent = results[1];
    return 1;
  }
  close(work[0]);
  close(results[1]);
  // The process reads without waiting: it watches every worker at once.
  fcntl(results[0], F_SETFL, fcntl(results[0], F_GETFL) | O_NONBLOCK);
  worker.id = pid;
  worker.from = results[0];
  worker.to = work[1];
  return 0;
}

bool readFromParent(intptr_t from_parent, void* bytes, size_t count) {
  auto* at = static_cast<char*>(bytes);
  while (count > 0) {
    const ssize_t n = read(int(from_parent), at, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    count -= size_t(n);
  }
  return true;
}

bool writeToParent(intptr_t to_parent, const void* bytes, size_t count) {
  const auto* at = static_cast<const char*>(bytes);
  while (count > 0) {
    const ssize_t n = write(int(to_parent), at, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    at += n;
    count -= size_t(n);
  }
  return true;
}

void leaveWorker(int status) { _exit(status); }

bool writeToWorker(Worker& worker, const void* bytes, size_t count) {
  if (worker.to < 0) return false;
  // A worker that is gone must not end the process with SIGPIPE: the signal
  // is held back for the write and any it raised is taken off again.
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  const bool written = writeToParent(worker.to, bytes, count);
  if (!written && errno == EPIPE && !was_pending) {
    const struct timespec none = {0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return written;
}

int readWorker(Worker& worker, std::string& into, size_t limit) {
  if (worker.from < 0) return 1;
  char buffer[65536];
  while (limit > 0) {
    const size_t want = limit < sizeof buffer ? limit : sizeof buffer;
    const ssize_t n = read(int(worker.from), buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    if (n == 0) return 1;
    into.append(buffer, size_t(n));
    limit -= size_t(n);
  }
  return 0;
}

int waitForWorkers(const std::vector<Worker*>& workers, int timeout_ms) {
  std::vector<struct pollfd> watched;
  watched.reserve(workers.size());
  for (const Worker* worker : workers) {
    if (worker->from >= 0) watched.push_back({int(worker->from), POLLIN, 0});
  }
  int ready;
  do {
    ready = poll(watched.data(), nfds_t(watched.size()), timeout_ms);
  } while (ready < 0 && errno == EINTR);
  return ready;
}

void stopWorker(Worker& worker) {
  if (worker.id >= 0) kill(pid_t(worker.id), SIGUSR1);
}

bool endWorker(Worker& worker, bool kill_it) {
  // Killed before its pipes close, a worker cannot take their end for the
  // end of its work and leave as if told.
  if (kill_it && worker.id >= 0) kill(pid_t(worker.id), SIGKILL);
  // Closing its work pipe tells a waiting worker there is no more work.
  for (intptr_t* fd : {&worker.to, &worker.from}) {
    if (*fd >= 0) close(int(*fd));
    *fd = -1;
  }
  if (worker.id < 0) return false;
  const pid_t pid = pid_t(worker.id);
  worker.id = -1;
  int status = 0;
  pid_t reaped;
  do {
    reaped = waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  return reaped == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kv
