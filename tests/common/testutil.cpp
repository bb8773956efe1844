/*
 * Prepares and reads back what tests compare: whole files as text or bytes, program output as
 * lines, and terminal output as it would look on screen. File reads share one binary slurp and
 * text writes go through the byte writer, so line endings are never translated on the way. Running
 * programs and changing the environment are handed to the system-specific functions.
 */
#include "tests/common/testutil.h"

// The helpers that are the same on every system; the system's own (temporary
// directories, running programs, file facts) are in posix/ and win32/.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kvtest {

TempDir::~TempDir() {
  // With an error code remove_all does not throw for file system errors, which would end the
  // program from a destructor.
  std::error_code ec;
  // Make everything writable again so that removal cannot fail on modes.
  std::filesystem::remove_all(path_, ec);
}

static std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool makeDirectory(const std::string& path) {
  std::error_code ec;
  // An existing directory is no error to create_directory but returns false, so this does too.
  return std::filesystem::create_directory(path, ec) && !ec;
}

RunResult runKvcheck(const std::vector<std::string>& args, const std::string& cwd) {
  return runProgram(KVCHECK_BINARY, args, cwd);
}

RunResult runKvwrite(const std::vector<std::string>& args, const std::string& cwd) {
  return runProgram(KVWRITE_BINARY, args, cwd);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  // A final line feed starts no further line: "a\n" gives one line, and empty text gives none.
  while (std::getline(in, line)) {
    // A line may end in CR LF (text written on Windows): the CR is no part of it.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string withLineFeeds(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before a LF is dropped; a lone one, as progress output uses, stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

std::string readFileText(const std::string& path) { return slurp(path); }

std::vector<uint8_t> readFileBytes(const std::string& path) {
  std::string s = slurp(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

void writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void writeFileText(const std::string& path, const std::string& text) {
  writeFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<std::string> screenOf(const std::string& bytes) {
  std::vector<std::string> lines(1);
  size_t column = 0;
  for (char c : bytes) {
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      lines.emplace_back();
      column = 0;
    } else {
      std::string& line = lines.back();
      // Text overwrites from the cursor on and the rest stays: "abc\rX" shows "Xbc".
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  // For a line of blanks find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole line
  // is erased.
  for (auto& line : lines) line.erase(line.find_last_not_of(' ') + 1);
  return lines;
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
  // The old value must be read before it is replaced; had_ tells a variable that was unset from
  // one that was empty.
  had_ = getEnvironment(name, old_);
  setEnvironment(name, value.c_str());
}

ScopedEnvironment::~ScopedEnvironment() { setEnvironment(name_.c_str(), had_ ? old_.c_str() : nullptr); }

}  // namespace kvtest
