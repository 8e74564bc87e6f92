// Small pieces that both tools need: standard descriptors, signals as a descriptor, option values
// and whole writes.
#ifndef KIVO_TOOLS_COMMON_CLI_SUPPORT_H_
#define KIVO_TOOLS_COMMON_CLI_SUPPORT_H_

#include <string>
#include <string_view>

namespace kivo_tools {

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that no descriptor the
// tool opens later takes the place of one of them. Returns whether standard input was open.
bool ensureStandardFds();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread it starts
// afterwards) and returns a signalfd that becomes readable when one arrives; -1 on failure. Call
// it before any thread exists, so that no thread takes these signals by default.
int blockStopSignalsToFd();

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
