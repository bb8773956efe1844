// kvdamage: how much of the damage that keeps page checksums right kvcheck
// finds. Each run changes one byte of one data file of a clean directory
// (a bureau made by kvwrite), makes that page's checksum right again, and
// checks the damaged file alone with each option set given; a run whose
// kvcheck ends with a status other than 0 has reported the change. The
// runs that an option set misses are listed by where the byte fell.
//
//   kvdamage KVCHECK DIR --runs N --seed S [--options "-x" ...]
//
// The same changes (the same seed) are made for every option set, so that
// their figures compare run by run. The directory is only read; each run
// works on a copy of one file in a directory of its own.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/writer/damage.h"
#include "tools/writer/writer.h"

namespace fs = std::filesystem;

namespace {

// Where a changed byte fell.
// An index page's bytes up to the node's used length are its node; those
// after it are not read (like a free slot, no damage to anything). Of a
// leaf's keys, the fields that no check reads (the description does not
// say what they must hold) are told apart from the rest.
enum Place {
  PAGE_HEADER,
  INDEX_PAGE,
  INDEX_KEY_UNREAD,
  INDEX_UNUSED,
  SLOT_HEADER,
  RECORD_DATA,
  FREE_SLOT,
  PLACES
};
constexpr const char* PLACE_NAMES[PLACES] = {"page header",  "index page",  "index key field not read",
                                             "index page unused", "slot header", "record data",
                                             "free slot"};

// The payroll year file's indexes: key length, and the key fields a check
// reads (the order fields, the employee code and number, the record id).
struct IndexKind {
  uint32_t key_length;
  bool (*read)(size_t offset);
};
const IndexKind INDEX_KINDS[] = {
    {42, [](size_t at) { return at < 10 || (at >= 13 && at < 17); }},  // employee code
    {23, [](size_t at) { return at < 6 || (at >= 19 && at < 23); }},   // employee ID
    {6, [](size_t at) { return at < 1; }},                             // pay details
};

struct DataFile {
  std::string name;
  std::vector<uint8_t> bytes;
  uint32_t page_size = 0;
  std::map<uint32_t, const IndexKind*> leaves;  // leaf page: its index
};

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The leaves of each index a file's special record directory names, along
// each leaf chain from the index header's first leaf.
void findLeaves(DataFile& file) {
  const uint32_t P = file.page_size;
  const size_t pages = file.bytes.size() / P;
  try {
    const size_t directory = kvw::recordDataOffset(file.bytes, P, kvw::recordId(1, 1));
    const uint32_t entries = uint32_t(file.bytes[directory] | file.bytes[directory + 1] << 8);
    for (uint32_t e = 0; e < entries; ++e) {
      const uint32_t special = get32(file.bytes, directory + 2 + 8 * e);
      const uint32_t number = special - 0xFF010000u;
      if (number < 1 || number > 3) continue;
      const size_t header = kvw::recordDataOffset(file.bytes, P, get32(file.bytes, directory + 6 + 8 * e));
      uint32_t leaf = get32(file.bytes, header + 8);
      for (size_t steps = 0; leaf != 0 && leaf <= pages && steps < pages; ++steps) {
        file.leaves[leaf] = &INDEX_KINDS[number - 1];
        leaf = get32(file.bytes, size_t(leaf - 1) * P + 8);
      }
    }
  } catch (const std::invalid_argument&) {
    // No directory or index header: no leaves known.
  }
}

uint32_t pageSizeOf(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 14) throw std::runtime_error("not a data file");
  return uint32_t(bytes[12] | bytes[13] << 8);
}

// The place of file offset `at`; false for the checksum bytes, which the
// restamp writes over.
bool placeOf(const DataFile& file, size_t at, Place& place) {
  const uint32_t P = file.page_size;
  const uint32_t page = uint32_t(at / P) + 1;
  const size_t within = at % P;
  if (within >= P - 2) return false;
  const size_t page_start = size_t(page - 1) * P;
  const uint8_t flags = file.bytes[page_start];
  if (page != 1 && !(flags & kvw::FLAG_RECORDS)) {
    // An index node: marker, used length, links, keys.
    const size_t used = size_t(file.bytes[page_start + 2] | file.bytes[page_start + 3] << 8);
    place = within < used ? INDEX_PAGE : INDEX_UNUSED;
    const auto leaf = file.leaves.find(page);
    constexpr size_t LEAF_HEADER = 12;
    if (place == INDEX_PAGE && leaf != file.leaves.end() && within >= LEAF_HEADER &&
        !leaf->second->read((within - LEAF_HEADER) % leaf->second->key_length))
      place = INDEX_KEY_UNREAD;
    return true;
  }
  if (within < kvw::slotAreaStart(P)) {
    place = PAGE_HEADER;
    return true;
  }
  const std::vector<size_t> slots = kvw::slotOffsets(file.bytes, P, page);
  for (size_t k = 0; k < slots.size(); ++k) {
    const size_t slot = slots[k];
    const size_t end = slot + size_t(file.bytes[slot]) * 16;
    if (at < slot || at >= end) continue;
    if (file.bytes[slot + 1] == 0) {
      place = FREE_SLOT;
    } else {
      const bool long_form = (file.bytes[slot + 3] & 0x80) != 0;
      place = at < slot + (long_form ? 14 : 4) ? SLOT_HEADER : RECORD_DATA;
    }
    return true;
  }
  place = SLOT_HEADER;  // past the slots the walk found: a slot area that is not well formed
  return true;
}

int runKvcheck(const std::string& kvcheck, const std::string& options, const std::string& dir) {
  const std::string command = "cd '" + dir + "' && KVCHECK_WORKERS=1 '" + kvcheck + "' " + options +
                              " . > /dev/null 2>&1";
  const int status = std::system(command.c_str());
  if (status == -1 || !WIFEXITED(status)) throw std::runtime_error("kvcheck did not run: " + command);
  return WEXITSTATUS(status);
}

struct Tally {
  unsigned reported = 0;
  unsigned missed[PLACES] = {};
};

int run(int argc, char** argv) {
  if (argc < 3) throw std::invalid_argument("usage: kvdamage KVCHECK DIR --runs N --seed S [--options OPTS]...");
  const std::string kvcheck = fs::absolute(argv[1]).string();
  const std::string dir = argv[2];
  unsigned runs = 1000, seed = 1;
  std::vector<std::string> option_sets;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--runs") runs = unsigned(std::stoul(argv[i + 1]));
    else if (name == "--seed") seed = unsigned(std::stoul(argv[i + 1]));
    else if (name == "--options") option_sets.push_back(argv[i + 1]);
    else throw std::invalid_argument("unknown option " + name);
  }
  if (option_sets.empty()) option_sets = {"-x", "-xk"};

  std::vector<DataFile> files;
  size_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    DataFile file;
    file.name = entry.path().filename().string();
    std::FILE* in = std::fopen(entry.path().c_str(), "rb");
    if (!in) throw std::runtime_error("cannot read " + entry.path().string());
    file.bytes.resize(size_t(entry.file_size()));
    const size_t got = std::fread(file.bytes.data(), 1, file.bytes.size(), in);
    std::fclose(in);
    if (got != file.bytes.size()) throw std::runtime_error("short read of " + file.name);
    file.page_size = pageSizeOf(file.bytes);
    findLeaves(file);
    total += file.bytes.size();
    files.push_back(std::move(file));
  }
  if (files.empty() || total == 0) throw std::runtime_error("no data files in " + dir);
  std::sort(files.begin(), files.end(), [](const DataFile& a, const DataFile& b) { return a.name < b.name; });

  const fs::path scratch = fs::temp_directory_path() / ("kvdamage." + std::to_string(::getpid()));
  fs::create_directories(scratch);
  std::mt19937_64 rng(seed);
  std::vector<Tally> tallies(option_sets.size());
  unsigned placed[PLACES] = {};
  for (unsigned r = 0; r < runs; ++r) {
    // A byte of the directory, every byte alike (the checksum bytes aside).
    size_t at = 0, f = 0;
    Place place{};
    do {
      size_t pick = size_t(rng() % total);
      for (f = 0; pick >= files[f].bytes.size(); ++f) pick -= files[f].bytes.size();
      at = pick;
    } while (!placeOf(files[f], at, place));
    const uint8_t change = uint8_t(1 + rng() % 255);
    ++placed[place];

    std::vector<uint8_t> damaged = files[f].bytes;
    damaged[at] ^= change;
    kvw::restampPage(damaged, files[f].page_size, uint32_t(at / files[f].page_size) + 1);
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    kvw::writeFile((scratch / files[f].name).string(), damaged);
    for (size_t o = 0; o < option_sets.size(); ++o) {
      if (runKvcheck(kvcheck, option_sets[o], scratch.string()) != 0) ++tallies[o].reported;
      else ++tallies[o].missed[place];
    }
  }
  fs::remove_all(scratch);

  std::printf("%u runs, seed %u, %zu files, %zu bytes; changes by place:", runs, seed, files.size(), total);
  for (int p = 0; p < PLACES; ++p) std::printf(" %s %u%s", PLACE_NAMES[p], placed[p], p + 1 < PLACES ? "," : "\n");
  for (size_t o = 0; o < option_sets.size(); ++o) {
    std::printf("kvcheck %s: %u of %u reported; missed:", option_sets[o].c_str(), tallies[o].reported, runs);
    for (int p = 0; p < PLACES; ++p)
      std::printf(" %s %u%s", PLACE_NAMES[p], tallies[o].missed[p], p + 1 < PLACES ? "," : "\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kvdamage: %s\n", e.what());
    return 2;
  }
}
