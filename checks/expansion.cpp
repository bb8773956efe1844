#include "checks/expansion.h"
#include "checks/difference_codes.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "core/run_state.h"
#include "engine/crc16.h"
#include "platform/platform.h"
#include "records/validators.h"

namespace kv {

namespace {

// The last default record expanded for each coded type of the current
// payroll file. A read that succeeded reads the same bytes again (data
// files are only read), so it is kept; a failed one is tried anew for every
// record, so that what it reports is reported for every record.
struct DefaultRecordCache {
  uint32_t type = 0;
  std::vector<uint8_t> expanded;  // empty: nothing kept
  // Its record CRC (offset 21 zeroed, over the whole of `expanded`), made
  // on first use by an employee expansion.
  bool crc_known = false;
  uint16_t crc = 0;
};
using DefaultRecordCaches = std::array<DefaultRecordCache, 2>;

void clearDefaultCache(DefaultRecordCaches& caches) {
  for (auto& entry : caches) {
    entry.type = 0;
    entry.expanded.clear();
    entry.crc_known = false;
  }
}

DefaultRecordCache* cacheFor(DefaultRecordCaches& caches, uint32_t type) {
  if (type == 0x105) return &caches[0];
  if (type == 0x107) return &caches[1];
  return nullptr;
}

// Archive records expanded from one page, by slot. An archive's bases are
// earlier archives of the same page, so each record of a chain is expanded
// once and the records based on it start from its expansion. Only
// successful expansions are kept, with the length of their chain and their
// record CRC (the stored CRC that they matched); the entries hold for the
// page bytes they came from, the current payroll file and its employee
// size, and are dropped when any of these changes.
struct ArchiveMemo {
  uint32_t page_number = 0;
  std::vector<uint8_t> page;     // the page the entries were expanded from
  // 256 expanded records, in chunks made as they are first used: pages of
  // small size have few slots, so most of the records are never needed. A
  // chunk stays where it was made, so making another never moves a record
  // handed out.
  static constexpr size_t RECORDS_PER_CHUNK = 16;
  std::array<std::unique_ptr<uint8_t[]>, 256 / RECORDS_PER_CHUNK> chunks;
  // Which of those records each slot's entry is in: a record expanded
  // straight on a kept base takes over that base's record, bytes and all,
  // instead of copying it (the base's entry is then dropped).
  std::array<uint8_t, 256> buffer = [] {
    std::array<uint8_t, 256> order{};
    for (size_t i = 0; i < order.size(); ++i) order[i] = uint8_t(i);
    return order;
  }();
  std::array<uint8_t, 256> chain{};  // 0: no entry; else the chain length
  std::array<uint16_t, 256> crc{};
  // The steps of the employee check known to pass on each entry, for the
  // records' tax year `passes_year`; none whenever an entry is made anew.
  std::array<uint64_t, 256> passes{};
  std::array<uint32_t, 256> passes_year{};

  // Where the bytes of `page` were last found, and the read of the page
  // cache that put them there: bytes there with the same read number are
  // the same bytes, and need not be compared again.
  const uint8_t* source = nullptr;
  uint64_t source_read = 0;

  void clear() {
    page_number = 0;
    page.clear();
    dropEntries();
    source = nullptr;
    source_read = 0;
  }
  // Drops every entry. In 64-byte pieces, which the compiler makes vector
  // stores of: left to itself it clears the table with a string store
  // instruction, slow to start for a table this short, and the table is
  // cleared for every page of archives.
  void dropEntries() {
    for (size_t k = 0; k < chain.size(); k += 64) std::memset(chain.data() + k, 0, 64);
  }
  // Keeps the entries only if they were made from these page bytes, which
  // may be the copy held here. With `reads` (the engine whose page cache
  // holds the pages), bytes where that cache has not read since they were
  // compared are not compared again.
  void sync(Bytes page_bytes, uint32_t number, Engine* reads) {
    const bool held = page_bytes.data() == page.data() && page_bytes.size() == page.size();
    if (held && number == page_number) return;
    const uint64_t read = reads != nullptr && !held ? pageRead(*reads, page_bytes) : 0;
    if (number == page_number && page.size() == page_bytes.size()) {
      if (read != 0 && read == source_read && page_bytes.data() == source) return;
      if (held || std::equal(page.begin(), page.end(), page_bytes.begin())) {
        if (!held) noteSource(page_bytes, read);
        return;
      }
    }
    dropEntries();
    page_number = number;
    if (!held) {
      page.assign(page_bytes.begin(), page_bytes.end());
      noteSource(page_bytes, read);
    }
  }
  void noteSource(Bytes page_bytes, uint64_t read) {
    source = read != 0 ? page_bytes.data() : nullptr;
    source_read = read;
  }
  std::span<uint8_t> record(uint32_t slot) {
    const size_t index = buffer[slot];
    std::unique_ptr<uint8_t[]>& chunk = chunks[index / RECORDS_PER_CHUNK];
    if (!chunk) chunk = std::make_unique<uint8_t[]>(RECORDS_PER_CHUNK * EXPANDED_EMPLOYEE_SIZE);
    return std::span<uint8_t>(chunk.get() + (index % RECORDS_PER_CHUNK) * EXPANDED_EMPLOYEE_SIZE,
                              EXPANDED_EMPLOYEE_SIZE);
  }
  // Gives `slot` the record of the entry of `base` (no longer an entry).
  void takeRecord(uint32_t slot, uint32_t base) {
    std::swap(buffer[slot], buffer[base]);
    chain[base] = 0;
  }
  // `expanded` may already be the slot's own record.
  void keep(uint32_t slot, uint32_t length, Bytes expanded, uint16_t record_crc) {
    if (slot == 0 || slot > 255 || length == 0 || length > MAX_ARCHIVE_CHAIN) return;
    std::span<uint8_t> kept = record(slot);
    if (expanded.data() != kept.data()) std::copy(expanded.begin(), expanded.end(), kept.begin());
    chain[slot] = uint8_t(length);
    crc[slot] = record_crc;
    passes[slot] = 0;
  }
};

constexpr uint32_t REC_EMP_REC_TYPE = 0x105;
constexpr uint32_t REC_CDPYARC_TYPE = 0x107;

// Offsets of the stored employee and archive record.
constexpr size_t STORED_BASE_SLOT = 0;
constexpr size_t STORED_FLAGS = 1;
constexpr size_t STORED_CRC = 4;
constexpr size_t STORED_DIFFERENCES = 6;
// The cancel flag of the expanded payslip headings record.
constexpr size_t HEADINGS_CANCEL_FLAG = 4;

// Employee layouts of the payroll system's releases, as stored sizes.
constexpr std::array<uint32_t, 7> EMPLOYEE_SIZES = {2248, 2352, 2802, 2878, 2890, 2894, 2914};

void store16(std::span<uint8_t> out, size_t offset, uint16_t value) {
  if (offset + 2 <= out.size()) {
    out[offset] = uint8_t(value & 0xFF);
    out[offset + 1] = uint8_t(value >> 8);
  }
}

// The record CRC of `record` (the first file-employee-size bytes of an
// expanded record) with the cancel flag taken as 0, whatever it holds.
uint16_t recordCrc(Bytes record) {
  const size_t n = record.size();
  const size_t flag_end = EMPLOYEE_CANCEL_FLAG + 2;
  if (n <= EMPLOYEE_CANCEL_FLAG) return crc16(record);
  uint16_t crc = crc16(record.first(EMPLOYEE_CANCEL_FLAG));
  crc = crc16ZeroExtend(crc, std::min(n, flag_end) - EMPLOYEE_CANCEL_FLAG);
  return n > flag_end ? crc16(record.subspan(flag_end), crc) : crc;
}

// A difference code longer than this has so many runs that making the
// record CRC over the whole record costs less than making it from the
// runs' changes (about one run for every seven bytes of code). A run's
// change costs about a tenth of the whole record's CRC where the processor
// folds 512 bits at a time, a thirtieth where it folds 128.
size_t wholeRecordCrcCode() { return crc16FormAvailable(Crc16Form::VPCLMUL) ? 64 : 192; }

// Reads at most `limit` bytes of the default record of `type` into a fresh
// block and run-length expands it into `output`.
int expandDefaultRecord(DataFile& file, uint32_t type, uint32_t limit, std::span<uint8_t> output,
                        uint32_t& produced) {
  if (limit < 4) return -1;  // not even the coded length fits
  Block buffer = memAlloc(limit);
  if (!buffer) return -1;
  uint32_t record_size = 0;
  if (readSpecialRecord(file, specialDefaultRecord(type), buffer.get(), limit, &record_size) != 0)
    return -1;
  Bytes stored(buffer.get(), std::min(record_size, limit));
  if (stored.size() < 4) return -1;
  uint32_t coded_length = u16(stored, 0);
  return runLengthExpand(stored.subspan(4), coded_length, output, produced);
}

}  // namespace

// What the expansion keeps from record to record.
struct PayrollExpansion::Memos {
  DataFile* file = nullptr;
  uint32_t employee_size = 0;
  ExpansionTuning tuning;
  // The difference code length past which a record's CRC is made over the
  // whole record, chosen when the tuning leaves it to the program.
  size_t whole_record_crc_code = 0;
  DefaultRecordCaches defaults;
  ArchiveMemo archives;
  // The engine whose page reads tell the archives' page unchanged, when the
  // tuning lets them (null: the bytes are compared); set with the file and
  // the tuning.
  Engine* page_reads = nullptr;
  Engine* pageReads() const { return page_reads; }
  void notePageReads() { page_reads = tuning.page_read_checks && file != nullptr ? file->engine : nullptr; }
  // The changes of the record last expanded from its base, and whether they
  // are to be told to the employee check.
  EmployeeChanges last_changes;
  bool last_changes_valid = false;
  // The stored bases of a chain, read into buffers kept from record to
  // record.
  std::array<std::vector<uint8_t>, MAX_ARCHIVE_CHAIN> bases;
  // The data scan's room.
  std::vector<uint8_t> stored;
  Block expanded;

  // finishEmployeeExpansion from a base with a known record CRC; with
  // `changes`, the bytes the differences write, and the cancel flag where
  // it differs from the base's, are marked changed there. The bytes after
  // the file employee size are zero in the result, as they are in every
  // base it starts from.
  int finishTracked(PayrollExpansion& expansion, Bytes stored_record, std::span<uint8_t> output, uint16_t base_crc,
                    EmployeeChanges* changes);
  // loadDefaultRecord of the default employee record into `output` (the
  // file employee size), with its record CRC, made once per default record
  // read.
  int loadDefaultEmployee(PayrollExpansion& expansion, std::span<uint8_t> output, uint16_t& crc);
};

PayrollExpansion::PayrollExpansion(DataFile* file, uint32_t employee_size, const ExpansionTuning& tuning)
    : memos_(std::make_unique<Memos>()) {
  memos_->file = file;
  memos_->employee_size = std::min(employee_size, EXPANDED_EMPLOYEE_SIZE);
  setTuning(tuning);
}

PayrollExpansion::~PayrollExpansion() = default;

DataFile* PayrollExpansion::file() const { return memos_->file; }
uint32_t PayrollExpansion::employeeSize() const { return memos_->employee_size; }

void PayrollExpansion::setFile(DataFile* file) {
  memos_->file = file;
  memos_->notePageReads();
  clearDefaultCache(memos_->defaults);
  memos_->archives.clear();
}

void PayrollExpansion::setEmployeeSize(uint32_t size) {
  memos_->employee_size = std::min(size, EXPANDED_EMPLOYEE_SIZE);
  memos_->archives.clear();
}

const ExpansionTuning& PayrollExpansion::tuning() const { return memos_->tuning; }

void PayrollExpansion::setTuning(const ExpansionTuning& tuning) {
  memos_->tuning = tuning;
  memos_->whole_record_crc_code = tuning.whole_record_crc_code != 0 ? tuning.whole_record_crc_code : wholeRecordCrcCode();
  memos_->archives.source = nullptr;
  memos_->archives.source_read = 0;
  memos_->notePageReads();
}

std::vector<uint8_t>& PayrollExpansion::storedRecord() { return memos_->stored; }

uint8_t* PayrollExpansion::expandedRecord() {
  if (!memos_->expanded) memos_->expanded = memAllocZeroed(EXPANDED_PAYSLIP_HEADINGS_SIZE, 1);
  return memos_->expanded.get();
}

int PayrollExpansion::loadDefaultRecord(uint32_t type, std::span<uint8_t> output) {
  Memos& m = *memos_;
  if (!m.file) return -1;
  DefaultRecordCache* cache = cacheFor(m.defaults, type);
  if (cache && cache->type == type && cache->expanded.size() == output.size() && !output.empty()) {
    std::memcpy(output.data(), cache->expanded.data(), output.size());
    return 0;
  }
  uint32_t produced = 0;
  if (expandDefaultRecord(*m.file, type, uint32_t(output.size()), output, produced) != 0) return -1;
  if (produced != output.size()) return -1;
  if (cache) {
    cache->type = type;
    cache->expanded.assign(output.begin(), output.end());
    cache->crc_known = false;
  }
  return 0;
}

int PayrollExpansion::Memos::loadDefaultEmployee(PayrollExpansion& expansion, std::span<uint8_t> output,
                                                 uint16_t& crc) {
  if (expansion.loadDefaultRecord(REC_EMP_REC_TYPE, output) != 0) return -1;
  DefaultRecordCache& cache = *cacheFor(defaults, REC_EMP_REC_TYPE);
  if (cache.expanded.size() != output.size()) {
    crc = recordCrc(output);
    return 0;
  }
  if (!cache.crc_known) {
    cache.crc = recordCrc(cache.expanded);
    cache.crc_known = true;
  }
  crc = cache.crc;
  return 0;
}

int probeDefaultSize(DataFile& file, uint32_t type, uint32_t limit, uint32_t& size) {
  Block scratch = memAlloc(std::max<uint32_t>(limit, 1));
  if (!scratch) return -1;
  uint32_t produced = 0;
  if (expandDefaultRecord(file, type, limit, std::span<uint8_t>(scratch.get(), limit), produced) != 0)
    return -1;
  size = produced;
  return 0;
}

int PayrollExpansion::finishEmployeeExpansion(Bytes stored, std::span<uint8_t> output) {
  if (output.size() != EXPANDED_EMPLOYEE_SIZE || stored.size() < STORED_DIFFERENCES) return -1;
  const uint32_t size = memos_->employee_size;
  std::span<uint8_t> record = output.first(size);
  if (applyDifferences(stored.subspan(STORED_DIFFERENCES), record) != 0) return -1;
  // The CRC was made with the cancel flag at 0: the flag is kept outside it.
  store16(output, EMPLOYEE_CANCEL_FLAG, 0);
  if (crc16(record) != u16(stored, STORED_CRC)) return -1;
  store16(output, EMPLOYEE_CANCEL_FLAG, u8(stored, STORED_FLAGS) & 3);
  std::fill(output.begin() + size, output.end(), uint8_t(0));
  return 0;
}

int PayrollExpansion::Memos::finishTracked(PayrollExpansion& expansion, Bytes stored_record,
                                           std::span<uint8_t> output, uint16_t base_crc, EmployeeChanges* changes) {
  if (output.size() != EXPANDED_EMPLOYEE_SIZE || stored_record.size() < STORED_DIFFERENCES) return -1;
  const uint32_t size = employee_size;
  std::span<uint8_t> record = output.first(size);
  const Bytes code = stored_record.subspan(STORED_DIFFERENCES);
  if (changes == nullptr && code.size() > whole_record_crc_code) {
    // Many runs (a record based on the default record): the CRC of the
    // whole record costs less than the runs' changes, and is the same.
    return expansion.finishEmployeeExpansion(stored_record, output);
  }
  // The base's cancel flag: the record's flag, written last, changes the
  // record where it differs from it (what the runs write they mark).
  const uint8_t base_flag[2] = {output[EMPLOYEE_CANCEL_FLAG], output[EMPLOYEE_CANCEL_FLAG + 1]};
  uint16_t change = 0;
  if (applyDifferencesTracked(code, record, change, changes) != 0) return -1;
  store16(output, EMPLOYEE_CANCEL_FLAG, 0);
  if (uint16_t(base_crc ^ change) != u16(stored_record, STORED_CRC)) return -1;
  store16(output, EMPLOYEE_CANCEL_FLAG, u8(stored_record, STORED_FLAGS) & 3);
  if (changes && (output[EMPLOYEE_CANCEL_FLAG] != base_flag[0] || output[EMPLOYEE_CANCEL_FLAG + 1] != base_flag[1]))
    changes->mark(EMPLOYEE_CANCEL_FLAG, 2);
  std::fill(output.begin() + size, output.end(), uint8_t(0));
  return 0;
}

int PayrollExpansion::finishEmployeeExpansion(Bytes stored, std::span<uint8_t> output, uint16_t base_crc) {
  return memos_->finishTracked(*this, stored, output, base_crc, nullptr);
}

int PayrollExpansion::expandEmployee(Bytes stored, std::span<uint8_t> output) {
  if (output.size() != EXPANDED_EMPLOYEE_SIZE) return -1;
  uint16_t base_crc = 0;
  if (memos_->loadDefaultEmployee(*this, output.first(memos_->employee_size), base_crc) != 0) return -1;
  return finishEmployeeExpansion(stored, output, base_crc);
}

int PayrollExpansion::expandArchiveInSlot(Bytes page, uint32_t page_number, uint32_t slot, Bytes stored,
                                          std::span<uint8_t> output) {
  if (output.size() != EXPANDED_EMPLOYEE_SIZE) return -1;
  Memos& m = *memos_;
  ArchiveMemo& archive_memo = m.archives;
  archive_memo.sync(page, page_number, m.pageReads());
  // Walk down the chain of bases to the record based on the default
  // employee record, or to a base already expanded from this page. The
  // length is tested before each step down, so a chain that loops back on
  // itself ends at the limit.
  std::array<uint32_t, MAX_ARCHIVE_CHAIN> base_slots{};
  size_t base_count = 0;
  Bytes current = stored;
  uint32_t length = 1;
  uint32_t known = 0;  // slot of an expanded base met on the way
  while (u8(current, STORED_BASE_SLOT) != 0) {
    if (length >= MAX_ARCHIVE_CHAIN || !m.file) return -1;
    const uint32_t base_slot = u8(current, STORED_BASE_SLOT);
    if (archive_memo.chain[base_slot] != 0) {
      // The rest of the chain is that base's own chain.
      if (length + archive_memo.chain[base_slot] > MAX_ARCHIVE_CHAIN) return -1;
      known = base_slot;
      break;
    }
    std::vector<uint8_t>& base = m.bases[base_count];
    if (readStoredRecordInPage(*m.file, page, page_number, base_slot, base) != 0) return -1;
    base_slots[base_count++] = base_slot;
    current = base;
    ++length;
  }
  // The whole chain's length: the records walked and, from a known base on,
  // that base's chain.
  const uint32_t total = known != 0 ? length + archive_memo.chain[known] : length;
  size_t pending = base_count;  // bases still to be applied, deepest last
  // Each record of the chain that expands has the record CRC it was stored
  // with; the next record's CRC is carried on from it.
  uint16_t base_crc = 0;
  m.last_changes_valid = false;
  // What is needed of the known base's entry, read before it may be taken.
  const uint64_t known_passes = known != 0 ? archive_memo.passes[known] : 0;
  const uint32_t known_year = known != 0 ? archive_memo.passes_year[known] : 0;
  if (known != 0) {
    base_crc = archive_memo.crc[known];
    if (m.tuning.base_taking && slot != 0 && slot <= 255 && output.data() == archive_memo.record(slot).data()) {
      // Expanding into the slot's own entry: the base's record becomes it.
      // An entry is only a record kept for reuse, so one dropped is
      // expanded again from its stored chain if it is needed once more,
      // to the same bytes.
      archive_memo.takeRecord(slot, known);
      output = archive_memo.record(slot);
    } else {
      std::copy_n(archive_memo.record(known).begin(), EXPANDED_EMPLOYEE_SIZE, output.begin());
    }
  } else {
    if (expandEmployee(current, output) != 0) return -1;
    base_crc = u16(current, STORED_CRC);
    if (pending > 0) {
      --pending;
      archive_memo.keep(base_slots[pending], total - uint32_t(pending) - 1, output, base_crc);
    }
  }
  // Then back up the chain: each record's differences on its expanded base.
  while (pending > 0) {
    --pending;
    if (finishEmployeeExpansion(m.bases[pending], output, base_crc) != 0) return -1;
    base_crc = u16(m.bases[pending], STORED_CRC);
    archive_memo.keep(base_slots[pending], total - uint32_t(pending) - 1, output, base_crc);
  }
  if (base_count > 0 || known != 0) {
    // A record based directly on a kept record with steps known to pass on
    // it has its changes from it kept.
    const bool tracked = m.tuning.employee_changes && base_count == 0 && known != 0 && known_passes != 0;
    if (tracked) m.last_changes = EmployeeChanges{};
    if (m.finishTracked(*this, stored, output, base_crc, tracked ? &m.last_changes : nullptr) != 0) return -1;
    if (tracked) {
      m.last_changes.base_passes = known_passes;
      m.last_changes.base_tax_year = known_year;
      m.last_changes_valid = true;
    }
  }
  archive_memo.keep(slot, total, output, u16(stored, STORED_CRC));
  return 0;
}

Bytes PayrollExpansion::archivePage(Bytes page, uint32_t page_number) {
  memos_->archives.sync(page, page_number, memos_->pageReads());
  return memos_->archives.page;
}

int PayrollExpansion::expandArchiveKept(Bytes page, uint32_t page_number, uint32_t slot, Bytes stored,
                                        std::span<uint8_t> scratch, const uint8_t*& expanded) {
  const EmployeeChanges* changes = nullptr;
  return expandArchiveForCheck(page, page_number, slot, stored, scratch, expanded, changes);
}

int PayrollExpansion::expandArchiveForCheck(Bytes page, uint32_t page_number, uint32_t slot, Bytes stored,
                                            std::span<uint8_t> scratch, const uint8_t*& expanded,
                                            const EmployeeChanges*& changes) {
  Memos& m = *memos_;
  changes = nullptr;
  m.last_changes_valid = false;
  expanded = scratch.data();
  if (scratch.size() != EXPANDED_EMPLOYEE_SIZE) return -1;
  if (slot == 0 || slot > 255) return expandArchiveInSlot(page, page_number, slot, stored, scratch);
  m.archives.sync(page, page_number, m.pageReads());
  // The slot's entry is written over in place, so it is dropped until the
  // expansion has succeeded (a known base is then never this slot, and the
  // copy from it never overlaps). One that fails leaves no entry there.
  m.archives.chain[slot] = 0;
  const int status = expandArchiveInSlot(page, page_number, slot, stored, m.archives.record(slot));
  if (status != 0) {
    m.archives.chain[slot] = 0;
    return status;
  }
  // The slot's entry, which may now be a record taken over from its base.
  expanded = m.archives.record(slot).data();
  if (m.last_changes_valid) changes = &m.last_changes;
  return 0;
}

void PayrollExpansion::noteArchivePasses(uint32_t slot, uint64_t passes, uint32_t tax_year) {
  ArchiveMemo& archives = memos_->archives;
  if (slot == 0 || slot > 255 || archives.chain[slot] == 0) return;
  archives.passes[slot] = passes;
  archives.passes_year[slot] = tax_year;
}

int PayrollExpansion::expandArchive(Bytes page, uint32_t page_number, Bytes stored, std::span<uint8_t> output) {
  return expandArchiveInSlot(page, page_number, 0, stored, output);
}

int PayrollExpansion::expandPayslipHeadings(Bytes stored, std::span<uint8_t> output) {
  if (output.size() != EXPANDED_PAYSLIP_HEADINGS_SIZE || stored.empty()) return -1;
  if (loadDefaultRecord(REC_CDPYARC_TYPE, output) != 0) return -1;
  if (applyDifferences(stored.subspan(1), output) != 0) return -1;
  store16(output, HEADINGS_CANCEL_FLAG, stored[0]);
  return 0;
}

uint32_t defaultCodedSize(uint32_t inner_type) {
  if (inner_type == REC_EMP_REC_TYPE) return EXPANDED_EMPLOYEE_SIZE;
  if (inner_type == REC_CDPYARC_TYPE) return EXPANDED_PAYSLIP_HEADINGS_SIZE;
  return 0;
}

int expandDefaultCoded(Bytes stored, std::span<uint8_t> output) {
  const uint32_t inner_type = u16(stored, 2);
  const uint32_t expected = defaultCodedSize(inner_type);
  if (output.size() < 2) return -1;
  store16(output, 0, uint16_t(inner_type));
  if (expected == 0 || output.size() < size_t(expected) + 2) return -1;
  Bytes code = stored.size() > 4 ? stored.subspan(4) : Bytes();
  uint32_t produced = 0;
  int status = runLengthExpand(code, u16(stored, 0), output.subspan(2, expected), produced);
  if (status != 0) return status;
  if (produced == expected) return 0;
  if (inner_type == REC_EMP_REC_TYPE &&
      std::find(EMPLOYEE_SIZES.begin(), EMPLOYEE_SIZES.end(), produced) != EMPLOYEE_SIZES.end())
    return 0;
  return -1;
}

int readStoredRecordInPage(DataFile& file, Bytes page, uint32_t page_number, uint32_t slot,
                           std::vector<uint8_t>& out) {
  out.clear();
  size_t offset = 0;
  int status = findSlot(file, page, page_number, slot, offset);
  if (status != 0) return status;
  // The slot area ends before the page checksum.
  const size_t area_end = page.size() >= 2 ? page.size() - 2 : 0;
  if (offset >= area_end || !fits(page, offset, 4)) return -1;
  const size_t slot_end = std::min(area_end, offset + size_t(page[offset]) * 16);
  if (u16(page, offset + 2) & 0x8000) {
    // A long record: its pieces lie in other slots and pages.
    uint32_t size = 0, type = 0;
    return readRecordAlloc(file, makeRecordId(page_number, slot), out, &size, &type) == 0 ? 0 : -1;
  }
  if (slot_end > offset + 4) out.assign(page.begin() + offset + 4, page.begin() + slot_end);
  return 0;
}

}  // namespace kv
