// The one reader of the host platform's environment variables. Every setting is read through it,
// with one syntax and one rule for bad values:
//   - unset and empty are the same: the setting keeps its default;
//   - a number is a whole decimal number, an optional sign before the digits, blanks (spaces,
//     tabs) around it allowed; each setting has its range;
//   - a bad value (not such a number, or out of range) leaves the default in place, with one
//     warning line of the tag kivo_host that names the variable, the value and the default used:
//     KIVO_HOST_LOG_LEVEL="loud" is not a number of -1 to 1000: the default 3 is used
// The one exception to that rule is the list KIVO_HOST_ALLOWED_SENDER_UIDS (sender_access.cc), read
// entry by entry with the same number syntax: a bad entry is ignored with a warning, and a list
// without a valid entry accepts no sender (it fails closed instead of keeping the default, which
// accepts every sender).
// Internal to the host platform.
#ifndef KIVO_HOST_SETTINGS_READER_H_
#define KIVO_HOST_SETTINGS_READER_H_

#include <string>

#include "host_internal.h"

namespace kivo_host {
namespace KIVO_HOST_INTERNAL settings_reader {

// The value of the variable `name`; empty when it is unset or empty.
std::string text(const char* name);

// Parses `text` in the number syntax above; false (and `value` unspecified) when it is not a
// number of `min` to `max`.
bool parseNumber(const std::string& text, long long min, long long max, long long& value);

// The variable `name` as a number of `min` to `max`; `fallback` when it is unset or empty, and,
// with the warning line, when it is bad.
long long number(const char* name, long long min, long long max, long long fallback);

// number() in two steps, for a setting that the warning line itself depends on (the level of the
// host platform's own lines): the value, with `bad` set instead of the warning written, and the
// warning, written by the caller once the value is in place.
long long numberUnreported(const char* name, long long min, long long max, long long fallback,
                           bool& bad);
void warnBadNumber(const char* name, long long min, long long max, long long fallback);

}  // namespace settings_reader
}  // namespace kivo_host

#endif  // KIVO_HOST_SETTINGS_READER_H_
