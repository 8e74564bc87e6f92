// The one reader of the host platform's environment variables (see settings_reader.h).
#include "settings_reader.h"

#include <cstdlib>

#include "system_log.h"

namespace kivo_host {
namespace KIVO_HOST_INTERNAL settings_reader {

// An unset variable and an empty one both give an empty string, so callers cannot tell them apart.
std::string text(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

// Blanks around the number are skipped, but the rest must be an optional sign and digits: "12 3"
// and "5x" fail. Use `value` only after true, since a number refused by the last range check has
// already been stored in it.
bool parseNumber(const std::string& text, long long min, long long max, long long& value) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return false;
  const std::size_t end = text.find_last_not_of(" \t");
  std::size_t i = begin;
  const bool negative = text[i] == '-';
  if (text[i] == '-' || text[i] == '+') ++i;
  if (i > end) return false;
  // With a range from 0 up, even "-0" is refused.
  if (negative && min >= 0) return false;
  // The magnitude is bounded by the range as it grows, so it never overflows (the ranges are far
  // inside long long).
  const unsigned long long limit = static_cast<unsigned long long>(negative ? -min : max);
  unsigned long long magnitude = 0;
  for (; i <= end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    magnitude = magnitude * 10 + static_cast<unsigned long long>(c - '0');
    // Checked after each digit: with a max of 1000, "1001" grows 1, 10, 100, 1001 and stops here.
    if (magnitude > limit) return false;
  }
  value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  // The limit bounds only the magnitude, so a 3 in the range 5 to 10 is caught here.
  return value >= min && value <= max;
}

// Logs nothing itself, so that platformLogLevel can store its level before the warning passes
// through that level's gate.
long long numberUnreported(const char* name, long long min, long long max, long long fallback,
                           bool& bad) {
  bad = false;
  const std::string value = text(name);
  // A value of blanks alone is not empty: it goes on to fail parsing and sets `bad`.
  if (value.empty()) return fallback;
  long long parsed = 0;
  if (parseNumber(value, min, max, parsed)) return parsed;
  bad = true;
  return fallback;
}

void warnBadNumber(const char* name, long long min, long long max, long long fallback) {
  __android_log_print(KIVO_LOG_PRIORITY_WARN, "kivo_host",
                      "%s=\"%s\" is not a number of %lld to %lld: the default %lld is used", name,
                      text(name).c_str(), min, max, fallback);
}

long long number(const char* name, long long min, long long max, long long fallback) {
  bool bad = false;
  const long long value = numberUnreported(name, min, max, fallback, bad);
  if (bad) warnBadNumber(name, min, max, fallback);
  return value;
}

}  // namespace settings_reader
}  // namespace kivo_host
