// The command line and standard output of both tools: the reading of the options, option values,
// the line about a refused option, --version, whole writes and the flush at the end.
#ifndef KIVO_TOOLS_COMMON_CLI_SUPPORT_H_
#define KIVO_TOOLS_COMMON_CLI_SUPPORT_H_

#include <getopt.h>

#include <string>
#include <string_view>

namespace kivo_tools {

// What a handler of an option returns to go on with the command line.
constexpr int kGoOn = -1;

// Reads the options of the command line with getopt_long, quietly (`apply` reports a refused one,
// with reportBadOption), and calls apply(opt, optarg) for each until it returns a status other
// than kGoOn. Returns that status, or kGoOn after the last option; optind then indexes the first
// operand.
template <typename Apply>
int readOptions(int argc, char** argv, const char* shortOptions, const option* longOptions,
                Apply apply) {
  opterr = 0;
  for (;;) {
    const int opt = getopt_long(argc, argv, shortOptions, longOptions, nullptr);
    if (opt == -1) return kGoOn;
    const int status = apply(opt, optarg);
    if (status != kGoOn) return status;
  }
}

// A count of one or more, in decimal.
bool parseCount(const char* text, unsigned long long* value);
// A duration in seconds, decimal, fractions allowed: "2", "0.5". At most one day.
bool parseSeconds(const char* text, double* value);

// Writes all of `bytes`, resuming after interruptions and partial writes. False on an error.
bool writeAll(int fd, std::string_view bytes);

// The one line about an option getopt_long refused: `opt` is what it returned, '?' for an unknown
// option, ':' for a missing value (an option string starting with ':').
void reportBadOption(const char* program, int opt, char** argv);

// Prints "PROGRAM (kivo_sysinfocache) VERSION" on standard output, for --version.
void printVersion(const char* program);
// Flushes standard output; on a failure (a full disk, a closed pipe) says so on standard error
// and returns false.
bool finishOutput(const char* program);

}  // namespace kivo_tools

#endif  // KIVO_TOOLS_COMMON_CLI_SUPPORT_H_
