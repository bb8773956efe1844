// Workers on Windows: none can be made yet, so every file is checked by the
// process itself, one after the other (the output is the same either way).
#include <cstdlib>

#include "platform/platform.h"
#include "platform/win32/win32.h"

namespace kv {

unsigned workerLimit() { return 1; }

int startWorker(Worker&, WorkerPipes&) { return -1; }

bool readFromParent(int, void*, size_t) { return false; }

bool writeToParent(int, const void*, size_t) { return false; }

void leaveWorker(int status) { ExitProcess(static_cast<UINT>(status)); }

bool writeToWorker(Worker&, const void*, size_t) { return false; }

int readWorker(Worker&, std::string&, size_t) { return -1; }

int waitForWorkers(const std::vector<Worker*>&, int) { return -1; }

void stopWorker(Worker&) {}

bool endWorker(Worker&, bool) { return false; }

}  // namespace kv
