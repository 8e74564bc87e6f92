// Readers for the HAL side's text messages: lines, words and decimal numbers. They work on views
// of the delivered bytes and never read past them.
#ifndef KIVO_SYSINFOCACHE_CHANNEL_TEXT_READING_H_
#define KIVO_SYSINFOCACHE_CHANNEL_TEXT_READING_H_

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

namespace kivo_sysinfocache {
namespace text {

// White space as the C locale has it: blank, tab, line feed, vertical tab, form feed, return.
constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// White space before a number: blank, tab, carriage return.
constexpr bool isNumberSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

inline std::string_view skipSpace(std::string_view text) {
  std::string_view::size_type i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  return text.substr(i);
}

// The first word of `text` after leading white space (empty when there is none).
inline std::string_view firstWord(std::string_view text) {
  text = skipSpace(text);
  std::string_view::size_type i = 0;
  while (i < text.size() && !isSpace(text[i])) ++i;
  return text.substr(0, i);
}

// What follows the first word of `text` (leading white space skipped, as a "%*s" scan does).
inline std::string_view afterFirstWord(std::string_view text) {
  text = skipSpace(text);
  std::string_view::size_type i = 0;
  while (i < text.size() && !isSpace(text[i])) ++i;
  return text.substr(i);
}

enum class NumberRead {
  kNothing,    // the field is empty or white space only: nothing stored
  kNotNumber,  // no digit where the number should start: 0 stored
  kNumber,     // a number stored
};

// Reads a decimal number of type T (uint64_t or int32_t) from `field`: leading blanks, tabs and
// carriage returns, an optional sign, digits up to the first non-digit (the rest is ignored). A
// value beyond T's range saturates at T's limit; for the unsigned type a minus sign negates modulo
// 2^64 (a magnitude that saturates stays at the maximum). No octal, no hexadecimal. `*out` is left
// untouched on kNothing.
template <typename T>
NumberRead readDecimal(std::string_view field, T* out) {
  static_assert(std::is_same<T, uint64_t>::value || std::is_same<T, int32_t>::value,
                "readDecimal reads uint64_t or int32_t");
  std::string_view::size_type start = 0;
  while (start < field.size() && isNumberSpace(field[start])) ++start;
  field.remove_prefix(start);
  if (field.empty()) return NumberRead::kNothing;
  std::string_view::size_type i = 0;
  bool negative = false;
  if (field[0] == '+' || field[0] == '-') {
    negative = field[0] == '-';
    i = 1;
  }
  if (i >= field.size() || !isDigit(field[i])) {
    *out = 0;
    return NumberRead::kNotNumber;
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t magnitude = 0;
  bool saturated = false;
  for (; i < field.size() && isDigit(field[i]); ++i) {
    const uint64_t digit = static_cast<uint64_t>(field[i] - '0');
    if (saturated || magnitude > (kMax - digit) / 10) {
      saturated = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if constexpr (std::is_same<T, uint64_t>::value) {
    *out = saturated ? kMax : (negative ? 0 - magnitude : magnitude);
  } else {
    constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (negative) {
      *out = (saturated || magnitude > kMaxPositive + 1)
                 ? std::numeric_limits<int32_t>::min()
                 : static_cast<int32_t>(0 - static_cast<int64_t>(magnitude));
    } else {
      *out = (saturated || magnitude > kMaxPositive) ? std::numeric_limits<int32_t>::max()
                                                     : static_cast<int32_t>(magnitude);
    }
  }
  return NumberRead::kNumber;
}

// Splits a message into lines at line feeds. The last line needs no line feed; a read fails only
// when nothing at all is left.
class LineReader {
 public:
  explicit LineReader(std::string_view message) : mRest(message) {}

  bool next(std::string_view* line) {
    if (mRest.empty()) return false;
    const std::string_view::size_type end = mRest.find('\n');
    if (end == std::string_view::npos) {
      *line = mRest;
      mRest = std::string_view();
    } else {
      *line = mRest.substr(0, end);
      mRest.remove_prefix(end + 1);
    }
    return true;
  }

 private:
  std::string_view mRest;
};

}  // namespace text
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_CHANNEL_TEXT_READING_H_
