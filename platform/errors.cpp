// The failure protocol: one process-wide hook that every failing operation
// asks whether to repeat, and the last system error.
#include <string>

#include "platform/platform.h"
#include "platform/platform_internal.h"
#include "platform/read_cache.h"

namespace kv {
namespace {

// The failure protocol is the process's: every operation of the layer, from
// whatever caller, tells its failure to the one installed hook, and the last
// system error is the one value a caller asks for after any failure (as the
// system's own errno is). The started flag keeps a second platformInit from
// removing a hook installed after the first.
struct PlatformErrors {
  PlatformErrorHook hook = nullptr;
  uint32_t last_system_error = 0;
  bool started = false;
};
constinit PlatformErrors platform_errors;

}  // namespace

int platformInit() {
  if (!platform_errors.started) {
    platform_errors.hook = nullptr;
    platform_errors.started = true;
  }
  return 0;
}

void setPlatformErrorHook(PlatformErrorHook hook, PlatformErrorHook* previous) {
  if (previous != nullptr) *previous = platform_errors.hook;
  platform_errors.hook = hook;
}

int callPlatformErrorHook(PlatformErrorHook hook, unsigned op, const PlatformErrorArgs& args) {
  return hook != nullptr ? hook(op, args) : -1;
}

uint32_t lastSystemError() { return platform_errors.last_system_error; }

OpenRefusal openRefusalOf(uint32_t system_error) {
  if (isSharingViolation(system_error)) return REFUSED_HELD_ELSEWHERE;
  const SearchFailure failure = searchFailureOf(system_error);
  if (failure == SearchFailure::NO_SUCH_DIRECTORY || failure == SearchFailure::NOT_A_DIRECTORY)
    return REFUSED_NOT_FOUND;
  return REFUSED_NONE;
}

std::string searchFailureText(SearchFailure failure, uint32_t system_error) {
  switch (failure) {
    case SearchFailure::NO_SUCH_DIRECTORY:
      return "no such directory";
    case SearchFailure::NOT_A_DIRECTORY:
      return "not a directory";
    case SearchFailure::PERMISSION_DENIED:
      return "permission denied";
    case SearchFailure::PATH_TOO_LONG:
      return "path too long";
    case SearchFailure::OTHER:
      break;
  }
  return "system error " + std::to_string(system_error);
}

namespace platform_detail {

void setLastSystemError(uint32_t system_error) { platform_errors.last_system_error = system_error; }

bool failureWantsRepeat(unsigned op, const PlatformErrorArgs& args, uint32_t system_error) {
  platform_errors.last_system_error = system_error;
  return callPlatformErrorHook(platform_errors.hook, op, args) == 1;
}

std::string cutPathResult(std::string text, size_t size, uint32_t too_long_error) {
  constexpr size_t DEFAULT_RESULT_SIZE = 250;  // what a size of 0 stands for
  if (size == 0) size = DEFAULT_RESULT_SIZE;
  if (text.size() > size - 1) {
    text.resize(size - 1);
    PlatformErrorArgs args;
    args.path = text.c_str();
    // The answer does not matter: repeating would cut the same text again.
    failureWantsRepeat(OP_PATH_TRUNCATED, args, too_long_error);
  }
  return text;
}

}  // namespace platform_detail
int openFileAnswering(const char* path, uint32_t mode, uint32_t answered, PlatformFilePtr& out,
                      OpenRefusal& refusal, ReadCache* cache) {
  out.reset();
  refusal = REFUSED_NONE;
  for (;;) {
    uint32_t error = 0;
    if (platform_detail::openOnce(path, mode, out, error)) {
      // A file that is only read is read through the cache; one that may be
      // written is read directly, as its bytes may change under a cache.
      if (cache != nullptr && !platform_detail::writableAccess(mode)) {
        out->read_cache = cache;
        out->cache_id = cache->fileNumber(*out);
      }
      return 0;
    }
    // A refusal the caller answers itself is told to no one.
    if ((openRefusalOf(error) & answered) != 0) {
      platform_errors.last_system_error = error;
      refusal = openRefusalOf(error);
      return -1;
    }
    if (!platform_detail::failureWantsRepeat(OP_OPEN_FILE, platform_detail::pathArgs(path, mode), error)) return -1;
  }
}

// Every failure of an open asks the hook.
int openFile(const char* path, uint32_t mode, PlatformFilePtr& out, ReadCache* cache) {
  OpenRefusal refusal = REFUSED_NONE;
  return openFileAnswering(path, mode, REFUSED_NONE, out, refusal, cache);
}

}  // namespace kv
