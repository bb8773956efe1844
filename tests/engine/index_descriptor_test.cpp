// The key orders of the payroll year file's index descriptors.
#include <gtest/gtest.h>

#include "engine/index.h"
#include "tools/writer/index_writer.h"

namespace kvtest {
namespace {

// Key orders are compared by sign alone, so an order may return any negative or positive number:
// 37 becomes 1 and -5 becomes -1.
int sign(int value) { return (value > 0) - (value < 0); }

TEST(IndexDescriptors, Shapes) {
  struct Case {
    const kv::IndexDescriptor& d;
    uint32_t number, key, inner;
  };
  for (const Case& c : {Case{kv::EMPLOYEE_CODE_INDEX, 1, 42, 6}, Case{kv::EMPLOYEE_ID_INDEX, 2, 23, 6},
                        Case{kv::PAY_DETAILS_INDEX, 3, 6, 2}}) {
    EXPECT_EQ(c.d.index_number, c.number);
    EXPECT_EQ(c.d.key_length, c.key);
    EXPECT_EQ(c.d.inner_key_length, c.inner);
    EXPECT_EQ(c.d.key_buffer_length, c.key);
  }
}

TEST(IndexDescriptors, KeyOrders) {
  using Key = std::vector<uint8_t>;
  struct Case {
    const char* what;
    const kv::IndexDescriptor& d;
    Key a, b;
    // Expected sign of the order of a against b; 0 means the two tie even though their bytes
    // differ.
    int order;
  };
  auto code = [](std::string_view c, uint32_t number, uint32_t id) { return kvw::employeeCodeKey(c, number, id); };
  // Period and code are parameters only so that one case can vary them and still expect a tie.
  auto archive = [](uint32_t number, uint16_t sequence, uint32_t period = 1, std::string_view c = "A") {
    return kvw::employeeIdKey(number, sequence, 0, period, 0, c, 7);
  };
  // The unsigned cases use values with the top bit set: read as signed, 0x80 would be -128 and
  // sort below 0x7F, and 0x80000000 would sort below 1, turning the expected 1 into -1.
  const Case cases[] = {
      {"codes by bytes", kv::EMPLOYEE_CODE_INDEX, code("ABC", 1, 1), code("ABD", 1, 1), -1},
      {"code bytes unsigned", kv::EMPLOYEE_CODE_INDEX, code("A\x80", 1, 1), code("A\x7F", 1, 1), 1},
      {"same code, other number", kv::EMPLOYEE_CODE_INDEX, code("SMITH", 1, 5), code("SMITH", 9, 6), 0},
      {"employee number first", kv::EMPLOYEE_ID_INDEX, archive(1, 9), archive(2, 1), -1},
      {"employee number unsigned", kv::EMPLOYEE_ID_INDEX, archive(0x80000000u, 1), archive(1, 1), 1},
      {"then sequence", kv::EMPLOYEE_ID_INDEX, archive(5, 2), archive(5, 1), 1},
      {"sequence unsigned", kv::EMPLOYEE_ID_INDEX, archive(5, 0x8000), archive(5, 1), 1},
      {"only number and sequence", kv::EMPLOYEE_ID_INDEX, archive(5, 1, 3, "X"), archive(5, 1, 7, "Y"), 0},
      {"first byte", kv::PAY_DETAILS_INDEX, kvw::payDetailsKey(0x90, 1), kvw::payDetailsKey(0x10, 9), 1},
      {"same first byte", kv::PAY_DETAILS_INDEX, kvw::payDetailsKey(4, 1), kvw::payDetailsKey(4, 9), 0},
  };
  for (const Case& c : cases) {
    const kv::IndexKeyRules rules = kv::indexKeyRules(c.d.keys);
    EXPECT_EQ(sign(rules.key_order(c.a.data(), c.b.data())), c.order) << c.what;
    // Swapping the keys must flip the sign; a tie stays 0 both ways.
    EXPECT_EQ(sign(rules.key_order(c.b.data(), c.a.data())), -c.order) << c.what;
    // Inner keys order as their keys do (pay details: by the first byte).
    std::vector<uint8_t> ia(c.d.inner_key_length), ib(c.d.inner_key_length);
    EXPECT_EQ(rules.make_inner_key(c.a.data(), ia.data()), c.d.inner_key_length);
    rules.make_inner_key(c.b.data(), ib.data());
    // An inner key is the unchanged first bytes of its key: 6 for the code and ID indexes, 2 for
    // pay details.
    EXPECT_TRUE(std::equal(ia.begin(), ia.end(), c.a.begin())) << c.what;
    // Searches descend by inner keys, so an order here that disagreed with the full keys would
    // lead them to the wrong leaf.
    EXPECT_EQ(sign(rules.inner_key_order(ia.data(), ib.data())), c.order) << c.what;
  }
}

}  // namespace
}  // namespace kvtest
