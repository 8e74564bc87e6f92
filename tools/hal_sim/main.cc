// sysinfo-hal-sim: the HAL side of kivo_sysinfocache's channel, for a desktop without a modem.
//
// It receives on the HAL endpoint through the host platform's local IPC, answers every status
// request with a complete status response built from its state, and plays scenario steps from a
// file and from standard input (the format: sysinfo-scenario(5), tools/man/sysinfo-scenario.5.in).
// Everything it sends and receives is printed on standard output as scenario lines; problems go to
// standard error.
//
// This file holds the options and the set-up; the simulator itself is in simulator.h.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "common/cli_support.h"
#include "common/main_loop.h"
#include "common/text_escape.h"
#include "common/tool_setup.h"
#include "hal_sim/simulator.h"
#include "kivo_fd/unique_fd.h"
#include "kivo_host/host_platform.h"
#include "platform/loc_ipc.h"

namespace {

using Options = kivo_tools::SimulatorOptions;

constexpr const char* kProgram = kivo_tools::kHalSimProgram;
using kivo_tools::kHalSocketName;

enum ExitStatus : int {
  kExitOk = kivo_tools::kHalSimOk,
  kExitUsage = kivo_tools::kHalSimUsage,
  kExitCannotListen = kivo_tools::kHalSimCannotListen,
  kExitSystem = kivo_tools::kHalSimSystem,
};

void printUsage(FILE* out) {
  std::fprintf(
      out,
      "Usage: %s [OPTION]... [SCENARIO] [-]\n"
      "Plays the HAL side of kivo_sysinfocache. Receives on the endpoint\n"
      "%s (under the socket root), answers every status request with a\n"
      "complete status response built from its state, and plays the steps of SCENARIO and of\n"
      "standard input (read when it is a terminal and the simulator its foreground job, or when\n"
      "\"-\" is given). Prints what it sends and receives as scenario lines, so that a recorded\n"
      "session can be played again (with --no-respond).\n"
      "\n"
      "  -c, --client NAME       send scenario messages to NAME (default: the client of the\n"
      "                          last status request)\n"
      "  -a, --announce          send \"halinit\" to the --client at start\n"
      "      --no-respond        do not answer status requests\n"
      "      --no-stdin          do not read steps from standard input\n"
      "  -s, --strict            stop with status 1 at the first malformed line, failed send or\n"
      "                          wait that times out (otherwise they are reported and skipped)\n"
      "  -x, --speed FACTOR      play the scenario's times FACTOR times faster (default 1)\n"
      "  -W, --wait-timeout SECS how long a wait or recv step waits (default 30)\n"
      "  -t, --timeout SECS      stop after SECS seconds\n"
      "  -q, --quiet             only the recording and errors: the log levels lowered to\n"
      "                          errors\n"
      "  -h, --help              show this help\n"
      "  -V, --version           show the version\n"
      "\n"
      "Scenario lines ([WHEN] STEP; WHEN is @SECONDS from the start or +SECONDS after the\n"
      "previous step; TEXT uses the escapes \\n \\t \\r \\\\ \\\" \\0 \\xHH):\n"
      "  send TEXT | sendto NAME TEXT | status [NAME] | connection [NAME]\n"
      "  set gpslock|connections|tac|mccmnc|known VALUE | set entry 0-9 [HANDLE:TYPE]\n"
      "  target NAME | wait [PREFIX] | recv TEXT | end | # comment\n"
      "\n"
      "Environment: KIVO_HOST_SOCKET_ROOT (socket root; default a private folder of the user,\n"
      "$XDG_RUNTIME_DIR/kivo_sysinfocache), KIVO_HOST_PLATFORM_LOG_LEVEL (the host platform's\n"
      "own lines, tag kivo_host: 1 errors, 2 and 3 +warnings, the default 3), and the other\n"
      "KIVO_HOST_* settings (see the manual page).\n"
      "\n"
      "Exit status:\n"
      "  0  stopped by an end step, --timeout, SIGINT, SIGTERM or SIGHUP\n"
      "  1  --strict and a malformed line, a failed send or a wait that timed out\n"
      "  2  usage error, or the scenario cannot be read\n"
      "  3  the HAL endpoint cannot be created (or the socket root is unusable)\n"
      "  5  a system call that the simulator needs failed (signals, pipe, poll), or\n"
      "     standard output (the recording) cannot be written\n",
      kProgram, kHalSocketName);
}

// --- The command line ---------------------------------------------------------------------------
// Each parser of an option's argument writes the option's error line when the argument is bad.

// --speed: a factor from 0.001 on, in the syntax of seconds.
bool parseSpeed(const char* text, double* factor) {
  double parsed = 0;
  if (kivo_tools::parseSeconds(text, &parsed) && parsed >= 0.001) {
    *factor = parsed;
    return true;
  }
  std::fprintf(stderr, "%s: --speed needs a factor from 0.001 on, not \"%s\"\n", kProgram, text);
  return false;
}

// --wait-timeout and --timeout (`name`): seconds.
bool parseSecondsOption(const char* name, const char* text, double* seconds) {
  if (kivo_tools::parseSeconds(text, seconds)) return true;
  std::fprintf(stderr, "%s: %s needs seconds (0 to 86400), not \"%s\"\n", kProgram, name, text);
  return false;
}

// The options, as getopt_long takes them. The leading ':' of the short ones keeps getopt quiet.
enum LongOnlyOption { kNoRespond = 256, kNoStdin };
constexpr char kShortOptions[] = ":c:asx:W:t:qhV";
const option kLongOptions[] = {
    {"client", required_argument, nullptr, 'c'},
    {"announce", no_argument, nullptr, 'a'},
    {"no-respond", no_argument, nullptr, kNoRespond},
    {"no-stdin", no_argument, nullptr, kNoStdin},
    {"strict", no_argument, nullptr, 's'},
    {"speed", required_argument, nullptr, 'x'},
    {"wait-timeout", required_argument, nullptr, 'W'},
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
    case 'c':
      options->client = arg;
      return kGoOn;
    case 'a':
      options->announce = true;
      return kGoOn;
    case kNoRespond:
      options->respond = false;
      return kGoOn;
    case kNoStdin:
      options->stdinMode = Options::Stdin::kNever;
      return kGoOn;
    case 's':
      options->strict = true;
      return kGoOn;
    case 'x':
      return usage(parseSpeed(arg, &options->speed));
    case 'W':
      return usage(parseSecondsOption("--wait-timeout", arg, &options->waitTimeoutSeconds));
    case 't':
      return usage(parseSecondsOption("--timeout", arg, &options->timeoutSeconds));
    case 'h':
      printUsage(stdout);
      return kivo_tools::finishOutput(kProgram) ? kExitOk : kExitSystem;
    case 'q':
      options->quiet = true;
      return kGoOn;
    case 'V':
      kivo_tools::printVersion(kProgram);
      return kivo_tools::finishOutput(kProgram) ? kExitOk : kExitSystem;
    default:  // '?' or ':'
      kivo_tools::reportBadOption(kProgram, opt, argv);
      return kExitUsage;
  }
}

// The operands: at most one scenario file, and "-" for standard input. Returns kGoOn or
// kExitUsage.
int applyOperands(int count, char** operands, Options* options) {
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(operands[i], "-") == 0) {
      if (options->stdinMode == Options::Stdin::kNever) {
        std::fprintf(stderr,
                     "%s: \"-\" reads steps from standard input, --no-stdin reads none: "
                     "give one of them\n",
                     kProgram);
        return kExitUsage;
      }
      options->stdinMode = Options::Stdin::kAlways;
    } else if (options->scenarioPath.empty()) {
      options->scenarioPath = operands[i];
    } else {
      std::fprintf(stderr,
                   "%s: one scenario file at most (and \"-\" for standard input); try "
                   "'%s --help'.\n",
                   kProgram, kProgram);
      return kExitUsage;
    }
  }
  return kGoOn;
}

// Parses the command line; returns kGoOn, else the status to exit with.
int parseOptions(int argc, char** argv, Options* options) {
  const int read = kivo_tools::readOptions(
      argc, argv, kShortOptions, kLongOptions,
      [&](int opt, const char* arg) { return applyOption(opt, arg, argv, options); });
  if (read != kGoOn) return read;
  const int status = applyOperands(argc - optind, argv + optind, options);
  if (status != kGoOn) return status;
  if (options->announce && options->client.empty()) {
    std::fprintf(stderr, "%s: --announce needs --client NAME to send to\n", kProgram);
    return kExitUsage;
  }
  return kGoOn;
}

// Whether the steps of standard input are read.
bool readsStdin(Options::Stdin mode, bool stdinOpen) {
  switch (mode) {
    case Options::Stdin::kAlways:
      return stdinOpen;
    case Options::Stdin::kNever:
      return false;
    case Options::Stdin::kAuto:
      break;
  }
  // Only a terminal, and only while the simulator is its foreground job: a simulator started with
  // "&" leaves the terminal to the shell (and to the monitor started next).
  return stdinOpen && ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

}  // namespace

int main(int argc, char** argv) {
  const bool stdinOpen = kivo_tools::ensureStandardFds();
  // A read of the terminal from the background fails (EIO) instead of stopping the process, which
  // would then stay stopped, SIGTERM and all, until continued; a write goes out whatever the
  // terminal's tostop setting.
  ::signal(SIGTTIN, SIG_IGN);
  ::signal(SIGTTOU, SIG_IGN);
  // Before the receiver starts its thread: the stop signals then reach only the signalfd.
  const kivo_fd::UniqueFd signalFd(kivo_tools::stopSignalsFd(kProgram));
  if (!signalFd.valid()) return kExitSystem;

  Options options;
  const int parsed = parseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;

  if (options.quiet) kivo_tools::quietLogs();
  kivo_tools::WakePipe wake;
  if (!kivo_tools::makeWakePipe(kProgram, &wake)) return kExitSystem;
  // Both ends outlive the receiver made below, whose thread writes to the pipe.
  auto inbox = std::make_shared<kivo_tools::RequestInbox>(wake.writeEnd.get());
  kivo_tools::Simulator simulator(options, inbox, wake.readEnd.get());
  const int loaded = simulator.load();
  if (loaded >= 0) return loaded;
  if (!options.client.empty()) {
    // A --client is the target from the start.
    simulator.setTarget(options.client);
  }

  const std::string problem =
      kivo_tools::endpointProblem(kHalSocketName, kivo_host::EndpointRole::kHalSide);
  if (!problem.empty()) {
    std::fprintf(stderr, "%s: cannot listen: %s\n", kProgram, problem.c_str());
    return kExitCannotListen;
  }
  std::unique_ptr<loc_util::LocIpcRecver> recver =
      loc_util::LocIpc::getLocIpcLocalRecver(inbox, kHalSocketName);
  // The receiver binds before it is returned, or logs why it cannot and is null: a socket file
  // that is not this process's now ends the run at once, whatever --timeout says.
  const std::string socketPath = kivo_host::socketPathForName(kHalSocketName);
  if (recver == nullptr || !kivo_host::socketFileBoundHere(socketPath) ||
      !inbox->waitReady(std::chrono::seconds(5))) {
    std::fprintf(stderr, "%s: cannot listen at %s (see the log above)\n", kProgram,
                 kivo_tools::escapeText(socketPath).c_str());
    return kExitCannotListen;
  }
  const int status = simulator.run(signalFd.get(), readsStdin(options.stdinMode, stdinOpen));
  // Destroying the receiver ends its thread and removes its socket file.
  recver.reset();
  return status;
}
