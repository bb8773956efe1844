/*
 * Gathers the details of an error ahead of its report, and turns a whole error into a byte string
 * and back. The setters fill the run's single pending ErrorNote, each its own part, and
 * takeErrorDetails hands that note over and leaves a blank one. encodeErrorNote and
 * decodeErrorNote go through the fields in the same order, so a change to one needs the matching
 * change in the other.
 */
#include "core/error_notes.h"

#include "core/run_state.h"

namespace kv {

namespace {

// Numbers are 32 bits, least significant byte first; a text is its size
// and its bytes.
void putNumber(std::string& to, uint32_t value) {
  // The cast keeps the low eight bits of each shift: 300 is appended as 2C 01 00 00.
  for (int k = 0; k < 4; ++k) to.push_back(char(uint8_t(value >> (8 * k))));
}
void putText(std::string& to, std::string_view text) {
  putNumber(to, uint32_t(text.size()));
  to.append(text);
}

// A failed read clears `good` and no later read sets it again, so a caller can read every field
// and check once at the end.
struct NoteReader {
  std::string_view rest;
  bool good = true;
  uint32_t number() {
    if (rest.size() < 4) {
      good = false;
      return 0;
    }
    uint32_t value = 0;
    for (int k = 0; k < 4; ++k) value |= uint32_t(uint8_t(rest[size_t(k)])) << (8 * k);
    rest.remove_prefix(4);
    return value;
  }
  std::string text() {
    const uint32_t size = number();
    if (!good || rest.size() < size) {
      good = false;
      return {};
    }
    std::string text(rest.substr(0, size));
    rest.remove_prefix(size);
    return text;
  }
};

}  // namespace

// The details given for the error about to be reported are the run's
// output's.
void setErrorRecord(RunState& run, uint32_t record_id) {
  ErrorNote& pending = run.output.pending_error;
  pending.has_record = true;
  pending.record_id = record_id;
}

void setErrorEmployee(RunState& run, std::string_view code, uint32_t number) {
  ErrorNote& pending = run.output.pending_error;
  pending.has_employee = true;
  pending.employee_code.assign(code);
  pending.employee_number = number;
}

void setErrorPayRun(RunState& run, char interval, uint32_t tax_period) {
  ErrorNote& pending = run.output.pending_error;
  pending.has_pay_run = true;
  pending.pay_interval = interval;
  pending.tax_period = tax_period;
}

ErrorNote takeErrorDetails(RunState& run) {
  ErrorNote& pending = run.output.pending_error;
  ErrorNote taken = std::move(pending);
  // The move leaves flags and numbers as they were; without this they would carry over to the next
  // error.
  pending = ErrorNote{};
  return taken;
}

std::string encodeErrorNote(const ErrorNote& error) {
  std::string note(1, ERROR_NOTE);
  putText(note, error.category);
  putNumber(note, error.number);
  putText(note, error.label);
  putText(note, error.message);
  // A record with an employee but no pay run gives 1 | 2 = 3. The fields are written whatever the
  // flags say.
  const uint32_t flags = (error.has_record ? 1u : 0u) | (error.has_employee ? 2u : 0u) | (error.has_pay_run ? 4u : 0u);
  putNumber(note, flags);
  putNumber(note, error.record_id);
  putText(note, error.employee_code);
  putNumber(note, error.employee_number);
  putNumber(note, uint8_t(error.pay_interval));
  putNumber(note, error.tax_period);
  return note;
}

bool decodeErrorNote(std::string_view note, ErrorNote& error) {
  if (note.empty() || note[0] != ERROR_NOTE) return false;
  NoteReader in{note.substr(1)};
  ErrorNote made;
  made.category = in.text();
  made.number = in.number();
  made.label = in.text();
  made.message = in.text();
  const uint32_t flags = in.number();
  made.has_record = flags & 1;
  made.has_employee = flags & 2;
  made.has_pay_run = flags & 4;
  made.record_id = in.number();
  made.employee_code = in.text();
  made.employee_number = in.number();
  made.pay_interval = char(uint8_t(in.number()));
  made.tax_period = in.number();
  // Leftover bytes fail the note just as missing ones do, and `error` is then left unchanged.
  if (!in.good || !in.rest.empty()) return false;
  error = std::move(made);
  return true;
}

}  // namespace kv
