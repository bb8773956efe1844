// Field checks shared by the record validators: fixed-width texts, dates,
// pay periods, money items, NI category letters and pay item texts.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "records/validators.h"

namespace kv {

std::string_view fieldText(Bytes field) {
  if (field.empty()) return {};
  const void* nul = std::memchr(field.data(), 0, field.size());
  const size_t n = nul ? size_t(static_cast<const uint8_t*>(nul) - field.data()) : field.size();
  return {reinterpret_cast<const char*>(field.data()), n};
}

Bytes fieldAt(Bytes bytes, size_t offset, size_t count) {
  if (offset >= bytes.size()) return {};
  size_t available = bytes.size() - offset;
  return bytes.subspan(offset, count < available ? count : available);
}

bool isFixedText(Bytes field, size_t n) {
  if (field.size() <= n) return false;
  if (n > 0 && std::memchr(field.data(), 0, n) != nullptr) return false;
  return field[n] == 0;
}

bool isShortText(Bytes field, size_t n) {
  for (size_t i = 0; i <= n && i < field.size(); ++i) {
    if (field[i] == 0) return true;
  }
  return false;
}

bool isBlankText(std::string_view text) {
  return text.find_first_not_of(' ') == std::string_view::npos;
}

bool isDigitText(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isValidDate(uint16_t day, uint16_t month, uint16_t year) {
  return day <= 31 && month <= 12 && (year == 0 || (year >= 1900 && year <= 2099));
}

bool isValidPayPeriod(int16_t interval, int16_t period) {
  return interval >= 0 && interval <= 3 && period >= 0 && period <= 56;
}

bool isValidMoneyItem(uint16_t kind, double value) {
  // Comparisons with NaN are false, so a value that is not a number fails.
  return kind <= 3 && value > -10000000000.0 && value < 10000000000.0;
}

bool isNiCategoryLetter(uint8_t c) {
  return c != 0 && std::string_view("ABCDEFGJLSXYZ").find(char(c)) != std::string_view::npos;
}

// ---- Pay item texts --------------------------------------------------------
//
// A pay item text is a description, optionally followed by a rate and a
// quantity ("Overtime @ 1.5 8") or by an amount ("Bonus 250.00", with a
// trailing N for the smaller limit), and a description beginning with '*'
// names an item code (*H, *L, *A, *A1 to *A3, *S, *1 to *99).

namespace {

constexpr double TOLERANCE = 0.00005;
constexpr int64_t AMOUNT_LIMIT = 99999999;        // pence
constexpr int64_t SMALL_AMOUNT_LIMIT = 9999999;   // pence, with a trailing N

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimBlanks(std::string_view s) {
  size_t first = 0, end = s.size();
  while (first < end && s[first] == ' ') ++first;
  while (end > first && s[end - 1] == ' ') --end;
  return s.substr(first, end - first);
}

// Optional leading blanks, a sign, digits, '.' and at most `decimals`
// digits, trailing blanks; nothing else. Empty and blank texts are numeric.
bool isNumericText(std::string_view s, bool sign_allowed, unsigned decimals) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (s[i] == '-' && !sign_allowed) return false;
    ++i;
  }
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i < s.size() && s[i] == '.') {
    if (decimals == 0) return false;
    ++i;
    unsigned places = 0;
    while (i < s.size() && isDigit(s[i])) {
      if (++places > decimals) return false;
      ++i;
    }
  }
  while (i < s.size() && s[i] == ' ') ++i;
  return i == s.size();
}

// The value of a numeric text read as a decimal number; a lone sign or a
// lone '.' reads as 0.
double decimalValue(std::string_view s) {
  s = trimBlanks(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double value = 0.0;
  if (!s.empty() && s != ".") {
    auto result = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::fixed);
    if (result.ec != std::errc()) value = 0.0;
  }
  return negative ? -value : value;
}

// A rate or quantity: at most 8 characters (8 only with a leading '0'),
// signed, at most 6 decimals, magnitude below 1 000 000.
bool readRateNumber(std::string_view s, double& value) {
  std::string_view t = trimBlanks(s);
  if (t.size() > 8 || (t.size() == 8 && t[0] != '0')) return false;
  if (!isNumericText(t, true, 6)) return false;
  value = decimalValue(t);
  return std::fabs(value) < 1000000.0;
}

// The amount of a numeric amount text in pence (hundredths); its sign is
// not kept. False when the whole part has more than 7 digits.
bool amountToPence(std::string_view s, int64_t& pence) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  int64_t whole = 0;
  unsigned digits = 0;
  while (i < s.size() && isDigit(s[i])) {
    if (++digits > 7) return false;
    whole = whole * 10 + (s[i] - '0');
    ++i;
  }
  if (i < s.size() && s[i] == '.') ++i;
  int64_t hundredths = 0;
  for (int place = 0; place < 2; ++place) {
    int digit = 0;
    if (i < s.size() && isDigit(s[i])) digit = s[i++] - '0';
    hundredths = hundredths * 10 + digit;
  }
  pence = whole * 100 + hundredths;
  return true;
}

// Rate times quantity in pence, rounded half up on the magnitude. False
// when the product is a billion or more in magnitude.
bool rateTimesQuantity(double rate, double quantity, int64_t& pence) {
  double product = rate * quantity;
  if (!(product < 1000000000.0 - TOLERANCE && product > -1000000000.0 + TOLERANCE)) return false;
  double magnitude = std::floor((std::fabs(product) * 1000000.0 + 4999.0) / 10000.0);
  pence = product < 0 ? -int64_t(magnitude) : int64_t(magnitude);
  return true;
}

// An item code after its '*': H, L (always), A, A1 to A3, S (only with no
// amount), or a number 1 to 99 of one or two digits.
bool isValidItemCode(std::string_view code, int64_t amount) {
  if (code.empty()) return false;
  char first = code[0];
  if (first >= 'a' && first <= 'z') first = char(first - 'a' + 'A');
  std::string_view rest = code.substr(1);
  if (first == 'H' || first == 'L') return rest.empty();
  if (first == 'A') {
    bool form = rest.empty() || (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '3');
    return form && amount == 0;
  }
  if (first == 'S') return rest.empty() && amount == 0;
  if (code.size() > 2 || !isDigit(code[0]) || (code.size() == 2 && !isDigit(code[1]))) return false;
  int number = code.size() == 2 ? (code[0] - '0') * 10 + (code[1] - '0') : code[0] - '0';
  return number >= 1 && number <= 99;
}

}  // namespace

bool checkPayItemText(std::string_view text) {
  std::string_view t = trimBlanks(text);
  std::string_view description = t;
  int64_t amount = 0;

  if (size_t at = t.rfind('@'); at != std::string_view::npos) {
    description = trimBlanks(t.substr(0, at));
    std::string_view rate_text = trimBlanks(t.substr(at + 1));
    double quantity = 0.0;
    if (size_t blank = rate_text.rfind(' '); blank != std::string_view::npos) {
      if (!readRateNumber(rate_text.substr(blank + 1), quantity)) return false;
      rate_text = rate_text.substr(0, blank);
    }
    double rate = 0.0;
    if (!readRateNumber(rate_text, rate)) return false;
    if (!rateTimesQuantity(rate, quantity, amount)) return false;
    if (amount > AMOUNT_LIMIT) return false;
  } else if (size_t blank = t.rfind(' '); blank != std::string_view::npos) {
    std::string_view amount_text = t.substr(blank + 1);
    bool small_limit = false;
    if (t.back() == 'N' || t.back() == 'n') {
      amount_text.remove_suffix(1);
      small_limit = true;
    }
    if (isNumericText(amount_text, true, 2)) {
      description = trimBlanks(t.substr(0, blank));
      if (!amountToPence(amount_text, amount)) return false;
      if (amount > (small_limit ? SMALL_AMOUNT_LIMIT : AMOUNT_LIMIT)) return false;
    }
  }

  if (!description.empty() && description[0] == '*') return isValidItemCode(description.substr(1), amount);
  return true;
}

}  // namespace kv
