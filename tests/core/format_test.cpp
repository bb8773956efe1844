// Formatting of message texts: every text the output operations format
// must be byte for byte what vsnprintf makes of the same format and values,
// including texts cut at the line size.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/output.h"
#include "core/output_internal.h"
#include "core/run_state.h"
#include "tests/common/testutil.h"

namespace {

// A channel on a temporary file, and what it has received.
class FileChannel {
 public:
  FileChannel() : stream_(kvtest::temporaryStream()) { channel_.stream = stream_; }
  ~FileChannel() { std::fclose(stream_); }
  kv::OutChannel* get() { return &channel_; }
  std::string text() {
    std::fflush(stream_);
    std::rewind(stream_);
    std::string all;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stream_)) > 0) all.append(buffer, n);
    return all;
  }

 private:
  FILE* stream_;
  kv::OutChannel channel_;
};

// The reference: vsnprintf cut to the line size the way the channels cut,
// keeping a final line feed.
std::string reference(const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  std::string whole(size_t(n) + 1, '\0');
  std::vsnprintf(whole.data(), whole.size(), format, again);
  va_end(again);
  va_end(args);
  whole.resize(size_t(n));
  if (whole.size() >= kv::LINE_SIZE) {
    char last = whole.back();
    whole.resize(kv::LINE_SIZE - 1);
    if (last == '\n') whole[kv::LINE_SIZE - 2] = last;
  }
  return whole;
}

template <typename... Args>
void expectSame(const char* format, Args... args) {
  FileChannel out;
  kv::channelWrite(out.get(), format, args...);
  SCOPED_TRACE(format);
  EXPECT_EQ(out.text(), reference(format, args...));
}

TEST(FormatText, NumbersMatchPrintf) {
  const unsigned long values[] = {0, 1, 9, 10, 0xF, 0xABCDEF, 0x1000000, 4294967295UL,
                                  std::numeric_limits<unsigned long>::max()};
  for (unsigned long v : values) {
    expectSame("@%06lX:%02lX x\n", v, v & 0xFF);
    expectSame("%lu|%3lu|%-5lu|%08lx|\n", v, v, v, v);
    expectSame("%u|%02u|%04u|%-3u|%X|%02X\n", unsigned(v), unsigned(v), unsigned(v), unsigned(v), unsigned(v),
               unsigned(v));
  }
  const int signed_values[] = {0, 5, -5, 123456, -2147483647 - 1};
  for (int v : signed_values) expectSame("%d|%5d|%-5d|%05d|\n", v, v, v, v);
  expectSame("%ld|%08ld\n", -1234567890123L, -77L);
}

TEST(FormatText, TextsAndCharactersMatchPrintf) {
  const char* texts[] = {"", "A", "ABCDEF", "ABCDEFGHIJ", "with blanks  "};
  for (const char* t : texts) {
    expectSame("[%s][%8s][%-8s][%.3s][%-6.6s][%-.30s]\n", t, t, t, t, t, t);
    expectSame("[%.*s][%-6.*s][%*s]\n", int(std::strlen(t)), t, 2, t, 7, t);
  }
  expectSame("%c|%3c|%-3c|100%%\n", 'M', 'F', 'W');
  expectSame("no conversions at all\n");
}

TEST(FormatText, LongTextsAreCutAtTheLineSize) {
  const std::string huge(3000, 'q');
  expectSame("%s\n", huge.c_str());
  expectSame("%lu %s tail\n", 42UL, huge.c_str());
  expectSame("%600s\n", "x");
  const std::string exact(kv::LINE_SIZE - 2, 'e');  // with the line feed: one short of the size
  expectSame("%s\n", exact.c_str());
  expectSame("%sz\n", exact.c_str());
}

TEST(FormatText, OtherConversionsStillFormat) {
  // Conversions beyond the common ones go to the C library's formatting.
  expectSame("%5.2f|%e|%+d|% d|%#x|%llu|%zu\n", 3.14159, 1e10, 5, 7, 255u, 1ULL << 40, size_t(9));
  expectSame("%s|%.3d|%-05u|%%%s\n", "mix", 7, 3u, "end");
}

}  // namespace
