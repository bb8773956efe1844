// The index descriptors of the payroll year file and the orders of their
// keys.
//
// Key layouts, as far as the orders read them:
//   "employee code" (index 1, 42-byte keys): bytes 0 to 5 the employee
//       code, compared byte by byte as unsigned bytes.
//   "employee ID" (index 2, 23-byte keys): the employee number (u32 at 0),
//       then the sequence number (u16 at 4), both unsigned.
//   "pay details" (index 3, 6-byte keys): byte 0 alone.
// The inner key of each is the first bytes of the key (6, 6 and 2 bytes).
// An order looks at nothing beyond the bytes it names: keys that differ
// only elsewhere are equal under it.
#include <cstring>

#include "engine/coding.h"
#include "engine/index.h"

namespace kv {
namespace {

int compareUnsigned(uint32_t a, uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Bytes 0 to 5 as unsigned bytes, first difference decides.
int employeeCodeOrder(const uint8_t* a, const uint8_t* b) {
  for (size_t i = 0; i < 6; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

// Employee number, then sequence number.
int employeeIdOrder(const uint8_t* a, const uint8_t* b) {
  int order = compareUnsigned(u32At(a), u32At(b));
  if (order != 0) return order;
  return compareUnsigned(u16At(a + 4), u16At(b + 4));
}

int payDetailsOrder(const uint8_t* a, const uint8_t* b) { return compareUnsigned(a[0], b[0]); }

uint32_t firstSixBytes(const uint8_t* key, uint8_t* out) {
  std::memcpy(out, key, 6);
  return 6;
}

uint32_t firstTwoBytes(const uint8_t* key, uint8_t* out) {
  std::memcpy(out, key, 2);
  return 2;
}

}  // namespace

IndexKeyRules indexKeyRules(IndexKeys keys) {
  switch (keys) {
    case IndexKeys::EMPLOYEE_CODE:
      return {employeeCodeOrder, employeeCodeOrder, firstSixBytes};
    case IndexKeys::EMPLOYEE_ID:
      return {employeeIdOrder, employeeIdOrder, firstSixBytes};
    case IndexKeys::PAY_DETAILS:
      break;
  }
  return {payDetailsOrder, payDetailsOrder, firstTwoBytes};
}

// Each order reads only bytes its inner key holds, at the same places, so
// inner keys order exactly as their keys do.
constexpr IndexDescriptor EMPLOYEE_CODE_INDEX = {IndexKeys::EMPLOYEE_CODE, 1, 42, 6, 42, true};
constexpr IndexDescriptor EMPLOYEE_ID_INDEX = {IndexKeys::EMPLOYEE_ID, 2, 23, 6, 23, true};
constexpr IndexDescriptor PAY_DETAILS_INDEX = {IndexKeys::PAY_DETAILS, 3, 6, 2, 6, true};

}  // namespace kv
