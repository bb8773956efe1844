// Memory: the out-of-memory hook and the largest-block allocation, with the
// heap made small by the layer's allocation ceiling.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

std::vector<size_t>& oomCalls() {
  static std::vector<size_t> calls;
  return calls;
}

int recordOom(int code, const size_t* size) {
  EXPECT_EQ(code, 1);
  oomCalls().push_back(size ? *size : 0);
  return 0;
}

// Installs the recording hook and a heap that hands out at most `ceiling`
// bytes in one block, for one test.
class SmallHeap {
 public:
  explicit SmallHeap(size_t ceiling) {
    oomCalls().clear();
    kv::setOutOfMemoryHook(recordOom, &previous_);
    kv::memoryLayer().allocation_ceiling = ceiling;
  }
  ~SmallHeap() {
    kv::memoryLayer().allocation_ceiling = std::numeric_limits<size_t>::max();
    kv::setOutOfMemoryHook(previous_, nullptr);
  }

 private:
  kv::OutOfMemoryHook previous_ = nullptr;
};

TEST(Memory, AllocationsAndTheOutOfMemoryHook) {
  SmallHeap heap(1000);
  kv::Block zeroed = kv::memAllocZeroed(10, 100);
  ASSERT_TRUE(zeroed);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(zeroed[i], 0);
  EXPECT_TRUE(kv::memAlloc(0));
  EXPECT_TRUE(oomCalls().empty());

  EXPECT_FALSE(kv::memAlloc(1001));
  EXPECT_FALSE(kv::memAllocZeroed(std::numeric_limits<size_t>::max() / 2, 3));  // product overflows
  ASSERT_EQ(oomCalls().size(), 2u);
  EXPECT_EQ(oomCalls()[0], 1001u);

  bool previous = false;
  kv::setOutOfMemoryReporting(false, &previous);
  EXPECT_TRUE(previous);
  EXPECT_FALSE(kv::memAlloc(5000));
  kv::setOutOfMemoryReporting(true, &previous);
  EXPECT_FALSE(previous);
  EXPECT_EQ(oomCalls().size(), 2u);  // not told while reporting was off
}

TEST(Memory, LargestBlock) {
  struct Case {
    size_t ceiling, minimum, maximum, reserve;
    int result;
    size_t size;        // when result is 0
    size_t oom_calls;   // only a failed reserve is told
  };
  const size_t all = std::numeric_limits<size_t>::max();
  const Case cases[] = {
      {all, 4096, 61440, 4096, 0, 61440, 0},   // plenty: the maximum at once
      {10000, 4096, 61440, 0, 0, 9216, 0},     // first of 61440, 60416, ... that fits
      {10000, 4096, 61440, 20000, -1, 0, 1},   // the reserve itself cannot be had
      {3000, 4096, 61440, 0, 1, 0, 0},         // nothing at or above the minimum
      {all, 8192, 4096, 0, 1, 0, 0},           // maximum below minimum: nothing tried
      {500, 0, 1500, 0, 0, 476, 0},            // 1500, then 476
      {400, 0, 1500, 0, 1, 0, 0},              // 476 fails and is below 1024: stop
      {5000, 4096, 4096, 100, 0, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ceiling " << c.ceiling << " min " << c.minimum << " max "
                                    << c.maximum << " reserve " << c.reserve);
    SmallHeap heap(c.ceiling);
    kv::Block block;
    size_t size = 12345;
    EXPECT_EQ(kv::allocLargest(c.minimum, c.maximum, c.reserve, block, size), c.result);
    if (c.result == 0) {
      EXPECT_TRUE(block);
      EXPECT_EQ(size, c.size);
    } else {
      EXPECT_FALSE(block);
    }
    EXPECT_EQ(oomCalls().size(), c.oom_calls);
    if (c.ceiling != all) {  // reporting is on again afterwards
      EXPECT_FALSE(kv::memAlloc(c.ceiling + 1));
      EXPECT_EQ(oomCalls().size(), c.oom_calls + 1);
    }
  }
}

}  // namespace

// Every length around the piece sizes, at every offset in a 16-byte window:
// exactly the bytes asked for are copied, none before or after them.
TEST(Memory, CopyBytesCopiesExactlyTheBytesAskedFor) {
  std::vector<uint8_t> from(128);
  for (size_t k = 0; k < from.size(); ++k) from[k] = uint8_t(k * 37 + 11);
  for (size_t n = 0; n <= 70; ++n) {
    for (size_t at = 0; at < 16; ++at) {
      std::vector<uint8_t> to(128, 0xEE);
      kv::copyBytes(to.data() + at, from.data() + (15 - at), n);
      std::vector<uint8_t> expected(128, 0xEE);
      std::copy_n(from.begin() + long(15 - at), n, expected.begin() + long(at));
      ASSERT_EQ(to, expected) << "length " << n << " at " << at;
    }
  }
}
