// The page check: every event, what each answer stops, and bounded work.
#include <functional>
#include <random>
#include <set>
#include <utility>

#include "engine/format.h"
#include "tests/engine/engine_fixture.h"

namespace kvtest {
namespace {

using Event = std::pair<unsigned, uint32_t>;  // code, page number
using Events = std::vector<Event>;

// Records what a page check reports and decides how to reply. Entry i of events and entry i of
// slots come from the same call, so one index serves both. With stop_on left empty, each event is
// answered 0.
struct Watcher {
  Events events;
  std::set<unsigned> stop_on;  // codes answered non-zero
  std::vector<const uint8_t*> slots;
  // Static so that it can be passed as a plain callback; the context given to checkPages must
  // therefore be the Watcher itself, or the cast is invalid.
  static int observe(unsigned code, const kv::PageEventRecord& record, void* context) {
    auto* self = static_cast<Watcher*>(context);
    self->events.emplace_back(code, record.page_number);
    self->slots.push_back(record.slot);
    return self->stop_on.count(code) ? 1 : 0;
  }
};

// Page-read events for pages from..to.
Events reads(uint32_t from, uint32_t to) {
  // Code 1 is the page-read event, so reads(3, 5) gives {1,3}, {1,4}, {1,5}. A range with from
  // above to gives an empty list.
  Events e;
  for (uint32_t n = from; n <= to; ++n) e.emplace_back(1, n);
  return e;
}
// Joins lists so that an expectation reads in the order the events arrive. The left side is taken
// by value, so appending never alters the caller's list.
Events operator+(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Five pages: page 1 and four record pages, each with three records.
std::vector<uint8_t> fivePages() {
  // The builder supplies page 1, so the record pages are 2 to 5. Each 28-byte record fills a
  // 32-byte slot, and a free slot follows the third one; the slot offsets tested further down
  // depend on this layout.
  kvw::DataFileBuilder builder(512);
  std::vector<uint8_t> data(28, 7);
  for (int p = 0; p < 4; ++p) {
    builder.newRecordPage();
    for (int r = 0; r < 3; ++r) builder.addRecord(0x0101, data);
  }
  return builder.finish();
}

class PageCheckTest : public EngineTest {
 protected:
  // Writes the bytes under a new name on each call, so one test can check several files. A file
  // that does not open gives -99, which cannot be mistaken for the check's own 0 or -1.
  int check(const std::vector<uint8_t>& bytes, Watcher& watcher) {
    std::string name = "f";
    name += std::to_string(++files_);
    name += ".dat";
    auto file = openBytes(bytes, name);
    if (!file) return -99;
    return kv::checkPages(*file, &Watcher::observe, &watcher);
  }
  int files_ = 0;
};

TEST_F(PageCheckTest, EventsForEachFault) {
  using Damage = std::function<void(std::vector<uint8_t>&)>;
  struct Case {
    const char* name;
    Damage damage;
    // Holds the page-read events as well as the faults, so a case also proves where the walk went
    // on or ended.
    Events expected;
    // Event 9 alone leaves the answer at 0; the other fault events in the table make it -1.
    int answer;
  };
  // A pairing event comes right after the read event of the page in turn but may name its partner:
  // when page 2 leads to overflow page 4, which does not link back, {3, 4} stands between the
  // reads of pages 2 and 3. Event 0 ends the walk, so no reads follow it.
  const Case cases[] = {
      {"intact file", [](auto&) {}, reads(1, 5), 0},
      {"checksum wrong on page 3", [](auto& f) { kvw::breakChecksum(f, 512, 3); },
       reads(1, 2) + Events{{0, 3}}, -1},
      {"primary links past the end", [](auto& f) { kvw::linkPastEnd(f, 512, 2); },
       reads(1, 2) + Events{{2, 2}} + reads(3, 5), -1},
      {"overflow does not link back",
       [](auto& f) { kvw::overflowNotLinkingBack(f, 512, 2, 4, 3); },
       reads(1, 2) + Events{{3, 4}} + reads(3, 5), -1},
      {"primary links to a page that is not an overflow page",
       [](auto& f) { kvw::primaryLinksToNonOverflow(f, 512, 2, 4); },
       reads(1, 2) + Events{{4, 4}} + reads(3, 5), -1},
      {"overflow links to a page that is not a primary page",
       [](auto& f) { kvw::overflowLinksToNonPrimary(f, 512, 4, 3); },
       reads(1, 4) + Events{{5, 3}} + reads(5, 5), -1},
      {"overflow links past the end",
       [](auto& f) {
         kvw::setPageFlags(f, 512, 4, kv::PAGE_OVERFLOW | kv::PAGE_RECORDS);
         // Page 40 is beyond the five pages. From an overflow page this is event 3 naming the page
         // itself, whereas a primary page linking past the end gives event 2.
         kvw::setPageLink(f, 512, 4, 40);
       },
       reads(1, 4) + Events{{3, 4}} + reads(5, 5), -1},
      {"link 0 names no page", [](auto& f) { kvw::setPageLink(f, 512, 3, 0); },
       reads(1, 3) + Events{{0, 0}}, -1},
      {"sound pairing with an older overflow page",
       [](auto& f) {
         // Pages 2 and 4 link to each other, while page 5 also names page 2 as its primary. No
         // event is expected, so a primary need not link back to every overflow page that points
         // at it.
         kvw::pairPages(f, 512, 2, 4);
         kvw::setPageFlags(f, 512, 5, kv::PAGE_OVERFLOW | kv::PAGE_RECORDS);
         kvw::setPageLink(f, 512, 5, 2);
       },
       reads(1, 5), 0},
      {"page 1's link is never checked", [](auto& f) { kvw::setPageLink(f, 512, 1, 77); }, reads(1, 5), 0},
      {"repeated slot id", [](auto& f) { kvw::duplicateSlotId(f, 512, 3, 2); },
       reads(1, 3) + Events{{7, 3}} + reads(4, 5), -1},
      {"slot id above 127", [](auto& f) { kvw::setSlotId(f, 512, 3, 1, 200); },
       reads(1, 3) + Events{{6, 3}} + reads(4, 5), -1},
      {"slot of length 0", [](auto& f) { kvw::setSlotLength(f, 512, 3, 1, 0); },
       reads(1, 3) + Events{{8, 3}} + reads(4, 5), -1},
      {"slot running past the area", [](auto& f) { kvw::overrunSlot(f, 512, 3, 1); },
       reads(1, 3) + Events{{8, 3}} + reads(4, 5), -1},
      {"free units differ", [](auto& f) { kvw::setFreeUnits(f, 512, 4, 6); },
       reads(1, 4) + Events{{9, 4}} + reads(5, 5), 0},
      {"vacant page is passed over",
       [](auto& f) {
         // The link to page 99 and the altered free units would matter on a page in use; the
         // vacant flag keeps both from being checked, though the page is still read.
         kvw::setPageFlags(f, 512, 3, kv::PAGE_VACANT | kv::PAGE_PRIMARY | kv::PAGE_RECORDS);
         kvw::setPageLink(f, 512, 3, 99);
         kvw::setFreeUnits(f, 512, 3, 1);
       },
       reads(1, 5), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = fivePages();
    c.damage(bytes);
    Watcher watcher;
    EXPECT_EQ(check(bytes, watcher), c.answer);
    EXPECT_EQ(watcher.events, c.expected);
  }
}

// Slot areas of every shape, mostly sound, set against the rules written out
// plainly: sound ones give no event, faulty ones exactly the events the rules
// give, in order. Ids are drawn around the edges of the id set (0, 63, 64,
// 127, 128) so that a repeat in either half, and ids that differ by 64,
// are met often.
TEST_F(PageCheckTest, SlotAreasOfEveryShapeGiveTheEventsOfTheRules) {
  constexpr uint32_t kPageSize = 512, kPages = 300;
  const uint32_t start = kv::slotAreaStart(kPageSize), end = kv::slotAreaEnd(kPageSize);
  kvw::DataFileBuilder builder(kPageSize);
  for (uint32_t p = 0; p < kPages; ++p) builder.newRecordPage();
  auto bytes = builder.finish();
  // The fixed seed makes every run build the same pages. Adding, removing or reordering a draw
  // changes all the shapes that follow.
  std::mt19937 rng(17);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  const uint8_t ids[] = {0, 0, 1, 2, 5, 63, 64, 65, 66, 127, 128, 191, 255};
  Events expected = reads(1, 1);
  uint32_t faulty_pages = 0;
  for (uint32_t page = 2; page <= kPages + 1; ++page) {
    std::vector<uint8_t> area(end - start);
    // Random bytes fill the slots' contents, so a check that looked beyond a slot's length and id
    // bytes would stumble over them.
    for (auto& b : area) b = uint8_t(rng());
    // Slots laid end to end; now and then one of length 0 or one running
    // past the area's end.
    uint32_t free_units = 0;
    // Ids only rise from this start, so a page that is not damaged never repeats one.
    uint32_t next_id = pick(2) == 0 ? 0 : 60 + pick(40);  // below, across 64, up to 127
    const bool damaged = pick(2) == 0;
    for (uint32_t pos = 0; pos < area.size();) {
      const uint32_t left = uint32_t(area.size() - pos) / kv::SLOT_UNIT;
      uint32_t units = 1 + pick(std::min<uint32_t>(left, 8));
      if (damaged && pick(40) == 0) units = 0;
      if (damaged && pick(40) == 0) units = left + 1 + pick(3);
      // New ids, as a sound page has, or free slots; on a damaged page
      // also ids from the edges.
      uint8_t id = pick(4) == 0 ? 0 : uint8_t(++next_id);
      if (damaged && pick(3) == 0) id = ids[pick(sizeof ids)];
      area[pos] = uint8_t(units);
      area[pos + 1] = id;
      if (id == 0) free_units += units;
      // A slot of length 0 still moves on by one unit here, otherwise building the area would
      // never end.
      pos += std::max<uint32_t>(units, 1) * kv::SLOT_UNIT;
    }
    // One damaged page in four, on average, states one free unit too many, which can lead to event
    // 9.
    const uint8_t free_byte = uint8_t(damaged && pick(4) == 0 ? free_units + 1 : free_units);
    // No event 0 is expected for these pages, so the patched file must still carry good checksums.
    kvw::patchBytes(bytes, kPageSize, kvw::pageOffset(kPageSize, page) + start, area);
    kvw::setFreeUnits(bytes, kPageSize, page, free_byte);

    // The rules, walked plainly over the area.
    expected.emplace_back(1, page);
    // Taken after the read event is added, so that only fault events count towards faulty_pages.
    const size_t before = expected.size();
    std::set<uint32_t> seen;
    uint32_t total = 0;
    bool left_early = false;
    for (uint32_t pos = 0; pos < area.size();) {
      const uint32_t units = area[pos], id = area[pos + 1];
      // The id is judged before the length. A slot with id 200 and length 0 gives event 6 alone,
      // with neither 8 nor 9, and a bad id whose slot overruns the area ends the loop without
      // event 8, leaving the free units to be compared.
      if (id > 127 || (id != 0 && seen.count(id))) {
        expected.emplace_back(id > 127 ? 6 : 7, page);
        if (units == 0) {
          left_early = true;
          break;
        }
        pos += units * kv::SLOT_UNIT;
        continue;
      }
      if (id == 0) total += units;
      else seen.insert(id);
      // A slot that ends exactly at the area's end is sound; one unit more gives event 8. Nothing
      // after such a slot can be located, so the walk stops and the total is not compared.
      if (units == 0 || units * kv::SLOT_UNIT > area.size() - pos) {
        expected.emplace_back(8, page);
        left_early = true;
        break;
      }
      pos += units * kv::SLOT_UNIT;
    }
    if (!left_early && total != free_byte) expected.emplace_back(9, page);
    faulty_pages += expected.size() > before ? 1 : 0;
  }
  Watcher watcher;
  const int answer = check(bytes, watcher);
  // With 300 pages the count must lie between 60 and 240, both excluded. Without these bounds, a
  // change to the generator could leave the comparison with almost nothing to compare.
  EXPECT_GT(faulty_pages, kPages / 5) << "the shapes should include many faulty pages";
  EXPECT_LT(faulty_pages, kPages * 4 / 5) << "and many sound ones";
  EXPECT_EQ(watcher.events, expected);
  EXPECT_EQ(answer, -1);
}

TEST_F(PageCheckTest, EventsCarryTheSlotConcerned) {
  auto bytes = fivePages();
  kvw::duplicateSlotId(bytes, 512, 2, 2);
  kvw::setFreeUnits(bytes, 512, 4, 1);
  Watcher watcher;
  // Opened here and not through check(), because the file must stay open for the pages to be
  // fetched again. Comparing addresses works only while each page remains in the buffer it was
  // checked in; five pages fit in the cache together.
  auto file = openBytes(bytes);
  EXPECT_EQ(kv::checkPages(*file, &Watcher::observe, &watcher), -1);
  ASSERT_EQ(watcher.events, (reads(1, 2) + Events{{7, 2}} + reads(3, 4) + Events{{9, 4}} + reads(5, 5)));
  kv::PageRef page;
  ASSERT_EQ(kv::getPage(*file, 2, page), 0);
  // Two reads come before it, so event 7 has index 2. Its slot lies at 14 + 2 * 32 = 78, after the
  // 14 bytes ahead of the slots and two slots of 32 bytes.
  EXPECT_EQ(watcher.slots[2], page.data() + 14 + 2 * 32) << "event 7 names the third slot";
  ASSERT_EQ(kv::getPage(*file, 4, page), 0);
  EXPECT_EQ(watcher.slots[5], page.data() + 14 + 3 * 32) << "event 9 names the last slot, the free one";
}

TEST_F(PageCheckTest, AnswersStopWhatTheyShould) {
  {
    SCOPED_TRACE("a non-zero answer to a pairing event ends the check");
    auto bytes = fivePages();
    kvw::linkPastEnd(bytes, 512, 2);
    // This bad id would give event 6 if page 2's slots were reached. Its absence shows that
    // pairing is checked first and that the answer ended everything.
    kvw::setSlotId(bytes, 512, 2, 0, 200);
    Watcher watcher;
    watcher.stop_on = {2};
    EXPECT_EQ(check(bytes, watcher), -1);
    EXPECT_EQ(watcher.events, (reads(1, 2) + Events{{2, 2}}));
  }
  {
    SCOPED_TRACE("a non-zero answer to a slot event ends that page's slot check only");
    auto bytes = fivePages();
    kvw::setSlotId(bytes, 512, 3, 0, 200);
    kvw::setSlotId(bytes, 512, 3, 1, 201);
    // The second bad id and the wrong free units are there to be missed: neither may be told once
    // the first event 6 is answered non-zero.
    kvw::setFreeUnits(bytes, 512, 3, 9);
    Watcher watcher;
    watcher.stop_on = {6};
    EXPECT_EQ(check(bytes, watcher), -1);
    EXPECT_EQ(watcher.events, (reads(1, 3) + Events{{6, 3}} + reads(4, 5)));
  }
  {
    SCOPED_TRACE("answered zero, every bad id is told and the free units still checked");
    auto bytes = fivePages();
    kvw::setSlotId(bytes, 512, 3, 0, 200);
    kvw::setSlotId(bytes, 512, 3, 1, 201);
    kvw::setFreeUnits(bytes, 512, 3, 9);
    Watcher watcher;
    EXPECT_EQ(check(bytes, watcher), -1);
    EXPECT_EQ(watcher.events, (reads(1, 3) + Events{{6, 3}, {6, 3}, {9, 3}} + reads(4, 5)));
  }
  {
    SCOPED_TRACE("a non-zero answer to a page read ends the check");
    Watcher watcher;
    watcher.stop_on = {1};
    // Stopping at a read is no fault, so the answer stays 0.
    EXPECT_EQ(check(fivePages(), watcher), 0);
    EXPECT_EQ(watcher.events, reads(1, 1));
  }
  {
    SCOPED_TRACE("after a bad slot the free units are not checked");
    auto bytes = fivePages();
    kvw::setSlotLength(bytes, 512, 3, 0, 0);
    Watcher watcher;
    EXPECT_EQ(check(bytes, watcher), -1);
    EXPECT_EQ(watcher.events, (reads(1, 3) + Events{{8, 3}} + reads(4, 5)));
  }
}

TEST_F(PageCheckTest, WithoutAnObserverTheFirstFaultEndsTheCheck) {
  auto bytes = fivePages();
  kvw::setFreeUnits(bytes, 512, 2, 3);  // not a fault
  auto file = openBytes(bytes);
  EXPECT_EQ(kv::checkPages(*file, nullptr, nullptr), 0);
  auto broken = fivePages();
  kvw::duplicateSlotId(broken, 512, 2, 1);
  // Reading page 4 would raise engine error 7, so an empty error list proves that the repeated id
  // on page 2 already ended the check.
  kvw::breakChecksum(broken, 512, 4);
  auto second = openBytes(broken, "b.dat");
  EXPECT_EQ(kv::checkPages(*second, nullptr, nullptr), -1);
  EXPECT_TRUE(errors().empty()) << "the check stopped before page 4";
}

TEST_F(PageCheckTest, IndexNodesAndIncompletePages) {
  kvw::DataFileBuilder builder(512);
  builder.newRecordPage();
  builder.addRawPage(std::vector<uint8_t>{0x30, 0x7F, 8, 0, 2, 0, 0, 0});
  builder.addRawPage(std::vector<uint8_t>{0x20, 0x7F, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  auto bytes = builder.finish();
  {
    Watcher watcher;
    EXPECT_EQ(check(bytes, watcher), 0);
    EXPECT_EQ(watcher.events, reads(1, 4));
  }
  // The 100 bytes become an incomplete page 5. Reading it raises engine error 5, which the check
  // tells as event 0 before ending with -1.
  kvw::appendPartialPage(bytes, 100);
  Watcher watcher;
  EXPECT_EQ(check(bytes, watcher), -1);
  EXPECT_EQ(watcher.events, (reads(1, 4) + Events{{0, 5}}));
  EXPECT_EQ(errorCodes(), std::vector<int>{5});
}

TEST_F(PageCheckTest, ThePageInTurnStaysCachedWhileItsPartnerIsRead) {
  // With only five buffers and pairs all over the file, every page and its
  // partner are still read; pins are all given back.
  kvw::DataFileBuilder builder(512);
  for (int p = 0; p < 30; ++p) builder.newRecordPage();
  auto bytes = builder.finish();
  // Pairs run from 2 with 17 up to 16 with 31, the last page. Partners 15 pages apart cannot both
  // be held by a plain walk through five buffers, so each has to be fetched while the page in turn
  // is kept.
  for (uint32_t p = 2; p <= 16; p += 2) kvw::pairPages(bytes, 512, p, p + 15);
  ASSERT_EQ(kv::setupPageCache(engine(), 5), 0);
  Watcher watcher;
  int answer = check(bytes, watcher);
  // One read event for each of the 31 pages and nothing more: fetching a partner gives no read
  // event of its own.
  EXPECT_EQ(watcher.events.size(), 31u);
  EXPECT_EQ(answer, 0);
  EXPECT_EQ(kv::setupPageCache(engine(), 10), 0) << "a page was left pinned";
}

}  // namespace
}  // namespace kvtest
