// The page check: reads every page of an open data file through the cache
// (so every checksum is tested), checks the pairing links of primary and
// overflow pages and the slot area of every record page, and tells an
// observer what it finds, one event at a time.
#include <bitset>

#include "engine/coding.h"
#include "engine/engine.h"
#include "engine/format.h"

namespace kv {
namespace {

// Without an observer the check stops at the first fault: the default
// observer answers every fault non-zero, and since a non-zero answer to a
// slot fault ends only that page's slot check, checkPages also ends the
// whole check after a page with slot faults when it has no observer.
int defaultObserver(unsigned code, const PageEventRecord&, void*) { return code == PAGE_EVENT_READ ? 0 : -1; }

struct Observer {
  PageObserver fn;
  void* context;
  int tell(unsigned code, uint32_t page_number, const uint8_t* slot = nullptr) const {
    PageEventRecord record;
    record.page_number = page_number;
    record.slot = slot;
    return fn(code, record, context);
  }
};

uint32_t pairing(PageRef page) { return page[PAGE_FLAGS_OFFSET] & PAGE_PAIRING_MASK; }
uint32_t link(PageRef page) { return u32At(page.data() + PAGE_LINK_OFFSET); }

// Whether the pairing check of page `n` reads another page: a primary page
// linking elsewhere, or an overflow page.
bool readsPartner(uint32_t n, PageRef page) {
  const uint32_t kind = pairing(page);
  return (kind == PAGE_PRIMARY && link(page) != n) || kind == PAGE_OVERFLOW;
}

// Outcome of the pairing check of one page.
enum class Pairing { SOUND, FAULT_GO_ON, FAULT_STOP, READ_FAILED };

// The pairing invariants: the overflow page a primary page links to must be
// an overflow page that links back to it; the page an overflow page links
// to must be a primary page.
Pairing checkPairing(DataFile& file, uint32_t n, PageRef page, const Observer& observer) {
  const uint32_t kind = pairing(page);
  const uint32_t partner_number = link(page);
  if (kind == PAGE_PRIMARY && partner_number != n) {
    PageRef partner;
    int rc = getPage(file, partner_number, partner);
    if (rc < 0) {
      observer.tell(PAGE_EVENT_READ_FAILED, partner_number);
      return Pairing::READ_FAILED;
    }
    int answer = 0;
    if (rc == 1) answer = observer.tell(PAGE_EVENT_LINK_PAST_END, n);
    else if (pairing(partner) != PAGE_OVERFLOW) answer = observer.tell(PAGE_EVENT_NOT_OVERFLOW, partner_number);
    else if (link(partner) != n) answer = observer.tell(PAGE_EVENT_NO_LINK_BACK, partner_number);
    else return Pairing::SOUND;
    return answer ? Pairing::FAULT_STOP : Pairing::FAULT_GO_ON;
  }
  if (kind == PAGE_OVERFLOW) {
    PageRef partner;
    int rc = getPage(file, partner_number, partner);
    if (rc < 0) {
      observer.tell(PAGE_EVENT_READ_FAILED, partner_number);
      return Pairing::READ_FAILED;
    }
    int answer = 0;
    if (rc == 1) answer = observer.tell(PAGE_EVENT_NO_LINK_BACK, n);
    else if (pairing(partner) != PAGE_PRIMARY) answer = observer.tell(PAGE_EVENT_NOT_PRIMARY, partner_number);
    else return Pairing::SOUND;
    return answer ? Pairing::FAULT_STOP : Pairing::FAULT_GO_ON;
  }
  return Pairing::SOUND;
}

// True when the slot area of `page` breaks none of the invariants below, so
// the walk that reports faults would find none. The walk itself calls the
// observer and so keeps its state in memory; this one calls nothing and
// runs in registers, and nearly every page passes it.
bool slotsSound(PageRef page) {
  const uint32_t page_size = uint32_t(page.size());
  const uint32_t end = slotAreaEnd(page_size);
  const uint8_t* const data = page.data();
  static_assert(MAX_SLOT_ID < 128);
  uint64_t seen_low = 0, seen_high = 0, twice = 0;
  uint32_t high_id = 0;  // any id bit past MAX_SLOT_ID
  uint32_t free_total = 0;
  uint32_t pos = slotAreaStart(page_size);
  while (pos < end) {
    const uint32_t units = data[pos + SLOT_LENGTH_OFFSET];
    const uint32_t id = data[pos + SLOT_ID_OFFSET];
    if (units == 0) return false;
    high_id |= id;
    // Id 0 (a free slot) sets no bit.
    const uint64_t bit = id != 0 ? uint64_t(1) << (id & 63) : 0;
    const uint64_t low_bit = id < 64 ? bit : 0;
    const uint64_t high_bit = id < 64 ? 0 : bit;
    twice |= (seen_low & low_bit) | (seen_high & high_bit);
    seen_low |= low_bit;
    seen_high |= high_bit;
    free_total += id == 0 ? units : 0;
    pos += units * SLOT_UNIT;
  }
  // A slot running past the area's end leaves the walk past it.
  return pos == end && twice == 0 && (high_id & ~MAX_SLOT_ID) == 0 && free_total == data[PAGE_FREE_UNITS_OFFSET];
}

// The slot area invariants: slots follow one another without gaps, none
// of length 0 or running past the area's end; slot ids are at most 127 and
// unique within the page; the free units byte is the sum of the lengths of
// the free slots. Answers the number of faults.
uint32_t checkSlots(uint32_t n, PageRef page, const Observer& observer) {
  const uint32_t page_size = uint32_t(page.size());
  const uint32_t end = slotAreaEnd(page_size);
  uint32_t pos = slotAreaStart(page_size);
  std::bitset<MAX_SLOT_ID + 1> seen;
  uint32_t free_total = 0;
  uint32_t faults = 0;
  const uint8_t* last_slot = nullptr;
  // The walk is left early after a bad slot, an id fault on a slot of
  // length 0, or a non-zero answer; the free total is then incomplete and
  // no free-units event follows.
  bool left_early = false;
  while (pos < end) {
    const uint8_t* slot = page.data() + pos;
    last_slot = slot;
    const uint32_t units = slot[SLOT_LENGTH_OFFSET];
    const uint32_t id = slot[SLOT_ID_OFFSET];
    if (id > MAX_SLOT_ID || (id != 0 && seen.test(id))) {
      ++faults;
      const unsigned code = id > MAX_SLOT_ID ? PAGE_EVENT_SLOT_ID_RANGE : PAGE_EVENT_SLOT_ID_TWICE;
      if (observer.tell(code, n, slot) != 0 || units == 0) {
        left_early = true;
        break;
      }
      pos += units * SLOT_UNIT;  // stepped over without testing its length
      continue;
    }
    if (id == 0) free_total += units;
    else seen.set(id);
    if (units == 0 || units * SLOT_UNIT > end - pos) {
      ++faults;
      observer.tell(PAGE_EVENT_BAD_SLOT, n, slot);
      left_early = true;
      break;
    }
    pos += units * SLOT_UNIT;
  }
  if (!left_early && free_total != page[PAGE_FREE_UNITS_OFFSET])
    observer.tell(PAGE_EVENT_FREE_UNITS, n, last_slot);
  return faults;
}

}  // namespace

int checkPages(DataFile& file, PageObserver observer_fn, void* context) {
  const Observer observer{observer_fn ? observer_fn : defaultObserver, context};
  uint32_t faults = 0;
  for (uint32_t n = 1;; ++n) {
    PageRef page;
    int rc = getPage(file, n, page);
    if (rc == 1) break;
    if (rc < 0) {
      observer.tell(PAGE_EVENT_READ_FAILED, n);
      ++faults;
      break;
    }
    // The slot area is looked at before the page-read event is told: the
    // look is a chain of dependent loads, and the observer's own work runs
    // alongside it instead of after it.
    const uint8_t flags = page[PAGE_FLAGS_OFFSET];
    const bool slots_sound = (flags & PAGE_VACANT) || !(flags & PAGE_RECORDS) || slotsSound(page);
    if (observer.tell(PAGE_EVENT_READ, n) != 0) break;
    if (flags & PAGE_VACANT) continue;

    if (slots_sound && (n == 1 || !readsPartner(n, page))) {
      // Nothing more is read or told for this page: most pages end here.
      if (n == UINT32_MAX) break;
      continue;
    }
    pinPage(*file.engine, page);  // kept in the cache while its partner is read
    bool stop = false;
    bool check_slots = true;
    if (n != 1) {
      switch (checkPairing(file, n, page, observer)) {
        case Pairing::SOUND:
          break;
        case Pairing::FAULT_GO_ON:
          ++faults;
          break;
        case Pairing::FAULT_STOP:
          ++faults;
          stop = true;
          check_slots = false;
          break;
        case Pairing::READ_FAILED:
          // The cache has been emptied: the page is no longer pinned.
          return -1;
      }
    }
    if (check_slots && !slots_sound) {
      const uint32_t slot_faults = checkSlots(n, page, observer);
      faults += slot_faults;
      if (slot_faults > 0 && !observer_fn) stop = true;
    }
    unpinPage(*file.engine, page);
    if (stop) break;
    if (n == UINT32_MAX) break;
  }
  return faults > 0 ? -1 : 0;
}

}  // namespace kv
