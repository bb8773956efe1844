// The data file naming scheme.
//
// A data file name is a base of 8 characters (7 for the bank file) and an
// extension. Product-wide files begin with "kv", the files of one company
// with "kc" and the company number in three digits. The name table below
// decides the kind of a file from its name alone; the kind is the entry's
// index in the table.
#include "core/naming.h"

#include <array>
#include <cstdio>

#include "platform/platform.h"

namespace kv {
namespace {

// Flag bits of a name table entry.
constexpr uint32_t NUMBER_DIGITS_MASK = 0x07;  // digits of a number at the end of the base
constexpr uint32_t HAS_COMPANY = 0x08;         // characters 3 to 5 hold the company number
// Bits 4 and 5 hold a directory group that path building does not use.

constexpr size_t BASE_LENGTH = 8;
// Room that buildFilePath leaves at least for the name.
constexpr size_t NAME_ROOM = 13;

// An entry holds its pattern's characters rather than a pointer to them,
// so that the table is a constant of read-only data.
struct NameEntry {
  uint32_t flags;
  char pattern_text[BASE_LENGTH + 1];  // "?" one decimal digit; "*" any run (entry 0 only)
  uint32_t min_number;                 // valid numbers (numbered kinds other than 4)
  uint32_t max_number;

  constexpr std::string_view pattern() const { return pattern_text; }
};

constexpr std::array<NameEntry, 13> NAME_TABLE{{
    {0x00, "k??????*", 0, 0},        // 0 any product file (search pattern only)
    {0x20, "kvconfig", 0, 0},        // 1 configuration file
    {0x30, "kvsystem", 0, 0},        // 2 system file
    {0x08, "kc???cpy", 0, 0},        // 3 company file
    {0x0A, "kc???y??", 92, 123},     // 4 payroll year file (tax year)
    {0x33, "kvrep???", 1, 999},      // 5
    {0x12, "kvtext??", 1, 2},        // 6
    {0x30, "kvbanks", 0, 0},         // 7 bank file
    {0x34, "kvd0????", 1, 9999},     // 8
    {0x34, "kvx0????", 0, 0xFFFFFFFFu},  // 9 any number
    {0x32, "kvprin??", 1, 99},       // 10
    {0x32, "kvcol0??", 0, 99},       // 11
    {0x08, "kc??????", 0, 0},        // 12 any file of one company (search pattern only)
}};

// The extensions by index, as characters in read-only data.
constexpr char EXTENSION_TEXT[][5] = {".???", ".dat", ".bak", ".tmp", ""};
constexpr size_t EXTENSION_COUNT = std::size(EXTENSION_TEXT);
constexpr std::string_view extensionOf(uint32_t index) { return EXTENSION_TEXT[index]; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The base of `name` matches the pattern exactly: same letters ignoring
// case, a digit for every "?", and the base ends where the pattern ends.
bool baseMatches(std::string_view name, std::string_view pattern) {
  if (name.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '?') {
      if (!isDigit(name[i])) return false;
    } else if (lower(name[i]) != lower(pattern[i])) {
      return false;
    }
  }
  return name.size() == pattern.size() || name[pattern.size()] == '.';
}

uint32_t decimal(std::string_view digits) {
  uint32_t value = 0;
  for (char c : digits) value = value * 10 + uint32_t(c - '0');
  return value;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool classifyFileName(std::string_view name, FileClass* out) {
  for (uint32_t kind = 1; kind <= 11; ++kind) {
    const NameEntry& entry = NAME_TABLE[kind];
    if (!baseMatches(name, entry.pattern())) continue;

    // The first entry that matches decides.
    std::string_view rest = name.substr(entry.pattern().size());
    uint32_t extension;
    if (rest.size() <= 1) {
      extension = EXT_NONE;
    } else if (equalIgnoringCase(rest, extensionOf(EXT_DAT))) {
      extension = EXT_DAT;
    } else if (equalIgnoringCase(rest, extensionOf(EXT_BAK))) {
      extension = EXT_BAK;
    } else if (equalIgnoringCase(rest, extensionOf(EXT_TMP))) {
      extension = EXT_TMP;
    } else {
      return false;
    }

    uint32_t company = 0;
    if (entry.flags & HAS_COMPANY) {
      company = decimal(name.substr(2, 3));
      if (company < 1 || company > 999) return false;
    }

    uint32_t number = 0;
    const uint32_t digits = entry.flags & NUMBER_DIGITS_MASK;
    if (digits != 0) {
      number = decimal(name.substr(BASE_LENGTH - digits, digits));
      if (kind == KIND_PAYROLL_YEAR && number < 92) number += 100;
      if (number < entry.min_number || number > entry.max_number) return false;
    }

    if (out != nullptr) {
      out->kind = kind;
      out->extension = extension;
      out->company = company;
      out->number = number;
    }
    return true;
  }
  return false;
}

std::string buildFileName(uint32_t kind, uint32_t company, uint32_t number, uint32_t extension) {
  const uint32_t index = (kind == KIND_ANY && company != 0) ? uint32_t(KIND_COMPANY_ANY) : kind;
  if (index >= NAME_TABLE.size() || extension >= EXTENSION_COUNT) return {};
  const NameEntry& entry = NAME_TABLE[index];

  std::string name(entry.pattern());
  char digits[16];
  if ((entry.flags & HAS_COMPANY) && company != 0) {
    std::snprintf(digits, sizeof digits, "%03u", company);
    name = name.substr(0, 2) + digits + std::string(entry.pattern().substr(5));
  }
  const uint32_t count = entry.flags & NUMBER_DIGITS_MASK;
  if (count != 0 && number != 0) {
    if (kind == KIND_PAYROLL_YEAR && number >= 100) number -= 100;
    std::snprintf(digits, sizeof digits, "%0*u", int(count), number);
    name.resize(BASE_LENGTH - count);
    name += digits;
  }
  name += extensionOf(extension);
  return name;
}

std::string buildFilePath(uint32_t kind, uint32_t company, uint32_t number, uint32_t extension,
                          std::string_view directory, size_t size) {
  if (size == 0) return {};
  while (!directory.empty() && isBlank(directory.front())) directory.remove_prefix(1);
  while (!directory.empty() && isBlank(directory.back())) directory.remove_suffix(1);

  std::string path(directory.substr(0, size - 1));
  if (needsSeparator(path)) path += pathSeparator();
  if (path.size() >= size || size - path.size() < NAME_ROOM) return {};

  const std::string name = buildFileName(kind, company, number, extension);
  if (name.empty() || path.size() + name.size() > size - 1) return {};
  return path + name;
}

}  // namespace kv
