// The employee record check (employee and archive records): the size
// check and the steps in order, straight or remembering what the records
// before passed, so that the unchanged parts of the next record are not
// checked again.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/run_state.h"
#include "records/employee_steps.h"
#include "records/validators.h"

namespace kv {

namespace {

using employee_steps::STEPS;

bool sizeIsValid(Bytes record) {
  return record.size() >= EMPLOYEE_RECORD_SIZE && record.size() <= EMPLOYEE_RECORD_SIZE + 15;
}

// Spans of the record that hold the ranges of several steps. Most records
// differ from the one before in a few fields, so one comparison of a span
// usually shows that none of its steps changed.
constexpr ByteRange SPANS[] = {{0, 27}, {27, 256}, {423, 307}, {730, 336}, {2644, 42}};
constexpr int NO_SPAN = -1;

constexpr bool spanHolds(const ByteRange& span, const EmployeeCheckStep& s) {
  for (const ByteRange& r : s.ranges) {
    if (r.size != 0 && (r.offset < span.offset || r.offset + r.size > span.offset + span.size)) return false;
  }
  return true;
}

// The span that holds all ranges of each step, or NO_SPAN.
constexpr std::array<int, STEPS.size()> STEP_SPAN = [] {
  std::array<int, STEPS.size()> spans{};
  for (size_t k = 0; k < STEPS.size(); ++k) {
    spans[k] = NO_SPAN;
    for (size_t n = 0; n < std::size(SPANS); ++n) {
      if (spanHolds(SPANS[n], STEPS[k])) spans[k] = int(n);
    }
  }
  return spans;
}();

constexpr bool spansAreInsideTheRecord() {
  for (const ByteRange& span : SPANS) {
    if (span.offset + span.size > EMPLOYEE_RECORD_SIZE) return false;
  }
  return true;
}
static_assert(spansAreInsideTheRecord());

bool rangeEqual(const ByteRange& r, const uint8_t* a, const uint8_t* b) {
  return std::memcmp(a + r.offset, b + r.offset, r.size) == 0;
}

void copyRange(const ByteRange& r, const uint8_t* from, uint8_t* to) {
  std::memcpy(to + r.offset, from + r.offset, r.size);
}

bool rangesEqual(const EmployeeCheckStep& s, const uint8_t* a, const uint8_t* b) {
  for (const ByteRange& r : s.ranges) {
    if (r.size != 0 && !rangeEqual(r, a, b)) return false;
  }
  return true;
}

// The steps whose ranges touch each block of EmployeeChanges.
constexpr size_t BLOCKS = EmployeeChanges::WORDS * 64;
constexpr std::array<uint64_t, BLOCKS> BLOCK_STEPS = [] {
  std::array<uint64_t, BLOCKS> steps{};
  for (size_t k = 0; k < STEPS.size(); ++k) {
    for (const ByteRange& r : STEPS[k].ranges) {
      if (r.size == 0) continue;
      for (size_t block = r.offset / EmployeeChanges::BLOCK; block <= (r.offset + r.size - 1u) / EmployeeChanges::BLOCK;
           ++block)
        steps[block] |= uint64_t(1) << k;
    }
  }
  return steps;
}();

// The steps that read the records' tax year.
constexpr uint64_t TAX_YEAR_STEPS = [] {
  uint64_t steps = 0;
  for (size_t k = 0; k < STEPS.size(); ++k)
    if (STEPS[k].reads_tax_year) steps |= uint64_t(1) << k;
  return steps;
}();

constexpr uint64_t ALL_STEPS = STEPS.size() < 64 ? (uint64_t(1) << STEPS.size()) - 1 : ~uint64_t(0);

// The steps that read a changed block.
uint64_t touchedSteps(const EmployeeChanges& changes) {
  uint64_t steps = 0;
  for (size_t w = 0; w < changes.changed.size(); ++w) {
    for (uint64_t bits = changes.changed[w]; bits != 0; bits &= bits - 1)
      steps |= BLOCK_STEPS[w * 64 + size_t(std::countr_zero(bits))];
  }
  return steps;
}

}  // namespace

std::span<const EmployeeCheckStep> employeeCheckSteps() { return STEPS; }

FieldError checkEmployeeRecordStraight(Bytes record, uint32_t tax_year) {
  if (!sizeIsValid(record)) return ERR_BAD_RECORD_SIZE;
  Bytes data = record.first(EMPLOYEE_RECORD_SIZE);
  for (const EmployeeCheckStep& s : STEPS) {
    if (FieldError error = s.check(data, tax_year)) return error;
  }
  return std::nullopt;
}

// Consecutive records are nearly the same (an employee and its archives, all
// made from the file's default record), so a step that passed on the
// previous record and whose bytes are unchanged passes again without being
// run. The first step that fails gives the result, as in the straight check.
FieldError checkEmployeeRecord(EmployeeCheckMemo& memo, Bytes record, uint32_t tax_year) {
  return checkEmployeeRecord(memo, record, tax_year, nullptr);
}

FieldError checkEmployeeRecord(EmployeeCheckMemo& memo, Bytes record, uint32_t tax_year, uint64_t* passes_out) {
  if (passes_out) *passes_out = 0;
  if (!sizeIsValid(record)) return ERR_BAD_RECORD_SIZE;
  Bytes data = record.first(EMPLOYEE_RECORD_SIZE);

  if (memo.tax_year != tax_year) {
    for (size_t k = 0; k < STEPS.size(); ++k) {
      if (STEPS[k].reads_tax_year) memo.passes &= ~(uint64_t(1) << k);
    }
    memo.tax_year = tax_year;
  }

  const uint8_t* now = data.data();
  uint8_t* before = memo.bytes.data();
  std::array<bool, std::size(SPANS)> span_unchanged;
  for (size_t n = 0; n < std::size(SPANS); ++n) span_unchanged[n] = rangeEqual(SPANS[n], now, before);

  FieldError result;
  uint64_t passes = 0;
  for (size_t k = 0; k < STEPS.size(); ++k) {
    const EmployeeCheckStep& s = STEPS[k];
    const uint64_t bit = uint64_t(1) << k;
    const bool known = (memo.passes & bit) != 0;
    const int span = STEP_SPAN[k];
    bool unchanged = false;
    if (span != NO_SPAN) {
      // The memo takes the new bytes of a changed span after this loop;
      // only a step known to pass needs its own bytes compared.
      unchanged = known && (span_unchanged[size_t(span)] || rangesEqual(s, now, before));
    } else {
      unchanged = rangesEqual(s, now, before);
      if (!unchanged) {
        for (const ByteRange& r : s.ranges) copyRange(r, now, before);
      }
    }
    if (known && unchanged) {
      passes |= bit;  // known to pass on these bytes
    } else if (!result) {
      if (FieldError error = s.check(data, tax_year)) {
        result = error;
      } else {
        passes |= bit;
      }
    }
    // After the first error a step is not run; it is known to pass only when
    // it passed on the same bytes before.
  }
  for (size_t n = 0; n < std::size(SPANS); ++n) {
    if (!span_unchanged[n]) copyRange(SPANS[n], now, before);
  }
  memo.passes = passes;
  if (passes_out) *passes_out = passes;
  return result;
}

// A step whose bytes are all those of a record that passed every step (and
// that does not read the tax year, or reads the one the base passed for)
// passes again; the others run in order, and the first that fails gives the
// result, as in the straight check.
FieldError checkEmployeeRecordChanged(Bytes record, uint32_t tax_year, const EmployeeChanges& changes,
                                      uint64_t* passes) {
  if (passes) *passes = 0;
  if (!sizeIsValid(record)) return ERR_BAD_RECORD_SIZE;
  Bytes data = record.first(EMPLOYEE_RECORD_SIZE);
  uint64_t known = changes.base_passes & ALL_STEPS & ~touchedSteps(changes);
  if (changes.base_tax_year != tax_year) known &= ~TAX_YEAR_STEPS;
  // `known` holds the steps that pass without being run; the others run in
  // order.
  for (uint64_t to_run = ALL_STEPS & ~known; to_run != 0; to_run &= to_run - 1) {
    const int k = std::countr_zero(to_run);
    if (FieldError error = STEPS[size_t(k)].check(data, tax_year)) {
      if (passes) *passes = known;
      return error;
    }
    known |= uint64_t(1) << k;
  }
  if (passes) *passes = known;
  return std::nullopt;
}

}  // namespace kv
