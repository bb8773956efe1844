// The record scan and the data scan of an open data file: the same walk
// over every record, in page and slot order, with different events. The
// record scan proves that each record can be read; the data scan hands each
// record to record data validation through the event handler.
#include <algorithm>
#include <vector>

#include "checks/scans.h"
#include "core/run_state.h"
#include "records/records.h"

namespace kv {

namespace {

struct ScanEvents {
  uint32_t start, record, end;
  // Sent after the record event for a long record whose pieces disagree
  // (0: the pieces are not compared).
  uint32_t pieces = 0;
};

// `run` is the run the walk is made for (its stop request ends the walk);
// `data_run`, the run a data scan validates the records for (null for the
// record scan).
int recordWalk(DataFile& file, const CheckEvents& handler, const char* context, const ScanEvents& events,
               EmployeeCheckMemo* memo, RunState& run, RunState* data_run) {
  if (stopRequested(run)) return 0;
  int status = handler ? handler(events.start, {}, context) : 0;
  uint32_t record_id = 0;
  std::vector<uint8_t> data;
  while (!stopRequested(run) && status == 0) {
    uint32_t type = 0, size = 0;
    int read_status = 0;
    uint32_t read_size = 0;
    std::span<const uint8_t> bytes;
    PieceAgreement agreement;
    status = nextRecordAlloc(file, record_id, data, bytes, &size, &type, read_status, &read_size,
                             events.pieces != 0 ? &agreement : nullptr);
    if (status != 0) break;

    DataScanRecord record;
    record.memo = memo;
    record.run = data_run;
    record.record_id = record_id;
    record.record_type = type;
    // A short record's bytes are handed on where they lie in its page (the
    // handler reads no page while it has them), except a default record's,
    // which is given room after it below. A long record's size is the one
    // its read gives (the size field of its piece read last), whatever
    // bytes were read: data shorter than that is handed on with zeros after
    // it, so that validation of that size stays inside the data.
    bool in_page = read_status == 0 && bytes.data() != data.data();
    if (in_page && type == REC_DEFREC) {
      data.assign(bytes.begin(), bytes.end());
      in_page = false;
    } else if (read_status == 0 && !in_page) {
      data.resize(read_size);
    }
    if (read_status != 0) {
      // Where the engine has reported why, the record is dropped. A failure
      // the engine said nothing about goes to the handler as the record's
      // status.
      if (read_status != READ_UNREPORTED) continue;
      record.status = -1;
    } else if (type == REC_DEFREC) {
      // Its first two bytes hold the coded length; validation expects the
      // data to begin with the inner type word.
      const size_t stored = data.size();
      const size_t skip = std::min<size_t>(2, stored);
      // Validation reads the contents after the inner type word for the
      // length handed over, as with the expanded default records of payroll
      // year files; two zero bytes keep that read inside the buffer.
      data.resize(stored + 2);
      record.data = data.data() + skip;
      record.size = uint32_t(stored - skip);
    } else if (in_page) {
      record.data = bytes.data();
      record.size = uint32_t(bytes.size());
    } else {
      record.data = data.data();
      record.size = uint32_t(data.size());
    }
    status = handler ? handler(events.record, &record, context) : 0;
    if (status == 0 && read_status == 0 && agreement.field != PIECES_AGREE && handler) {
      PieceScanRecord pieces{record_id, agreement.field, agreement.first_value, agreement.other_value};
      status = handler(events.pieces, &pieces, context);
    }
  }
  if (status == 1) status = 0;
  if (!stopRequested(run) && status == 0 && handler) return handler(events.end, {}, context);
  return status;
}

}  // namespace

int recordScan(DataFile& file, const CheckEvents& handler, const char* context, bool compare_pieces) {
  const uint32_t pieces = compare_pieces ? uint32_t(EV_RECORD_PIECES) : 0u;
  return recordWalk(file, handler, context, {EV_RECORD_SCAN_START, EV_RECORD_READ, EV_RECORD_SCAN_END, pieces},
                    nullptr, *handler.run, nullptr);
}

int recordScan(FileCheck& check, const CheckEvents& handler, const char* context) {
  return recordScan(*check.file, handler, context, check.run.options.check_keys);
}

int dataScan(RunState& run, DataFile& file, const CheckEvents& handler, const char* context, EmployeeCheckMemo* memo) {
  return recordWalk(file, handler, context, {EV_DATA_SCAN_START, EV_DATA_READ, EV_DATA_SCAN_END}, memo, run, &run);
}

int dataScan(FileCheck& check, const CheckEvents& handler, const char* context) {
  return dataScan(check.run, *check.file, handler, context, &check.employee_memo);
}

}  // namespace kv
