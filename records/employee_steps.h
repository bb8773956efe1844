// The employee record check in steps (employee and archive records): the
// checks of the record's fields, in the order of the check, each with the
// byte ranges of the record it reads. A step reads nothing else (and the
// records' tax year only where it says so); a test holds every step to its
// ranges. The remembering check (employee.cpp) relies on exactly that.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "records/validators.h"

namespace kv {
namespace employee_steps {

FieldError checkCode(Bytes data, uint32_t);
FieldError checkSettings(Bytes data, uint32_t);
FieldError checkName(Bytes data, uint32_t);
FieldError checkAddress(Bytes data, uint32_t);
FieldError checkPersonalTexts(Bytes data, uint32_t);
FieldError checkDatesAndHpa(Bytes data, uint32_t);
FieldError checkPensionItems(Bytes data, uint32_t tax_year);
FieldError checkDirectorToP45(Bytes data, uint32_t);
FieldError checkSc60Entries(Bytes data, uint32_t);
FieldError checkSmpAndPayMethod(Bytes data, uint32_t);
FieldError checkBank1(Bytes data, uint32_t);
FieldError checkBank2(Bytes data, uint32_t);
FieldError checkBank2Amount(Bytes data, uint32_t);
FieldError checkLateAfterTaxItems(Bytes data, uint32_t);
// A pay item at `offset` is a valid pay item text, else the error `code`.
FieldError checkPayItemAt(Bytes data, size_t offset, uint32_t code);

// One pay item at `Offset`: a gross pay item (error 80) or one of after tax
// items 1 to 5 (error 81).
template <size_t Offset, uint32_t Code>
FieldError checkPayItem(Bytes data, uint32_t) {
  return checkPayItemAt(data, Offset, Code);
}

template <size_t Offset, uint32_t Code>
constexpr EmployeeCheckStep payItemStep() {
  return {{{{Offset, 21}, {0, 0}}}, false, checkPayItem<Offset, Code>};
}

// The steps in the order of the check; a range is {offset, size}.
inline constexpr std::array<EmployeeCheckStep, 30> STEPS = {{
    {{{{0, 7}, {0, 0}}}, false, checkCode},
    {{{{11, 16}, {0, 0}}}, false, checkSettings},
    {{{{27, 26}, {0, 0}}}, false, checkName},
    {{{{53, 5 * 26}, {0, 0}}}, false, checkAddress},
    {{{{183, 60}, {0, 0}}}, false, checkPersonalTexts},
    {{{{243, 40}, {0, 0}}}, false, checkDatesAndHpa},
    // The four items, then their total pension pairs.
    {{{{283, 4 * 32}, {1421, 4 * 8}}}, true, checkPensionItems},
    {{{{423, 28}, {0, 0}}}, false, checkDirectorToP45},
    {{{{470, 6 * 14}, {0, 0}}}, false, checkSc60Entries},
    {{{{576, 7}, {0, 0}}}, false, checkSmpAndPayMethod},
    {{{{583, 68}, {0, 0}}}, false, checkBank1},
    {{{{651, 69}, {0, 0}}}, false, checkBank2},
    {{{{720, 10}, {0, 0}}}, false, checkBank2Amount},
    payItemStep<730 + 21 * 0, 80>(),
    payItemStep<730 + 21 * 1, 80>(),
    payItemStep<730 + 21 * 2, 80>(),
    payItemStep<730 + 21 * 3, 80>(),
    payItemStep<730 + 21 * 4, 80>(),
    payItemStep<730 + 21 * 5, 80>(),
    payItemStep<730 + 21 * 6, 80>(),
    payItemStep<730 + 21 * 7, 80>(),
    payItemStep<730 + 21 * 8, 80>(),
    payItemStep<730 + 21 * 9, 80>(),
    payItemStep<730 + 21 * 10, 80>(),
    payItemStep<961 + 21 * 0, 81>(),
    payItemStep<961 + 21 * 1, 81>(),
    payItemStep<961 + 21 * 2, 81>(),
    payItemStep<961 + 21 * 3, 81>(),
    payItemStep<961 + 21 * 4, 81>(),
    {{{{2644, 2 * 21}, {0, 0}}}, false, checkLateAfterTaxItems},
}};

constexpr bool stepsAreInsideTheRecord() {
  for (const EmployeeCheckStep& s : STEPS) {
    for (const ByteRange& r : s.ranges) {
      if (r.offset + r.size > EMPLOYEE_RECORD_SIZE) return false;
    }
  }
  return true;
}
static_assert(stepsAreInsideTheRecord());
static_assert(STEPS.size() <= 64, "one bit of a 64-bit mask per step");

}  // namespace employee_steps
}  // namespace kv
