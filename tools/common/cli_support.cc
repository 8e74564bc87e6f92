/*
 * Turns option text into numbers, and either gets output out whole or reports the failure. The
 * parsers test characters themselves, because the C conversions accept far more than these options
 * should, and store a result only on success. writeAll goes straight to a descriptor, while
 * printVersion leaves its text to stdio, whose buffer finishOutput flushes.
 */
#include "common/cli_support.h"

#include <getopt.h>
#include <unistd.h>

#include <kivo_sysinfocache/version.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kivo_tools {

bool parseCount(const char* text, unsigned long long* value) {
  // strtoull skips white space and takes a sign, so "-1" would become the largest value; requiring
  // a leading digit rules out both.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  // Overflow shows only in errno, hence the reset above; "12x" stops at the x, and "0" is no
  // count.
  if (errno != 0 || *end != '\0' || parsed == 0) return false;
  *value = parsed;
  return true;
}

bool parseSeconds(const char* text, double* value) {
  if (text == nullptr) return false;
  // Digits with at most one point, and at least one digit: no signs, exponents or names.
  int digits = 0;
  int points = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c >= '0' && *c <= '9') {
      ++digits;
    } else if (*c == '.') {
      ++points;
    } else {
      return false;
    }
  }
  // Passes "5." and ".5", refuses "." and "1.2.3".
  if (digits == 0 || points > 1) return false;
  const double parsed = std::strtod(text, nullptr);
  if (parsed > 86400.0) return false;
  *value = parsed;
  return true;
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void reportBadOption(const char* program, int opt, char** argv) {
  // getopt_long has moved past the offending word: it is argv[optind - 1], and for a short
  // option optopt holds its letter.
  const char* word = optind > 0 ? argv[optind - 1] : "";
  std::string option = word;
  // A long option without its value can set optopt too, so a word starting with "--" is kept
  // whole.
  if (optopt != 0 && (option.size() < 2 || option[1] != '-'))
    option = std::string("-") + static_cast<char>(optopt);
  if (opt == ':') {
    std::fprintf(stderr, "%s: option %s needs a value; see '%s --help'\n", program, option.c_str(),
                 program);
  } else {
    std::fprintf(stderr, "%s: unknown option %s; see '%s --help'\n", program, option.c_str(),
                 program);
  }
}

void printVersion(const char* program) {
  std::printf("%s (kivo_sysinfocache) %s\n", program, KIVO_SYSINFOCACHE_VERSION_STRING);
}

bool finishOutput(const char* program) {
  // ferror catches an earlier failed write even when nothing is left to flush now.
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return true;
  std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program,
               std::strerror(errno != 0 ? errno : EIO));
  return false;
}

}  // namespace kivo_tools
