// The printf subset the messages use, formatted the way vsnprintf formats
// it without its cost per call, and the numeric progress lines that keep
// their values until a channel or a journal's replay makes their text.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/output_internal.h"

namespace kv {

namespace {

// The formatted text of a line as it is made: the first LINE_SIZE - 1
// characters are kept, the rest only counted, with the last one noted.
struct LineSink {
  char* out;
  size_t length = 0;
  char last = 0;

  void put(const char* text, size_t n) {
    if (n == 0) return;
    if (length < LINE_SIZE - 1) std::memcpy(out + length, text, std::min(n, LINE_SIZE - 1 - length));
    length += n;
    last = text[n - 1];
  }
  void pad(size_t n) {
    if (n == 0) return;
    if (length < LINE_SIZE - 1) std::memset(out + length, ' ', std::min(n, LINE_SIZE - 1 - length));
    length += n;
    last = ' ';
  }
};

// The digits of `value` in base 10 or 16, written backwards from `end`.
char* digitsOf(unsigned long value, bool hex, bool upper, char* end) {
  const char* symbols = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  do {
    *--end = symbols[hex ? value % 16 : value % 10];
    value = hex ? value / 16 : value / 10;
  } while (value != 0);
  return end;
}

// Formats the conversions the program's messages use (%s, %c, %d, %u, %x
// and %X with the flags '-' and '0', a width, a precision for %s, widths
// and precisions given as '*', and the length 'l') the way vsnprintf does,
// without its cost per call. Answers false, having written nothing that
// counts, for anything else; the caller then formats with vsnprintf.
bool formatSimple(LineSink& sink, const char* format, va_list args) {
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      const char* start = p;
      while (*p != '\0' && *p != '%') ++p;
      sink.put(start, size_t(p - start));
      continue;
    }
    ++p;
    bool left = false, zero = false;
    for (;; ++p) {
      if (*p == '-') left = true;
      else if (*p == '0') zero = true;
      else break;
    }
    size_t width = 0;
    if (*p == '*') {
      int w = va_arg(args, int);
      if (w < 0) return false;
      width = size_t(w);
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') width = width * 10 + size_t(*p++ - '0');
    }
    bool has_precision = false;
    size_t precision = 0;
    if (*p == '.') {
      ++p;
      has_precision = true;
      if (*p == '*') {
        int q = va_arg(args, int);
        if (q < 0) return false;
        precision = size_t(q);
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') precision = precision * 10 + size_t(*p++ - '0');
      }
    }
    bool is_long = false;
    if (*p == 'l') {
      is_long = true;
      ++p;
    }
    const char conversion = *p;
    if (conversion == '\0' || width > LINE_SIZE) return false;
    ++p;
    if (conversion == 's') {
      if (zero || is_long) return false;
      const char* text = va_arg(args, const char*);
      if (text == nullptr) return false;
      const size_t n = has_precision ? strnlen(text, precision) : std::strlen(text);
      if (!left && n < width) sink.pad(width - n);
      sink.put(text, n);
      if (left && n < width) sink.pad(width - n);
      continue;
    }
    if (has_precision) return false;
    char digits[32];
    char* const end = digits + sizeof digits;
    char* first = end;
    bool negative = false;
    switch (conversion) {
      case '%':
        if (left || zero || width != 0 || is_long) return false;
        sink.put("%", 1);
        continue;
      case 'c':
        if (zero || is_long) return false;
        *--first = char(va_arg(args, int));
        break;
      case 'd': {
        long value = is_long ? va_arg(args, long) : long(va_arg(args, int));
        negative = value < 0;
        first = digitsOf(negative ? 0UL - (unsigned long)value : (unsigned long)value, false, false, end);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        unsigned long value = is_long ? va_arg(args, unsigned long) : (unsigned long)va_arg(args, unsigned);
        first = digitsOf(value, conversion != 'u', conversion == 'X', end);
        break;
      }
      default:
        return false;
    }
    const size_t n = size_t(end - first) + (negative ? 1 : 0);
    if (left) {
      if (negative) sink.put("-", 1);
      sink.put(first, size_t(end - first));
      if (n < width) sink.pad(width - n);
    } else if (zero && conversion != 'c') {
      if (negative) sink.put("-", 1);
      for (size_t k = n; k < width; ++k) sink.put("0", 1);
      sink.put(first, size_t(end - first));
    } else {
      if (n < width) sink.pad(width - n);
      if (negative) sink.put("-", 1);
      sink.put(first, size_t(end - first));
    }
  }
  return true;
}

}  // namespace

void formatText(char (&buffer)[LINE_SIZE], const char* format, va_list args) {
  va_list again;
  va_copy(again, args);
  LineSink sink{buffer};
  if (formatSimple(sink, format, args)) {
    buffer[std::min(sink.length, LINE_SIZE - 1)] = '\0';
    if (sink.length >= LINE_SIZE && (sink.last == '\n' || sink.last == '\r')) buffer[LINE_SIZE - 2] = sink.last;
    va_end(again);
    return;
  }
  va_list args_again;
  va_copy(args_again, again);
  int n = std::vsnprintf(buffer, LINE_SIZE, format, args_again);
  va_end(args_again);
  if (n < 0) {
    buffer[0] = '\0';
  } else if (static_cast<size_t>(n) >= LINE_SIZE) {
    std::string whole(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(whole.data(), whole.size(), format, again);
    char last = whole[static_cast<size_t>(n) - 1];
    if (last == '\n' || last == '\r') buffer[LINE_SIZE - 2] = last;
  }
  va_end(again);
}

void formatValues(char (&buffer)[LINE_SIZE], const char* format, ...) {
  va_list args;
  va_start(args, format);
  formatText(buffer, format, args);
  va_end(args);
}

const char* formatOrNull(char (&buffer)[LINE_SIZE], const char* format, va_list args) {
  if (format == nullptr) return nullptr;
  formatText(buffer, format, args);
  return buffer;
}

// What a journal hands over is formatted only if it passes this.
bool isNumericFormat(std::string_view format) { return numericConversions(format) >= 0; }

namespace {

uint64_t valueAt(const uint8_t* bytes) {
  uint64_t value = 0;
  for (size_t k = 0; k < 8; ++k) value |= uint64_t(bytes[k]) << (8 * k);
  return value;
}

}  // namespace

size_t makeNumericProgress(const uint8_t* payload, size_t payload_len, char (&text)[LINE_SIZE]) {
  if (payload_len < NUMERIC_VALUES || payload_len - NUMERIC_VALUES >= LINE_SIZE) return 0;
  char format[LINE_SIZE];
  const std::string_view given(reinterpret_cast<const char*>(payload) + NUMERIC_VALUES, payload_len - NUMERIC_VALUES);
  if (!isNumericFormat(given)) return 0;
  std::memcpy(format, given.data(), given.size());
  format[given.size()] = '\0';
  formatValues(text, format, (unsigned long)valueAt(payload), (unsigned long)valueAt(payload + 8),
               (unsigned long)valueAt(payload + 16));
  return std::strcspn(text, "\r\n");
}

}  // namespace kv
