// The index scan of one index and the cross checks between the payroll
// year file's indexes and its records. Both only walk and send events; the
// handler decides every word of output.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "checks/scans.h"
#include "core/run_state.h"
#include "engine/coding.h"
#include "records/records.h"

namespace kv {

namespace {

constexpr uint32_t EMPLOYEE_ID_KEY_LENGTH = 23;

// "employee code" key: code at 0 (6 characters), employee number at 6,
// record id of the employee record at 13.
constexpr size_t CODE_KEY_NUMBER = 6;
constexpr size_t CODE_KEY_RECORD = 13;
// "employee ID" key: employee number at 0, sequence at 4, bit fields at 6
// (period bits 0-5, frequency bits 6-7, flag bit 15), record id at 19.
constexpr size_t ID_KEY_SEQUENCE = 4;
constexpr size_t ID_KEY_BITS = 6;
constexpr size_t ID_KEY_RECORD = 19;

std::string employeeCodeKeyText(const uint8_t* key) {
  char code[7] = {};
  std::copy(key, key + 6, code);
  char text[16];
  std::snprintf(text, sizeof text, "%.6s", code);
  return text;
}

std::string employeeIdKeyText(const uint8_t* key) {
  static constexpr char FREQUENCY_LETTERS[] = "MFMW";
  uint32_t bits = u16At(key + ID_KEY_BITS);
  char text[64];
  std::snprintf(text, sizeof text, "%lu:%u %c%u (%u)", static_cast<unsigned long>(u32At(key)),
                unsigned(u16At(key + ID_KEY_SEQUENCE)), FREQUENCY_LETTERS[(bits >> 6) & 3], unsigned(bits & 0x3F),
                unsigned((bits >> 15) & 1));
  return text;
}

// Whether the "employee ID" index holds a key of this employee number: the
// first key at or after (number, sequence 0) must carry the same number.
bool hasArchiveKeys(IndexCursor& archive, uint32_t employee_number) {
  uint8_t search[EMPLOYEE_ID_KEY_LENGTH] = {};
  search[0] = uint8_t(employee_number);
  search[1] = uint8_t(employee_number >> 8);
  search[2] = uint8_t(employee_number >> 16);
  search[3] = uint8_t(employee_number >> 24);
  int status = seekKey(archive, search);
  if (status == 1) status = nextKey(archive);
  if (status != 0) return false;
  uint8_t found[EMPLOYEE_ID_KEY_LENGTH] = {};
  if (readKey(archive, found, sizeof found) != 0) return false;
  return u32At(found) == employee_number;
}

// Sends an event and answers the handler's status (0 without a handler).
int send(const CheckEvents& handler, uint32_t event, const CheckEventRecord& record, const char* name) {
  return handler ? handler(event, record, name) : 0;
}

// Walks every key of the index open in `cursor`: each is put in `key`
// (which keeps the last key read; a read that fails writes nothing) and
// `take` is called, answering a status. The keys after one along its leaf
// that the cursor steps to without searching are taken as they lie there.
// Answers the first non-zero status: 1 at the end of the index.
template <typename Take>
int walkOpenIndex(IndexCursor& cursor, std::vector<uint8_t>& key, Take take) {
  const auto key_length = uint32_t(key.size());
  int status = firstKey(cursor);
  while (status == 0) {
    status = readKey(cursor, key.data(), key_length);
    if (status != 0) break;
    status = take();
    std::span<const uint8_t> along;
    if (status == 0 && nextKeysInLeaf(cursor, along) == 0) {
      for (size_t at = 0; at < along.size() && status == 0; at += key_length) {
        std::copy_n(along.data() + at, key_length, key.begin());
        status = take();
      }
    }
    if (status != 0) break;
    status = nextKey(cursor);
  }
  return status;
}

// The frame both cross checks share: start and end events, the walk over
// every key of the index, and one closing "no record" event when the walk
// ends on a failure or a stop. `on_open` runs once the index is open;
// `each_key` answers the handler's status for one key.
// The text of a key is made only for an event that shows it: each_key sets
// `record.key_text` before it sends one, and the closing event gets the text
// of the last key handed to each_key through `key_text`.
template <typename OnOpen, typename EachKey, typename KeyText>
int crossCheck(DataFile& file, const CheckEvents& handler, const char* name, uint32_t index_number,
               const IndexDescriptor& descriptor, OnOpen on_open, EachKey each_key, KeyText key_text) {
  RunState& run = *handler.run;
  CrossCheckRecord record;
  record.index_number = index_number;
  int status = send(handler, EV_CROSS_CHECK_START, &record, name);
  if (status == 0) {
    IndexCursorPtr cursor;
    status = openIndex(file, descriptor, cursor);
    if (status == 0) {
      on_open();
      // `key` holds the last key read: a read that fails writes nothing.
      std::vector<uint8_t> key(descriptor.key_length);
      bool read_any = false;
      // The key in `key`, handed to each_key; then a stop is looked for.
      auto take = [&] {
        read_any = true;
        int answer = each_key(key.data(), record);
        if (answer == 0 && stopRequested(run)) answer = STOP_CODE;
        return answer;
      };
      status = walkOpenIndex(*cursor, key, take);
      closeIndex(cursor);
      if (status == 1) status = 0;
      // A walk that ended early is reported once more, with the last key it
      // read (none when it read no key).
      if (status != 0) {
        if (read_any) record.key_text = key_text(key.data());
        status = send(handler, EV_CROSS_NO_RECORD, &record, name);
      }
    }
  }
  int end_status = send(handler, EV_CROSS_CHECK_END, {}, name);
  return status != 0 ? status : end_status;
}

// Record ids in page, then slot order.
uint32_t walkOrder(uint32_t record_id) { return (record_id & 0xFFFFFF) << 8 | record_id >> 24; }

bool walkOrderLess(const KeyCheckRecord& a, const KeyCheckRecord& b) {
  return walkOrder(a.record_id) < walkOrder(b.record_id);
}

// The key check's reading of one key of the tally's index.
struct KeyVerdict {
  uint32_t event = 0;  // 0: the key agrees with its record, or names no record
  const KeyCheckRecord* record = nullptr;  // the employee or archive record named
  uint32_t record_id = 0;
  uint32_t record_type = 0;
};

KeyVerdict judgeKey(DataFile& file, const KeyTally& tally, const uint8_t* key, size_t& hint) {
  const bool code_index = tally.kind == KeyCheckRecord::EMPLOYEE;
  KeyVerdict verdict;
  verdict.record_id = u32At(key + (code_index ? CODE_KEY_RECORD : ID_KEY_RECORD));
  verdict.record = tally.facts.find(verdict.record_id, hint);
  if (verdict.record == nullptr || verdict.record->kind != tally.kind) {
    if (verdict.record != nullptr) {
      verdict.record_type = verdict.record->kind == KeyCheckRecord::EMPLOYEE ? REC_EMP_REC : REC_PYARCHIVE;
    } else if (!recordExists(file, verdict.record_id) ||
               readRecord(file, verdict.record_id, nullptr, 0, nullptr, &verdict.record_type) != 0) {
      return {};  // a key naming no record is the cross checks' to report
    }
    verdict.event = EV_KEY_WRONG_TYPE;
    return verdict;
  }
  const KeyCheckRecord& record = *verdict.record;
  if (record.flags & KeyCheckRecord::NOT_COMPARED) return verdict;
  if (code_index) {
    // An "employee code" key carries the employee's code and number.
    const bool same = std::equal(key, key + 6, reinterpret_cast<const uint8_t*>(record.code)) &&
                      u32At(key + CODE_KEY_NUMBER) == record.employee_number;
    if (!same) verdict.event = EV_KEY_OTHER_EMPLOYEE;
  } else if (u32At(key) != record.employee_number) {
    // An "employee ID" key carries the employee number; its other fields
    // are those of the archive's pay run, which the archive does not hold
    // as such.
    verdict.event = EV_KEY_OTHER_ARCHIVE;
  }
  return verdict;
}

// Walks every key of an index, handing each to `each_key` (which answers a
// status) and looking for a stop of `run` after each. 0, or the first non-zero
// status.
template <typename EachKey>
int walkKeys(RunState& run, DataFile& file, const IndexDescriptor& descriptor, EachKey each_key) {
  IndexCursorPtr cursor;
  int status = openIndex(file, descriptor, cursor);
  if (status != 0) return status;
  std::vector<uint8_t> key(descriptor.key_length);
  auto take = [&] {
    int answer = each_key(key.data());
    if (answer == 0 && stopRequested(run)) answer = STOP_CODE;
    return answer;
  };
  status = walkOpenIndex(*cursor, key, take);
  closeIndex(cursor);
  return status == 1 ? 0 : status;
}

// One index of the key check, once the cross check's walk has tallied its
// keys: the keys that disagree with their records (the index is walked
// again for them only when there are any), then every record of the
// tally's kind against the number of keys that named it. `missing` says
// whether a record that no key names is a fault.
template <typename KeyText, typename Missing>
int keyCheckIndex(DataFile& file, const CheckEvents& handler, const KeyTally& tally, uint32_t index_number,
                  const char* name, const IndexDescriptor& descriptor, KeyText key_text, Missing missing) {
  KeyCheckEventRecord event;
  event.index_number = index_number;
  int status = send(handler, EV_KEY_CHECK_START, &event, name);
  if (status == 0 && tally.faulty_keys) {
    size_t hint = 0;
    status = walkKeys(*handler.run, file, descriptor, [&](const uint8_t* key) {
      const KeyVerdict verdict = judgeKey(file, tally, key, hint);
      if (verdict.event == 0) return 0;
      event.key_text = key_text(key);
      event.key_code = key;
      event.key_number = u32At(key + (tally.kind == KeyCheckRecord::EMPLOYEE ? CODE_KEY_NUMBER : 0));
      event.record_id = verdict.record_id;
      event.record_type = verdict.record_type;
      event.record_code = verdict.record ? verdict.record->code : nullptr;
      event.record_number = verdict.record ? verdict.record->employee_number : 0;
      return send(handler, verdict.event, &event, name);
    });
  }
  // Then the records, in page and slot order.
  const std::span<const KeyCheckRecord> records = tally.facts.records();
  for (size_t k = 0; k < records.size() && status == 0; ++k) {
    const KeyCheckRecord& record = records[k];
    if (record.kind != tally.kind) continue;
    uint32_t event_code = 0;
    // A record that did not expand has no code or number to name it by,
    // and its fault is reported already.
    if (tally.named[k] == 0 && !(record.flags & KeyCheckRecord::NOT_COMPARED) && missing(record))
      event_code = EV_KEY_NOT_NAMED;
    if (tally.named[k] > 1) event_code = EV_KEY_NAMED_TWICE;
    if (event_code == 0) continue;
    event.record_id = record.record_id;
    event.record_code = record.code;
    event.record_number = record.employee_number;
    status = send(handler, event_code, &event, name);
    if (status == 0 && stopRequested(*handler.run)) status = STOP_CODE;
  }
  int end_status = send(handler, EV_KEY_CHECK_END, {}, name);
  return status != 0 ? status : end_status;
}

}  // namespace

void KeyCheckFacts::finish() {
  // The walk gives the records page by page, so a sort is needed only
  // where a page's slots are not in id order.
  if (!std::is_sorted(records_.begin(), records_.end(), walkOrderLess))
    std::stable_sort(records_.begin(), records_.end(), walkOrderLess);
  records_.shrink_to_fit();
}

const KeyCheckRecord* KeyCheckFacts::find(uint32_t record_id, size_t& hint) const {
  // The keys of an index mostly name the records in the order they lie
  // in the file: the few records after the one found last are tried first.
  constexpr size_t NEAR = 4;
  for (size_t at = hint; at < records_.size() && at < hint + NEAR; ++at) {
    if (records_[at].record_id == record_id) {
      hint = at + 1;
      return &records_[at];
    }
  }
  KeyCheckRecord probe;
  probe.record_id = record_id;
  auto at = std::lower_bound(records_.begin(), records_.end(), probe, walkOrderLess);
  if (at == records_.end() || at->record_id != record_id) return nullptr;
  hint = size_t(at - records_.begin()) + 1;
  return &*at;
}

KeyTally::KeyTally(const KeyCheckFacts& facts_in, uint8_t kind_in)
    : facts(facts_in), kind(kind_in), named(facts_in.records().size(), 0) {}

void KeyTally::take(DataFile& file, const uint8_t* key) {
  const KeyVerdict verdict = judgeKey(file, *this, key, hint);
  if (verdict.record != nullptr && verdict.record->kind == kind) {
    uint8_t& count = named[size_t(verdict.record - facts.records().data())];
    if (count < 2) ++count;
  }
  if (verdict.event != 0) faulty_keys = true;
}

int keyCheck(DataFile& file, const CheckEvents& handler, const KeyTally& codes, const KeyTally& ids) {
  // A deleted employee keeps its record without a key; an archive kept only
  // as the base of later archives has none.
  int status = keyCheckIndex(file, handler, codes, 1, "employee code", EMPLOYEE_CODE_INDEX, employeeCodeKeyText,
                             [](const KeyCheckRecord& r) { return !(r.flags & KeyCheckRecord::DELETED); });
  if (status != 0) return status;
  return keyCheckIndex(file, handler, ids, 2, "employee ID", EMPLOYEE_ID_INDEX, employeeIdKeyText,
                       [](const KeyCheckRecord& r) { return !(r.flags & KeyCheckRecord::PASSED_OVER); });
}

int indexScan(DataFile& file, uint32_t index_number, const IndexDescriptor& descriptor,
              CheckEvents handler, const char* name) {
  IndexScanRecord record;
  record.index_number = index_number;
  int status = send(handler, EV_INDEX_SCAN_START, &record, name);
  if (status == 0) {
    IndexCursorPtr cursor;
    status = openIndex(file, descriptor, cursor);
    if (status != 0) {
      // An index that cannot be opened is a faulty index; the failure still
      // ends the file's later scans unless the handler asks to stop.
      int answer = send(handler, EV_INDEX_FAULTY, &record, name);
      if (answer != 0) status = answer;
    } else {
      int result = checkIndex(*cursor);
      closeIndex(cursor);
      if (result != 0 && result != 1) status = send(handler, EV_INDEX_FAULTY, &record, name);
    }
  }
  int end_status = send(handler, EV_INDEX_SCAN_END, {}, name);
  return status != 0 ? status : end_status;
}

int crossCheckEmployeeCode(DataFile& file, const CheckEvents& handler, const char* name, KeyTally* tally) {
  // Without the "employee ID" index the archive test is left out.
  IndexCursorPtr archive;
  auto open_archive = [&] {
    if (openIndex(file, EMPLOYEE_ID_INDEX, archive) != 0) archive.reset();
  };
  auto each_key = [&](const uint8_t* key, CrossCheckRecord& record) {
    if (tally) tally->take(file, key);
    record.record_id = u32At(key + CODE_KEY_RECORD);
    if (!recordExists(file, record.record_id)) {
      record.key_text = employeeCodeKeyText(key);
      int answer = send(handler, EV_CROSS_NO_RECORD, &record, name);
      if (answer != 0) return answer;
    }
    if (!archive || hasArchiveKeys(*archive, u32At(key + CODE_KEY_NUMBER))) return 0;
    record.key_text = employeeCodeKeyText(key);
    return send(handler, EV_CROSS_NO_ARCHIVE, &record, name);
  };
  return crossCheck(file, handler, name, 1, EMPLOYEE_CODE_INDEX, open_archive, each_key, employeeCodeKeyText);
}

int crossCheckEmployeeId(DataFile& file, const CheckEvents& handler, const char* name, KeyTally* tally) {
  return crossCheck(file, handler, name, 2, EMPLOYEE_ID_INDEX, [] {},
                    [&](const uint8_t* key, CrossCheckRecord& record) {
                      if (tally) tally->take(file, key);
                      record.index_number = 2;
                      record.record_id = u32At(key + ID_KEY_RECORD);
                      if (recordExists(file, record.record_id)) return 0;
                      record.key_text = employeeIdKeyText(key);
                      return send(handler, EV_CROSS_NO_RECORD, &record, name);
                    },
                    employeeIdKeyText);
}

}  // namespace kv
