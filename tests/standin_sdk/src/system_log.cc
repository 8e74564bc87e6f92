// navkit system log: one line per call on standard error, written with a single write(2) so that
// lines of concurrent callers do not mix.
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "navkit/system_log.hpp"

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  static const char kLetters[] = "??VDIWEF";
  char line[1200];
  const char letter = (prio >= 0 && prio < 8) ? kLetters[prio] : '?';
  int used = std::snprintf(line, sizeof line, "%c/%s: ", letter, tag != nullptr ? tag : "");
  if (used < 0) return -1;
  va_list args;
  va_start(args, fmt);
  const int n =
      std::vsnprintf(line + used, sizeof line - static_cast<std::size_t>(used), fmt, args);
  va_end(args);
  if (n < 0) return -1;
  used += n;
  if (used > static_cast<int>(sizeof line) - 2) used = static_cast<int>(sizeof line) - 2;
  line[used++] = '\n';
  return static_cast<int>(::write(2, line, static_cast<std::size_t>(used)));
}
