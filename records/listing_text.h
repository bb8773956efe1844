// The text of a record's listing line, made by appending its pieces: the
// listing is written for every record a data scan reads, and putting the
// pieces together directly costs far less than formatting them. Reads as
// the same printf conversions would, cut like every formatted text to
// LINE_SIZE - 1 characters (keeping a carriage return or line feed that
// ended a longer text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "core/output.h"

namespace kv {

class ListingText {
 public:
  // Text as it stands ("%s", or "%.*s" of an already cut text).
  ListingText& text(std::string_view s) {
    if (s.empty()) return *this;
    const size_t n = s.size() < room() ? s.size() : room();
    std::memcpy(buffer_ + length_, s.data(), n);
    length_ += n;
    cut_ = cut_ || n < s.size();
    last_ = s.back();
    return *this;
  }
  ListingText& letter(char c) { return text(std::string_view(&c, 1)); }
  // Text left-justified and padded with blanks to `width` ("%-*s").
  ListingText& padded(std::string_view s, size_t width) {
    text(s);
    for (size_t n = s.size(); n < width; ++n) letter(' ');
    return *this;
  }
  // A number in decimal ("%lu", "%u").
  ListingText& number(unsigned long value) {
    char digits[24];
    char* first = digits + sizeof digits;
    do {
      *--first = char('0' + value % 10);
      value /= 10;
    } while (value != 0);
    return text(std::string_view(first, size_t(digits + sizeof digits - first)));
  }
  // The text.
  std::string_view view() {
    finish();
    return {buffer_, length_};
  }

 private:
  size_t room() const { return LINE_SIZE - 1 - length_; }
  void finish() {
    if (cut_ && (last_ == '\n' || last_ == '\r')) buffer_[LINE_SIZE - 2] = last_;
  }
  char buffer_[LINE_SIZE];
  size_t length_ = 0;
  bool cut_ = false;  // characters were left out
  char last_ = 0;     // the last character appended, kept or not
};

// A text field of a record as a listing line shows it: the bytes of `data`
// from `offset` on, at most `max` of them, up to the first NUL; and
// whether those bytes hold a carriage return or line feed (the listing line
// then ends there). Looked for in one pass, 16 bytes at a time where the
// processor can: a line lists two such texts of a few dozen bytes, for
// which three searches of each cost more than the line's other work.
struct ListedText {
  size_t size = 0;
  bool line_end = false;
};
ListedText listedText(std::span<const uint8_t> data, size_t offset, size_t max);

}  // namespace kv
