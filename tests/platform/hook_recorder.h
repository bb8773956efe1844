// A platform error hook that records every question it is asked and answers
// "repeat" a chosen number of times, installed for the span of one scope.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace kvtest {

struct HookCall {
  unsigned op = 0;
  std::string path;
  uint32_t mode = 0;
  uint32_t drive = 0;
  uint32_t system_error = 0;  // the last system error when the hook was asked
};

class RecordingHook {
 public:
  explicit RecordingHook(int repeats = 0) {
    calls().clear();
    repeatsLeft() = repeats;
    kv::setPlatformErrorHook(&RecordingHook::hook, &previous_);
  }
  ~RecordingHook() { kv::setPlatformErrorHook(previous_, nullptr); }
  RecordingHook(const RecordingHook&) = delete;
  RecordingHook& operator=(const RecordingHook&) = delete;

  static std::vector<HookCall>& calls() {
    static std::vector<HookCall> recorded;
    return recorded;
  }
  static int& repeatsLeft() {
    static int left = 0;
    return left;
  }

 private:
  static int hook(unsigned op, const kv::PlatformErrorArgs& args) {
    calls().push_back({op, args.path ? args.path : "", args.mode, args.drive, kv::lastSystemError()});
    if (repeatsLeft() > 0) {
      --repeatsLeft();
      return 1;
    }
    return -1;
  }
  kv::PlatformErrorHook previous_ = nullptr;
};

}  // namespace kvtest
