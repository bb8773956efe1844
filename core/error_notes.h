// What a run's report keeps of each error line, handed to the run as a
// note with the output, so that the run gathers it in the order of the
// output whichever process checked the file: the error's category,
// number, file label and message, and the record it was found in where
// there is one (with the employee's code and number for an employee or
// archive record, and an archive's pay run).
//
// The details are given just before the reportError call they belong to;
// reportError takes them with its line and forgets them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

struct RunState;

struct ErrorNote {
  std::string category;  // "PAGE"
  uint32_t number = 0;
  std::string label;  // the file as the line names it
  std::string message;
  bool has_record = false;
  uint32_t record_id = 0;
  bool has_employee = false;
  std::string employee_code;  // the record's bytes, as they are
  uint32_t employee_number = 0;
  bool has_pay_run = false;
  char pay_interval = ' ';  // the letter the listing line shows
  uint32_t tax_period = 0;  // as the listing line shows it
};

// The record, employee and pay run of the next error reported.
void setErrorRecord(RunState& run, uint32_t record_id);
void setErrorEmployee(RunState& run, std::string_view code, uint32_t number);
void setErrorPayRun(RunState& run, char interval, uint32_t tax_period);
// What the next error reported carries of them; cleared by reportError.
ErrorNote takeErrorDetails(RunState& run);

// The note's tag: the first byte of its text.
constexpr char ERROR_NOTE = 'E';
std::string encodeErrorNote(const ErrorNote& error);
// False for bytes that are not a whole error note.
bool decodeErrorNote(std::string_view note, ErrorNote& error);

}  // namespace kv
