// The one reader of the host platform's environment variables. Every setting is read through it,
// with the one syntax and the one rule for bad values that the settings of
// kivo_host/host_platform.h state: unset and empty keep the default, a number is parsed by
// parseNumber below in the setting's range, and a bad value keeps the default with one warning line
// of the tag kivo_host. The list KIVO_HOST_ALLOWED_SENDER_UIDS (sender_access.cc) is read entry by
// entry with parseNumber. Internal to the host platform.
#ifndef KIVO_HOST_SETTINGS_READER_H_
#define KIVO_HOST_SETTINGS_READER_H_

#include <string>

#include "host_internal.h"

namespace kivo_host {
namespace KIVO_HOST_INTERNAL settings_reader {

// The value of the variable `name`; empty when it is unset or empty.
std::string text(const char* name);

// Parses `text` as a whole decimal number, an optional sign before the digits and blanks (spaces,
// tabs) around it allowed; false (and `value` unspecified) when it is not a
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
