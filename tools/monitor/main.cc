// sysinfo-monitor: a client of kivo_sysinfocache that prints every notification it receives with
// the values the cache then holds, and can send the status and backhaul requests.
//
// It uses the library through its public interface alone. Of the host platform it asks only about
// its receiving socket, since subscribeClient reports nothing: before subscribing, whether the
// socket can be made (tool_setup.h); afterwards, that this process bound it (monitor.cc).
//
// This file holds the options and the set-up; the monitor itself is in monitor.h.
#include <getopt.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "common/cli_support.h"
#include "common/main_loop.h"
#include "common/tool_setup.h"
#include "kivo_fd/unique_fd.h"
#include "monitor/monitor.h"

namespace {

using kivo_tools::MonitorKind;
using kivo_tools::TimeFormat;
using Options = kivo_tools::MonitorOptions;
using Request = kivo_tools::MonitorRequest;

constexpr const char* kProgram = kivo_tools::kMonitorProgram;
using kivo_tools::kHandshakeWaitSeconds;

// The statuses this file returns itself, as aliases of the monitor's own constants. main() also
// passes on what subscribe() and run() return without converting it, so both must keep to one
// numbering. The usage text lists further statuses that have no alias here because no code in this
// file produces them.
enum ExitStatus : int {
  kExitOk = kivo_tools::kMonitorOk,
  kExitUsage = kivo_tools::kMonitorUsage,
  kExitNoEndpoint = kivo_tools::kMonitorNoEndpoint,
  kExitSystem = kivo_tools::kMonitorSystem,
};

void printUsage(FILE* out) {
  std::fprintf(out,
               "Usage: %s [OPTION]...\n"
               "Subscribes to kivo_sysinfocache under a client name, waits for the status\n"
               "handshake, prints a snapshot of what the cache holds (one line per kind), then\n"
               "one line per notification: a time stamp, the kind, and the values the cache holds\n"
               "for it. With --once it prints the snapshot and exits.\n"
               "\n"
               "  -N, --name NAME       client name (default %s), not all digits; it also names\n"
               "                        the receiving socket: <socket root> + NAME, see\n"
               "                        KIVO_HOST_SOCKET_ROOT\n"
               "  -w, --watch KINDS     comma-separated kinds to show (default all):\n"
               "                        connection, gpslock, mccmnc, tac, throttle,\n"
               "                        dgnss-start, dgnss-stop, dgnss-nmea, or all\n"
               "  -1, --once            wait for the status handshake (at most --timeout, default\n"
               "                        %.0f s), print the snapshot and exit\n"
               "      --no-snapshot     leave the snapshot out: only the update lines\n"
               "  -j, --json[=MODE]     JSON objects instead of text lines (with --once: one\n"
               "                        object holding every kind); MODE short (the default:\n"
               "                        one object per line) or pretty (indented)\n"
               "      --timestamps=FORMAT  time stamps of text lines: wall (local time of day,\n"
               "                        the default), iso (RFC 3339, UTC), monotonic (seconds of\n"
               "                        CLOCK_MONOTONIC), relative (@SECONDS since the start)\n"
               "      --request-status  send a forced status request after subscribing\n"
               "      --connect NAME    send a connect-backhaul request for NAME\n"
               "      --disconnect NAME send a disconnect-backhaul request for NAME\n"
               "                        (requests go out in the order given, one line each)\n"
               "      --send-only       exit after sending the requests\n"
               "  -n, --count N         exit after N update lines, the lines after the snapshot\n"
               "                        (which is printed first and not counted: with\n"
               "                        --no-snapshot, N lines in all); -c N is the same\n"
               "  -t, --timeout SECS    stop after SECS seconds (fractions allowed)\n"
               "  -q, --quiet           only the data and errors: no messages of the monitor\n"
               "                        but errors, and the log levels lowered to errors\n"
               "  -h, --help            show this help\n"
               "  -V, --version         show the version\n"
               "\n"
               "Environment: KIVO_HOST_SOCKET_ROOT (socket root; default a private folder of the\n"
               "user, $XDG_RUNTIME_DIR/kivo_sysinfocache), KIVO_HOST_LOG_LEVEL (the library's log\n"
               "on standard error; default 3: errors and warnings), KIVO_HOST_PLATFORM_LOG_LEVEL\n"
               "(the host platform's own lines, tag kivo_host; the same scale and default), and\n"
               "the other KIVO_HOST_* settings (see the manual page).\n"
               "\n"
               "Exit status:\n"
               "  0  done: --count reached, --timeout passed without --count, --send-only,\n"
               "     --once after the handshake, or stopped by SIGINT, SIGTERM or SIGHUP\n"
               "  1  a connect or disconnect request could not be sent\n"
               "  2  usage error\n"
               "  3  the receiving socket cannot be created (or the socket root is unusable)\n"
               "  4  --timeout passed before --count update lines arrived\n"
               "  5  a system call that the monitor needs failed (signals, pipe, poll), or\n"
               "     standard output cannot be written\n"
               "  6  --once: no status response came in time; the snapshot shows what the\n"
               "     cache held\n",
               kProgram, kProgram, kHandshakeWaitSeconds);
}

// Turns a comma-separated list into a bit mask, or reports the first unknown word and returns
// false. The mask is cleared first, so a repeated --watch replaces the earlier one: "-w tac -w
// mccmnc" shows mccmnc alone. After a failure the mask may hold the bits of the words before the
// bad one, so the caller must not use it.
bool parseWatch(const std::string& list, unsigned int* mask) {
  *mask = 0;
  std::string::size_type start = 0;
  // Each turn handles one word. For "tac,throttle" the comma is at 3, the word is characters 0 to
  // 2 and start becomes 4; the next search finds no comma, so the rest is the last word. A
  // trailing comma, as in "tac,", leaves start equal to the length, which substr accepts: the word
  // is then empty and is looked up like any other.
  for (;;) {
    const std::string::size_type comma = list.find(',', start);
    // With no comma left, npos passed as the length takes everything up to the end of the list.
    const std::string word = list.substr(start, comma == std::string::npos ? comma : comma - start);
    bool known = false;
    // "all" sets the low eight bits at once and may stand beside other words. A kind given a bit
    // above these would not be covered until this mask is widened.
    if (word == "all") {
      *mask |= 0xff;
      known = true;
    }
    for (const MonitorKind& kind : kivo_tools::kMonitorKinds) {
      if (word == kind.name) {
        *mask |= kind.bit;
        known = true;
      }
    }
    if (!known) {
      std::fprintf(stderr,
                   "%s: unknown kind \"%s\" in --watch; the kinds: connection, gpslock, mccmnc, "
                   "tac, throttle, dgnss-start, dgnss-stop, dgnss-nmea, all\n",
                   kProgram, word.c_str());
      return false;
    }
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Matches the whole word, case included. On failure *format keeps its former value and nothing is
// printed: the caller words the error.
bool parseTimeFormat(const std::string& text, TimeFormat* format) {
  static const struct {
    const char* name;
    TimeFormat format;
  } kFormats[] = {{"wall", TimeFormat::kWall},
                  {"iso", TimeFormat::kIso},
                  {"monotonic", TimeFormat::kMonotonic},
                  {"relative", TimeFormat::kRelative}};
  for (const auto& f : kFormats) {
    if (text == f.name) {
      *format = f.format;
      return true;
    }
  }
  return false;
}

// --- The command line ---------------------------------------------------------------------------
// Each parser of an option's argument writes the option's error line when the argument is bad.

// --name: a client name, not the number that -n takes.
bool parseName(const char* text, std::string* name) {
  *name = text;
  if (!name->empty() && name->find_first_not_of("0123456789") == std::string::npos) {
    std::fprintf(stderr,
                 "%s: --name takes a client name, not the number \"%s\" (the count is "
                 "-n N, --count N)\n",
                 kProgram, text);
    return false;
  }
  return true;
}

// --json[=MODE]: short (also without a MODE) or pretty.
bool parseJsonMode(const char* text, bool* pretty) {
  if (text == nullptr || std::strcmp(text, "short") == 0) {
    *pretty = false;
  } else if (std::strcmp(text, "pretty") == 0) {
    *pretty = true;
  } else {
    std::fprintf(stderr, "%s: --json takes the mode short or pretty, not \"%s\"\n", kProgram, text);
    return false;
  }
  return true;
}

bool parseTimestamps(const char* text, TimeFormat* format) {
  if (parseTimeFormat(text, format)) return true;
  std::fprintf(stderr, "%s: --timestamps takes wall, iso, monotonic or relative, not \"%s\"\n",
               kProgram, text);
  return false;
}

bool parseCountOption(const char* text, unsigned long long* count) {
  if (kivo_tools::parseCount(text, count)) return true;
  std::fprintf(stderr, "%s: --count needs a whole number of 1 or more, not \"%s\"\n", kProgram,
               text);
  return false;
}

bool parseTimeoutOption(const char* text, double* seconds) {
  if (kivo_tools::parseSeconds(text, seconds)) return true;
  std::fprintf(stderr, "%s: --timeout needs seconds (0 to 86400), not \"%s\"\n", kProgram, text);
  return false;
}

// The options, as getopt_long takes them. The leading ':' of the short ones keeps getopt quiet.
enum LongOnlyOption {
  kRequestStatus = 256,
  kConnect,
  kDisconnect,
  kSendOnly,
  kTimestamps,
  kNoSnapshot
};
constexpr char kShortOptions[] = ":N:w:1jn:c:t:qhV";
const option kLongOptions[] = {
    {"name", required_argument, nullptr, 'N'},
    {"watch", required_argument, nullptr, 'w'},
    {"once", no_argument, nullptr, '1'},
    {"no-snapshot", no_argument, nullptr, kNoSnapshot},
    {"json", optional_argument, nullptr, 'j'},
    {"timestamps", required_argument, nullptr, kTimestamps},
    {"request-status", no_argument, nullptr, kRequestStatus},
    {"connect", required_argument, nullptr, kConnect},
    {"disconnect", required_argument, nullptr, kDisconnect},
    {"send-only", no_argument, nullptr, kSendOnly},
    {"count", required_argument, nullptr, 'n'},
    {"timeout", required_argument, nullptr, 't'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

using kivo_tools::kGoOn;

// Applies the option `opt` that getopt_long returned, with its argument `arg`; returns kGoOn, or
// the status to exit with (--help and --version print and end the run).
int applyOption(int opt, const char* arg, char** argv, Options* options) {
  const auto usage = [](bool ok) { return ok ? kGoOn : kExitUsage; };
  switch (opt) {
    case 'N':
      return usage(parseName(arg, &options->clientName));
    case 'w':
      return usage(parseWatch(arg, &options->mask));
    case '1':
      options->once = true;
      return kGoOn;
    case kNoSnapshot:
      options->snapshot = false;
      return kGoOn;
    case 'j':
      options->json = true;
      return usage(parseJsonMode(arg, &options->prettyJson));
    case 'q':
      options->quiet = true;
      return kGoOn;
    case kTimestamps:
      return usage(parseTimestamps(arg, &options->timeFormat));
    case kRequestStatus:
      options->requests.push_back({Request::kStatus, std::string()});
      return kGoOn;
    case kConnect:
      options->requests.push_back({Request::kConnect, arg});
      return kGoOn;
    case kDisconnect:
      options->requests.push_back({Request::kDisconnect, arg});
      return kGoOn;
    case kSendOnly:
      options->sendOnly = true;
      return kGoOn;
    case 'n':
    case 'c':
      return usage(parseCountOption(arg, &options->count));
    case 't':
      return usage(parseTimeoutOption(arg, &options->timeoutSeconds));
    case 'h':
      printUsage(stdout);
      return kivo_tools::finishOutput(kProgram) ? kExitOk : kExitSystem;
    case 'V':
      kivo_tools::printVersion(kProgram);
      return kivo_tools::finishOutput(kProgram) ? kExitOk : kExitSystem;
    default:  // '?' or ':'
      kivo_tools::reportBadOption(kProgram, opt, argv);
      return kExitUsage;
  }
}

// The rules that hold between the options, once all are read; returns kGoOn or kExitUsage.
int checkOptions(const Options& options) {
  if (options.clientName.empty()) {
    std::fprintf(stderr, "%s: the client name (--name) must not be empty\n", kProgram);
    return kExitUsage;
  }
  if (options.sendOnly && options.requests.empty()) {
    std::fprintf(stderr,
                 "%s: --send-only needs a request to send (--request-status, --connect, "
                 "--disconnect)\n",
                 kProgram);
    return kExitUsage;
  }
  if (options.once && (options.sendOnly || options.count != 0 || !options.snapshot)) {
    std::fprintf(stderr, "%s: --once prints the snapshot alone: not with %s\n", kProgram,
                 options.sendOnly     ? "--send-only"
                 : options.count != 0 ? "--count"
                                      : "--no-snapshot");
    return kExitUsage;
  }
  return kGoOn;
}

// Parses the command line; returns kGoOn, else the status to exit with.
int parseOptions(int argc, char** argv, Options* options) {
  const int read = kivo_tools::readOptions(
      argc, argv, kShortOptions, kLongOptions,
      [&](int opt, const char* arg) { return applyOption(opt, arg, argv, options); });
  if (read != kGoOn) return read;
  if (optind < argc) {
    std::fprintf(stderr, "%s: unexpected argument \"%s\"; try '%s --help'.\n", kProgram,
                 argv[optind], kProgram);
    return kExitUsage;
  }
  return checkOptions(*options);
}

// The monitor the library's callback reaches. Made once and never destroyed: the delivering
// thread may still run a callback while the process exits.
kivo_tools::Monitor* gMonitor = nullptr;

// A plain function, so that its address can be given to subscribe(). It uses gMonitor without a
// null check, so gMonitor must be set before the subscription is made.
void onNotification(kivo_sysinfocache::sysInfoType kind) { gMonitor->onNotification(kind); }

}  // namespace

int main(int argc, char** argv) {
  kivo_tools::ensureStandardFds();
  // A write to a pipe without a reader fails with EPIPE instead of killing the process at once:
  // the monitor removes its socket file first, then ends as a program killed by SIGPIPE does.
  ::signal(SIGPIPE, SIG_IGN);
  // Before the library starts any thread: the stop signals then reach only the signalfd.
  const kivo_fd::UniqueFd signalFd(kivo_tools::stopSignalsFd(kProgram));
  if (!signalFd.valid()) return kExitSystem;

  Options options;
  const int parsed = parseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;

  if (options.quiet) kivo_tools::quietLogs();
  kivo_tools::WakePipe wake;
  if (!kivo_tools::makeWakePipe(kProgram, &wake)) return kExitSystem;

  // subscribeClient reports nothing, and the receiver it makes only logs a failure to bind: look
  // at the socket root and the socket file first, and afterwards see that it was bound.
  const std::string problem = kivo_tools::endpointProblem(options.clientName);
  if (!problem.empty()) {
    std::fprintf(stderr, "%s: cannot receive as \"%s\": %s\n", kProgram, options.clientName.c_str(),
                 problem.c_str());
    return kExitNoEndpoint;
  }

  // The pipe's ends stay open until the process ends, with the monitor: the library's delivering
  // thread may write to it until then.
  gMonitor = new kivo_tools::Monitor(options, std::move(wake));
  const int subscribed = gMonitor->subscribe(&onNotification);
  if (subscribed >= 0) return subscribed;
  const int status = gMonitor->run(signalFd.get());
  gMonitor->removeSocketFile();
  if (gMonitor->readerGone()) {
    // The end a pipeline expects of a writer whose reader is gone (status 141 in a shell).
    ::signal(SIGPIPE, SIG_DFL);
    ::raise(SIGPIPE);
  }
  return status;
}
