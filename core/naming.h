// The data file naming scheme: the kind, company and tax year of a data
// file are all in its name. Classifies names and builds names and paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

enum FileKind : uint32_t {
  KIND_ANY = 0,
  KIND_CONFIG = 1,
  KIND_SYSTEM = 2,
  KIND_COMPANY = 3,
  KIND_PAYROLL_YEAR = 4,
  KIND_REPORT = 5,
  KIND_TEXT = 6,
  KIND_BANK = 7,
  KIND_COMPANY_ANY = 12,
};

enum ExtensionIndex : uint32_t {
  EXT_ANY = 0,   // ".???" (search pattern)
  EXT_DAT = 1,
  EXT_BAK = 2,
  EXT_TMP = 3,
  EXT_NONE = 4,
};

struct FileClass {
  uint32_t kind = 0;
  uint32_t extension = 0;
  uint32_t company = 0;
  uint32_t number = 0;
};

// True when `name` (no directory) is a data file name; `out` is written
// only then.
bool classifyFileName(std::string_view name, FileClass* out);
// The name for kind, company (0 none), number (0 none) and extension.
std::string buildFileName(uint32_t kind, uint32_t company, uint32_t number, uint32_t extension);
// Directory, a separator and the name; empty when it would not fit in
// `size` - 1 characters.
std::string buildFilePath(uint32_t kind, uint32_t company, uint32_t number, uint32_t extension,
                          std::string_view directory, size_t size = 251);

}  // namespace kv
