// The engine-level scan sequence of a data file, the page scan, and the
// event handler through which every engine-level scan reports: progress
// lines, error lines and one summary line per scan. The scans only walk the
// file and send events; wording, counting and the error category of each
// report are decided here.
#include <cstdio>
#include <string>
#include <type_traits>

#include "checks/scans.h"
#include "core/error_notes.h"
#include "core/output.h"
#include "core/run_state.h"
#include "records/records.h"

namespace kv {

namespace {

constexpr uint32_t OPEN_DATA_FILE_MODE = 32;  // read only, others may read

unsigned long pageOf(uint32_t record_id) { return recordPage(record_id); }
unsigned long slotOf(uint32_t record_id) { return recordSlot(record_id); }

// Ends a scan's summary line and starts the next scan's error count.
void closeScan(RunState& run) {
  endProgress(run, 4);
  // The summary line prints this count, so each end event must format its line before it calls
  // closeScan.
  run.scan_errors = 0;
}

// Travels through checkPages as its untyped context pointer. It lives on pageScan's stack, so it
// is valid only during that call, and its page count and page size must be filled in before the
// first page event.
struct PageScanContext {
  CheckEvents handler;
  const char* context;
  uint32_t page_count;
  uint32_t page_size;
};

// Turns page-check events into page scan events: progress for a page read,
// a page fault for every other event (free units included).
int pageObserver(unsigned code, const PageEventRecord& record, void* context) {
  auto* scan = static_cast<PageScanContext*>(context);
  PageScanRecord page{record.page_number, scan->page_count, scan->page_size};
  uint32_t event = code == PAGE_EVENT_READ ? EV_PAGE_READ : EV_PAGE_FAULT;
  return scan->handler(event, &page, scan->context);
}

// Six characters of a code as "%.6s" shows them: up to the first NUL.
template <typename Char>
std::string textOf(const Char* code) {
  if (code == nullptr) return {};
  // Six bytes are read even when a NUL comes sooner, so the code must be at least six bytes long.
  // The bytes 'A', 'B', NUL and three more give "AB"; with no NUL, find returns npos and all six
  // are kept.
  std::string text(reinterpret_cast<const char*>(code), 6);
  return text.substr(0, text.find('\0'));
}

// The event record of an event, or `none` when none of its kind came with
// it.
template <typename T>
const T& recordOf(const CheckEventRecord& record, const T& none) {
  // The result refers either into the event or to `none`, so `none` must outlive its use. That is
  // why the callers below keep theirs in a named local and not in a temporary.
  const T* held = eventRecord<T>(record);
  return held != nullptr ? *held : none;
}
// The same with an empty record as `none`, for the records that can be
// constants. One that holds a text is given its empty record by the caller.
template <typename T>
  requires std::is_trivially_destructible_v<T>
const T& recordOf(const CheckEventRecord& record) {
  // Static, because a reference to it is returned and must stay valid after the call.
  static constexpr T NONE{};
  return recordOf(record, NONE);
}

// The record a key check error names, with its employee where the event
// carries the record's own code.
void noteKeyRecord(RunState& run, const KeyCheckEventRecord& key) {
  setErrorRecord(run, key.record_id);
  if (key.record_code != nullptr) setErrorEmployee(run, textOf(key.record_code), key.record_number);
}

}  // namespace

int CheckEventHandler(RunState& run, uint32_t event, const CheckEventRecord& record, const char* context) {
  // Tested before anything is counted or printed, so an event that arrives after a stop request
  // changes nothing here and hands STOP_CODE back to its sender.
  if (stopRequested(run)) return STOP_CODE;
  const char* name = context ? context : "";
  switch (event) {
    case EV_PAGE_READ: {
      const auto& page = recordOf<PageScanRecord>(record);
      setErrorCategory(run, CAT_PAGE);
      // Kept for the summary line, because pageScan sends the end event without a record. If no
      // page was read, the 0 set by runEngineScans is printed.
      run.page_count = page.page_count;
      printScanProgress(run, "    Page scan: %lu of %lu\r", (unsigned long)page.page_number,
                        (unsigned long)page.page_count);
      break;
    }
    case EV_PAGE_FAULT: {
      reportError(run, 1, "page %lu", (unsigned long)recordOf<PageScanRecord>(record).page_number);
      break;
    }
    case EV_PAGE_SCAN_END:
      printAt2(run, "    Page scan: %lu pages checked, %s found.", (unsigned long)run.page_count,
               countPhrase(run, run.scan_errors, "error"));
      closeScan(run);
      break;
    case EV_INDEX_SCAN_START:
      setErrorCategory(run, CAT_INDEX);
      printAt2(run, "    Index scan: %s index\r", name);
      break;
    case EV_INDEX_FAULTY:
      reportError(run, 1, "error found in %s index", name);
      break;
    case EV_INDEX_SCAN_END:
      printAt2(run, "    Index scan: %s index checked, %s found.", name, countPhrase(run, run.scan_errors, "error"));
      closeScan(run);
      break;
    case EV_RECORD_READ: {
      const auto& data = recordOf<DataScanRecord>(record);
      // Counted before the status is looked at, so the number of records read in the summary
      // includes those that could not be delivered.
      ++run.record_count;
      setErrorCategory(run, CAT_RECORD);
      printScanProgress(run, "    Record scan: record %lu @%06lX:%02lX\r", (unsigned long)run.record_count,
                       (unsigned long)pageOf(data.record_id), (unsigned long)slotOf(data.record_id));
      // A record the record store could not deliver, and for which the
      // engine reported nothing, is an error of this scan.
      if (data.status != 0) {
        setErrorRecord(run, data.record_id);
        reportError(run, 1003, "@%06lX:%02lX, unable to read/expand data", pageOf(data.record_id),
                    slotOf(data.record_id));
      }
      break;
    }
    case EV_RECORD_PIECES: {
      // The longest name, "first piece", takes 11 characters and its NUL, which fills the 12
      // exactly. The mask on the index below keeps it within the four entries: 3 gives "first
      // piece", and 5 would wrap to 1, "type".
      static constexpr char FIELD_NAMES[][12] = {"", "type", "size", "first piece"};
      const auto& pieces = recordOf<PieceScanRecord>(record);
      setErrorCategory(run, CAT_RECORD);
      setErrorRecord(run, pieces.record_id);
      reportError(run, 1010, "@%06lX:%02lX, pieces disagree on the record's %s (%u, %u)", pageOf(pieces.record_id),
                  slotOf(pieces.record_id), FIELD_NAMES[pieces.field & 3], unsigned(pieces.first_value),
                  unsigned(pieces.other_value));
      break;
    }
    case EV_RECORD_SCAN_END:
      printAt2(run, "    Record scan: %lu records read, %s found.", (unsigned long)run.record_count,
               countPhrase(run, run.scan_errors, "error"));
      closeScan(run);
      // The data scan counts in the same field. Left alone, 100 records here and 100 there would
      // be summed up as 200.
      run.record_count = 0;
      break;
    case EV_DATA_READ: {
      const auto& data = recordOf<DataScanRecord>(record);
      ++run.record_count;
      setErrorCategory(run, CAT_DATA);
      if (data.status != 0) {
        setErrorRecord(run, data.record_id);
        reportError(run, 1003, "@%06lX:%02lX, unable to read/expand data", pageOf(data.record_id),
                    slotOf(data.record_id));
      } else {
        // Without data the size is passed as 0, whatever the event says, so the length never
        // promises bytes that are not there.
        checkRecordData(*data.run, data.record_id, data.record_type, data.data, data.data ? data.size : 0,
                        data.changes, data.passes, data.memo);
      }
      break;
    }
    case EV_DATA_SCAN_END:
      printAt2(run, "    Data scan: %lu records read, %s found.", (unsigned long)run.record_count,
               countPhrase(run, run.scan_errors, "error"));
      closeScan(run);
      run.record_count = 0;
      break;
    case EV_CROSS_CHECK_START:
      setErrorCategory(run, CAT_CHK);
      printAt2(run, "    Cross check scan: %s index\r", name);
      break;
    case EV_CROSS_NO_RECORD: {
      const CrossCheckRecord no_record;
      const auto& cross = recordOf(record, no_record);
      setErrorRecord(run, cross.record_id);
      reportError(run, 1, "%s index - no record at %06lX:%02lX for key %s", name, pageOf(cross.record_id),
                  slotOf(cross.record_id), cross.key_text.c_str());
      break;
    }
    case EV_CROSS_NO_ARCHIVE: {
      const CrossCheckRecord no_record;
      reportError(run, 2, "%s index - no archive records for %s", name, recordOf(record, no_record).key_text.c_str());
      break;
    }
    case EV_CROSS_CHECK_END:
      printAt2(run, "    Cross check scan: %s index checked, %s found.", name,
               countPhrase(run, run.scan_errors, "error"));
      closeScan(run);
      break;
    case EV_KEY_CHECK_START:
      setErrorCategory(run, CAT_CHK);
      printAt2(run, "    Key check scan: %s index\r", name);
      break;
    case EV_KEY_WRONG_TYPE: {
      const KeyCheckEventRecord no_record;
      const auto& key = recordOf(record, no_record);
      setErrorRecord(run, key.record_id);
      reportError(run, 3, "%s index - key %s names @%06lX:%02lX, a %s record", name, key.key_text.c_str(),
                  pageOf(key.record_id), slotOf(key.record_id), recordTypeName(key.record_type));
      break;
    }
    case EV_KEY_OTHER_EMPLOYEE: {
      const KeyCheckEventRecord no_record;
      const auto& key = recordOf(record, no_record);
      noteKeyRecord(run, key);
      // The strings made by textOf are temporaries that last until this statement ends, so their
      // pointers may be used for formatting but not kept.
      reportError(run, 4, "employee code index - key %.6s (employee %lu) names @%06lX:%02lX, employee %.6s (%lu)",
                  textOf(key.key_code).c_str(), (unsigned long)key.key_number, pageOf(key.record_id),
                  slotOf(key.record_id), textOf(key.record_code).c_str(), (unsigned long)key.record_number);
      break;
    }
    case EV_KEY_OTHER_ARCHIVE: {
      const KeyCheckEventRecord no_record;
      const auto& key = recordOf(record, no_record);
      noteKeyRecord(run, key);
      reportError(run, 5, "employee ID index - key %s names @%06lX:%02lX, an archive of employee %lu",
                  key.key_text.c_str(), pageOf(key.record_id), slotOf(key.record_id),
                  (unsigned long)key.record_number);
      break;
    }
    case EV_KEY_NOT_NAMED: {
      const KeyCheckEventRecord no_record;
      const auto& key = recordOf(record, no_record);
      noteKeyRecord(run, key);
      // Index number 1 picks the employee code index; every other value is worded as the employee
      // ID index, so a further index would need its own branch.
      if (key.index_number == 1)
        reportError(run, 6, "@%06lX:%02lX, employee %.6s (%lu) is not in the employee code index",
                    pageOf(key.record_id), slotOf(key.record_id), textOf(key.record_code).c_str(),
                    (unsigned long)key.record_number);
      else
        reportError(run, 7, "@%06lX:%02lX, archive of employee %lu is not in the employee ID index",
                    pageOf(key.record_id), slotOf(key.record_id), (unsigned long)key.record_number);
      break;
    }
    case EV_KEY_NAMED_TWICE: {
      const KeyCheckEventRecord no_record;
      const auto& key = recordOf(record, no_record);
      setErrorRecord(run, key.record_id);
      reportError(run, 8, "%s index - @%06lX:%02lX is named by more than one key", name, pageOf(key.record_id),
                  slotOf(key.record_id));
      break;
    }
    case EV_KEY_CHECK_END:
      printAt2(run, "    Key check scan: %s index checked, %s found.", name,
               countPhrase(run, run.scan_errors, "error"));
      closeScan(run);
      break;
    // EV_PAGE_SCAN_START ends up here and prints nothing. The 0 it gets below is what lets
    // pageScan go on to the pages.
    default:
      break;
  }
  // Events that reported an error also end in 0, so this handler does not break off a scan over a
  // faulty page or record; its nonzero answer is kept for stop requests.
  return 0;
}

int pageScan(DataFile& file, const CheckEvents& handler, const char* context) {
  RunState& run = *handler.run;
  // A stop gives 0 here and not STOP_CODE; runEngineScans looks at the stop request again and
  // makes the code from it.
  if (stopRequested(run)) return 0;
  // A nonzero answer to the start event skips both the pages and the end event and becomes the
  // result.
  int status = handler ? handler(EV_PAGE_SCAN_START, {}, context) : 0;
  if (status == 0 && !stopRequested(run)) {
    PageScanContext scan{handler, context, 0, 0};
    if (getFileInfo(file, &scan.page_size, &scan.page_count) != 0) {
      status = -1;
    } else {
      status = checkPages(file, handler ? pageObserver : nullptr, &scan);
    }
  }
  // Sent only when the pass returned 0 and no stop was asked for. A scan that stops or fails
  // prints no summary, and its error count is not reset.
  if (!stopRequested(run) && status == 0 && handler) return handler(EV_PAGE_SCAN_END, {}, context);
  return status;
}

int runEngineScans(FileCheck& check, const CheckEvents& handler, const char* context) {
  RunState& run = check.run;
  if (stopRequested(run)) return STOP_CODE;
  // The end events clear counts only for scans that finish, and page_count not at all, so what an
  // earlier call left is cleared here.
  run.scan_errors = 0;
  run.page_count = 0;
  run.record_count = 0;
  int status = openDataFile(check.engine, check.path.c_str(), OPEN_DATA_FILE_MODE, check.file);
  if (status != 0) return status;
  DataFile& file = *check.file;
  const RunOptions& options = run.options;
  if (options.check_pages && !stopRequested(run)) {
    // Marked before the scan, so the bit says that the scan was started, not that it succeeded.
    run.checks_run |= CHECK_RUN_PAGES;
    status = pageScan(file, handler, context);
  }
  // Status is still 0 from the open when the scan before is switched off, so this one runs; a scan
  // that returned nonzero keeps the later ones from starting.
  if (options.check_records && !stopRequested(run) && status == 0) {
    run.checks_run |= CHECK_RUN_RECORDS;
    status = recordScan(check, handler, context);
  }
  if (options.check_data && !stopRequested(run) && status == 0) {
    run.checks_run |= CHECK_RUN_DATA;
    status = dataScan(check, handler, context);
  }
  // No return lies between the successful open and this line, so a stopped or failed scan also
  // gets here and the file is closed.
  closeDataFile(check.file);
  return stopRequested(run) ? STOP_CODE : status;
}

}  // namespace kv
