// Listing lines put together piece by piece read exactly as the printf
// conversions they stand for, cut where formatted texts are cut.
#include "records/listing_text.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string randomText(std::mt19937& rng, size_t max) {
  std::uniform_int_distribution<size_t> length(0, max);
  std::uniform_int_distribution<int> byte(1, 255);  // texts end at a NUL
  std::string s(length(rng), ' ');
  for (char& c : s) c = char(byte(rng));
  return s;
}

// snprintf of a format, cut as a formatted text is: to LINE_SIZE - 1
// characters, a line end that ended a longer text kept as the last.
template <typename... Args>
std::string printed(const char* format, Args... args) {
  std::string out(8192, '\0');
  const size_t n = size_t(std::snprintf(out.data(), out.size(), format, args...));
  const char last = n > 0 ? out[n - 1] : '\0';
  out.resize(std::min<size_t>(n, kv::LINE_SIZE - 1));
  if (n > kv::LINE_SIZE - 1 && (last == '\n' || last == '\r')) out.back() = last;
  return out;
}

TEST(ListingText, ReadsAsTheConversionsItStandsFor) {
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<unsigned long> any_number(0, 0xFFFFFFFFUL);
  std::uniform_int_distribution<int> small(-40000, 70000);
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    const std::string code = randomText(rng, 6);
    // Names of any length, up to past a whole line.
    std::string name = randomText(rng, round % 10 == 0 ? 700 : 40);
    if (round % 20 == 0 && !name.empty()) name.back() = round % 40 == 0 ? '\r' : '\n';
    const unsigned long number = round < 3 ? (unsigned long)round * 0xFFFFFFFFUL / 2 : any_number(rng);
    const unsigned period = unsigned(small(rng)), position = unsigned(small(rng));
    const char letter = "MFMW?"[round % 5];

    kv::ListingText employee;
    employee.text("employee ").number(number).letter(' ').padded(code, 6).text("  ").text(name);
    EXPECT_EQ(employee.view(), printed("employee %lu %-6.*s  %.*s", number, int(code.size()), code.data(),
                                        int(name.size()), name.data()));

    kv::ListingText archive;
    archive.text("archive ").number(number).letter(' ').letter(letter).number(period).text(" (").number(position);
    archive.text(") ").padded(code, 6).letter(' ').text(name);
    EXPECT_EQ(archive.view(), printed("archive %lu %c%u (%u) %-6.*s %.*s", number, letter, period, position,
                                       int(code.size()), code.data(), int(name.size()), name.data()));

    kv::ListingText headings;
    headings.text("payslip headings, run ").letter(letter).number(period);
    EXPECT_EQ(headings.view(), printed("payslip headings, run %c%u", letter, period));
  }
}

// The text of a field and its line ends, as found byte by byte: the record
// from `offset`, at most `max` bytes, up to its first NUL.
kv::ListedText listedByteByByte(const std::vector<uint8_t>& data, size_t offset, size_t max) {
  kv::ListedText text;
  for (size_t at = offset; at < data.size() && at - offset < max && data[at] != 0; ++at) {
    ++text.size;
    text.line_end = text.line_end || data[at] == '\r' || data[at] == '\n';
  }
  return text;
}

TEST(ListedText, FindsWhatALookAtEachByteFinds) {
  // Records of bytes where NULs and line ends are common, at every offset
  // and limit about the 16-byte pieces the search takes at a time.
  std::mt19937 rng(20261218);
  const uint8_t alphabet[] = {0, '\r', '\n', 'a', ' ', 0xFF};
  size_t with_line_end = 0, ended_by_nul = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> data(rng() % 80);
    const unsigned rare = 8 + rng() % 40;  // 1 in `rare` bytes is a NUL or a line end
    for (uint8_t& b : data) b = rng() % rare < 3 ? alphabet[rng() % 3] : alphabet[3 + rng() % 3];
    const size_t offset = rng() % 40;
    const size_t max = round % 7 == 0 ? SIZE_MAX : rng() % 50;
    const kv::ListedText expected = listedByteByByte(data, offset, max);
    const kv::ListedText found = kv::listedText(data, offset, max);
    ASSERT_EQ(found.size, expected.size) << "round " << round;
    ASSERT_EQ(found.line_end, expected.line_end) << "round " << round;
    with_line_end += expected.line_end;
    ended_by_nul += offset + expected.size < data.size() && expected.size < max;
  }
  EXPECT_GT(with_line_end, 300u);
  EXPECT_GT(ended_by_nul, 300u);
}

}  // namespace
