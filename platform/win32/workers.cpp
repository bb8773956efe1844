// Workers on Windows: this program started afresh, one process per worker.
//
// A process cannot be copied here, so a worker is kvcheck.exe started again
// with WORKER_ARGUMENT and the numbers of three handles: the pipe it reads
// work from, the pipe it writes results to, and an event that is its stop
// key. Those three are the only handles it inherits (a handle list names
// them), so no lock file, data file or other worker's pipe of the process
// lives on in it. Every worker is put in one job object that kills its
// processes when the job's last handle closes: the process holds that
// handle until it ends, however it ends, so no worker outlives the run.
//
// Anonymous pipes cannot be waited on: the process looks at each worker's
// pipe, and between looks waits on the workers' processes, which wakes it
// at once when one ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/win32/win32.h"

namespace kv {

namespace {

constexpr DWORD RESULTS_PIPE_SIZE = 1u << 20;

// A handle's number as an argument, and back: all of it decimal, not zero.
bool handleArgument(const char* text, HANDLE& handle) {
  uint64_t value = 0;
  if (!platform_detail::parseDecimal(text, uint64_t(1) << 44, value) || value == 0) return false;
  handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
  return true;
}

std::string handleText(HANDLE handle) { return std::to_string(reinterpret_cast<uintptr_t>(handle)); }

HANDLE handleOf(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// The job every worker is put in; made with the first worker and held
// until the process ends, however it ends: the system kills the workers
// when the job's last handle closes, so it is the process's, not any
// object's, lest a worker outlive the run.
HANDLE workerJob() {
  static HANDLE job = [] {
    HANDLE made = CreateJobObjectA(nullptr, nullptr);
    if (made == nullptr) return HANDLE(nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(made, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(made);
      return HANDLE(nullptr);
    }
    return made;
  }();
  return job;
}

// In a worker: its stop key, the event the process sets (null elsewhere).
// Handed to the process at its start, as a stop signal is on POSIX, and
// looked at by whichever console polls for keys.
HANDLE worker_stop_key = nullptr;

// The path of this program.
bool programPath(std::string& path) {
  std::vector<char> buffer(32768);
  const DWORD n = GetModuleFileNameA(nullptr, buffer.data(), DWORD(buffer.size()));
  if (n == 0 || n >= buffer.size()) return false;
  path.assign(buffer.data(), n);
  return true;
}

// Whether the pipe has bytes waiting or has ended (its writer gone).
bool pipeReady(HANDLE pipe) {
  DWORD waiting = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) return true;  // ended or failed
  return waiting > 0;
}

}  // namespace

const char WORKER_ARGUMENT[] = "\x01worker";

bool workerArguments(int argc, char** argv, WorkerPipes& pipes) {
  if (argc != 5 || std::strcmp(argv[1], WORKER_ARGUMENT) != 0) return false;
  HANDLE from = nullptr, to = nullptr, stop = nullptr;
  if (!handleArgument(argv[2], from) || !handleArgument(argv[3], to) || !handleArgument(argv[4], stop)) return false;
  pipes.from_parent = reinterpret_cast<intptr_t>(from);
  pipes.to_parent = reinterpret_cast<intptr_t>(to);
  worker_stop_key = stop;
  return true;
}

namespace win32 {

bool workerStopPressed() {
  return worker_stop_key != nullptr && WaitForSingleObject(worker_stop_key, 0) == WAIT_OBJECT_0;
}

}  // namespace win32

FILE* openNowhere() { return std::fopen("NUL", "w"); }

namespace platform_detail {

unsigned usableProcessors() {
  // The processors of the process's affinity mask (within its processor
  // group), else those of the system.
  DWORD_PTR process_mask = 0, system_mask = 0;
  unsigned processors = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask)) {
    for (DWORD_PTR bits = process_mask; bits != 0; bits &= bits - 1) ++processors;
  }
  if (processors == 0) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    processors = unsigned(info.dwNumberOfProcessors);
  }
  return processors > 0 ? processors : 1;
}

}  // namespace platform_detail

unsigned workerLimit() { return platform_detail::wantedWorkers(platform_detail::usableProcessors()); }

int startWorker(Worker& worker, WorkerPipes&, bool takes_worker_arguments) {
  // Started afresh is the only way here: a program that would not know it
  // was started as a worker gets none.
  if (!takes_worker_arguments) return -1;
  HANDLE job = workerJob();
  std::string program;
  if (job == nullptr || !programPath(program)) return -1;

  // The worker's ends are made inheritable; the process's ends are not.
  win32::UniqueHandle work_read, work_write, results_read, results_write, stop;
  {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return -1;
    work_read.reset(r);
    work_write.reset(w);
    // The process looks at the pipes now and then: a worker may write this
    // much meanwhile without waiting for it.
    if (!CreatePipe(&r, &w, nullptr, RESULTS_PIPE_SIZE)) return -1;
    results_read.reset(r);
    results_write.reset(w);
  }
  stop.reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!stop.valid()) return -1;
  HANDLE inherited[] = {work_read.get(), results_write.get(), stop.get()};
  for (HANDLE h : inherited) {
    if (!SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) return -1;
  }

  // Only the three handles are inherited.
  SIZE_T list_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<char> list_bytes(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) return -1;
  struct AttributeList {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~AttributeList() { DeleteProcThreadAttributeList(list); }
  } attribute_list{attributes};
  if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                 nullptr, nullptr))
    return -1;

  std::string command = "\"" + program + "\" " + WORKER_ARGUMENT + " " + handleText(work_read.get()) + " " +
                        handleText(results_write.get()) + " " + handleText(stop.get());
  STARTUPINFOEXA start{};
  start.StartupInfo.cb = sizeof start;
  start.lpAttributeList = attributes;
  PROCESS_INFORMATION made{};
  // Suspended until it is in the job, so that it never runs outside it; no
  // console of its own (it shows nothing).
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED | CREATE_NO_WINDOW;
  if (!CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &start.StartupInfo, &made))
    return -1;
  win32::UniqueHandle process(made.hProcess), thread(made.hThread);
  if (!AssignProcessToJobObject(job, process.get())) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return -1;
  }
  ResumeThread(thread.get());

  worker.id = reinterpret_cast<intptr_t>(process.release());
  worker.from = reinterpret_cast<intptr_t>(results_read.release());
  worker.to = reinterpret_cast<intptr_t>(work_write.release());
  worker.stop = reinterpret_cast<intptr_t>(stop.release());
  return 0;
}

bool readFromParent(intptr_t from_parent, void* bytes, size_t count) {
  auto* at = static_cast<char*>(bytes);
  while (count > 0) {
    const DWORD want = count > (1u << 30) ? DWORD(1u << 30) : DWORD(count);
    DWORD got = 0;
    if (!ReadFile(handleOf(from_parent), at, want, &got, nullptr) || got == 0) return false;
    at += got;
    count -= got;
  }
  return true;
}

bool writeToParent(intptr_t to_parent, const void* bytes, size_t count) {
  const auto* at = static_cast<const char*>(bytes);
  while (count > 0) {
    const DWORD want = count > (1u << 30) ? DWORD(1u << 30) : DWORD(count);
    DWORD put = 0;
    if (!WriteFile(handleOf(to_parent), at, want, &put, nullptr)) return false;
    at += put;
    count -= put;
  }
  return true;
}

void leaveWorker(int status) { ExitProcess(static_cast<UINT>(status)); }

bool writeToWorker(Worker& worker, const void* bytes, size_t count) {
  // A worker that is gone makes the write fail (the pipe is broken); no
  // signal here ends the process for it.
  if (worker.to == -1) return false;
  return writeToParent(worker.to, bytes, count);
}

int readWorker(Worker& worker, std::string& into, size_t limit) {
  if (worker.from == -1) return 1;
  char buffer[65536];
  while (limit > 0) {
    DWORD waiting = 0;
    if (!PeekNamedPipe(handleOf(worker.from), nullptr, 0, nullptr, &waiting, nullptr)) {
      const DWORD error = GetLastError();
      return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ? 1 : -1;
    }
    if (waiting == 0) return 0;
    DWORD want = waiting < sizeof buffer ? waiting : DWORD(sizeof buffer);
    if (want > limit) want = DWORD(limit);
    DWORD got = 0;
    if (!ReadFile(handleOf(worker.from), buffer, want, &got, nullptr)) {
      return GetLastError() == ERROR_BROKEN_PIPE ? 1 : -1;
    }
    into.append(buffer, got);
    limit -= got;
  }
  return 0;
}

int waitForWorkers(const std::vector<Worker*>& workers, int timeout_ms) {
  const ULONGLONG start = GetTickCount64();
  std::vector<HANDLE> processes;
  for (const Worker* worker : workers) {
    if (worker->from != -1 && worker->id != -1) processes.push_back(handleOf(worker->id));
  }
  for (;;) {
    int ready = 0;
    for (const Worker* worker : workers) {
      if (worker->from != -1 && pipeReady(handleOf(worker->from))) ++ready;
    }
    if (ready > 0) return ready;
    const ULONGLONG elapsed = GetTickCount64() - start;
    if (timeout_ms >= 0 && elapsed >= ULONGLONG(timeout_ms)) return 0;
    // A worker that ends wakes the wait at once; bytes are looked for again
    // after a millisecond.
    if (processes.empty()) {
      Sleep(1);
    } else {
      WaitForMultipleObjects(DWORD(processes.size() < MAXIMUM_WAIT_OBJECTS ? processes.size() : MAXIMUM_WAIT_OBJECTS),
                             processes.data(), FALSE, 1);
    }
  }
}

void stopWorker(Worker& worker) {
  if (worker.stop != -1) SetEvent(handleOf(worker.stop));
}

bool endWorker(Worker& worker, bool kill_it) {
  // Killed before its pipes close, a worker cannot take their end for the
  // end of its work and leave as if told.
  if (kill_it && worker.id != -1) TerminateProcess(handleOf(worker.id), 1);
  // Closing its work pipe tells a waiting worker there is no more work.
  for (intptr_t* h : {&worker.to, &worker.from, &worker.stop}) {
    if (*h != -1) CloseHandle(handleOf(*h));
    *h = -1;
  }
  if (worker.id == -1) return false;
  HANDLE process = handleOf(worker.id);
  worker.id = -1;
  WaitForSingleObject(process, INFINITE);
  DWORD status = 1;
  const bool got = GetExitCodeProcess(process, &status);
  CloseHandle(process);
  return got && status == 0;
}

}  // namespace kv
