// sysinfo-monitor: a client of kivo_sysinfocache that prints every notification it receives with
// the values the cache then holds, and can send the status and backhaul requests.
//
// It uses the library through its public interface alone. The host platform's header serves one
// purpose: mapping the client name to its socket file, to tell before subscribing whether the
// receiving endpoint can be created (subscribeClient reports nothing).
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <kivo_host/host_platform.h>
#include <kivo_sysinfocache/kivo_sysinfocache.h>
#include <nlohmann/json.hpp>

#include "common/cli_support.h"
#include "common/text_escape.h"
#include "common/tool_setup.h"
#include "kivo_sync/mutex.h"

namespace {

using kivo_sysinfocache::ISysInfoCache;
using kivo_sysinfocache::sysInfoType;
using Clock = std::chrono::steady_clock;
// Keys in the order they are set: time and kind first.
using Json = nlohmann::ordered_json;

constexpr const char* kProgram = "sysinfo-monitor";

enum ExitStatus : int {
  kExitOk = 0,
  kExitSendFailed = 1,
  kExitUsage = 2,
  kExitNoEndpoint = 3,
  kExitTooFew = 4,
  kExitSystem = 5,
  kExitNoHandshake = 6,
};

struct Kind {
  const char* name;
  sysInfoType bit;
};

constexpr Kind kKinds[] = {
    {"connection", kivo_sysinfocache::SYSINFO_CONNECTION_STATUS},
    {"gpslock", kivo_sysinfocache::SYSINFO_GPS_LOCK},
    {"mccmnc", kivo_sysinfocache::SYSINFO_MCC_MNC},
    {"tac", kivo_sysinfocache::SYSINFO_TAC},
    {"throttle", kivo_sysinfocache::SYSINFO_PYRA_THROTTLE},
    {"dgnss-start", kivo_sysinfocache::SYSINFO_DGNSS_START},
    {"dgnss-stop", kivo_sysinfocache::SYSINFO_DGNSS_STOP},
    {"dgnss-nmea", kivo_sysinfocache::SYSINFO_DGNSS_NMEA},
};

const char* kindName(sysInfoType bit) {
  for (const Kind& kind : kKinds) {
    if (kind.bit == bit) return kind.name;
  }
  return "unknown";
}

// How the text lines stamp their time (--timestamps).
enum class TimeFormat { kWall, kIso, kMonotonic, kRelative };

// Set by main before subscribeClient and only read afterwards: the library starts the thread that
// runs the callback inside subscribeClient, after these writes. All are trivially destructible,
// so a callback still running while the process exits finds them intact.
bool gJsonOutput = false;
TimeFormat gTimeFormat = TimeFormat::kWall;
unsigned int gWatched = 0xff;        // the kinds the user asked for
unsigned long long gCountLimit = 0;  // 0: no limit
bool gOnce = false;                  // --once: the callback prints nothing
int gWakeFd = -1;                    // the write end of the self-pipe to the main thread
timespec gStartMonotonic{};          // for --timestamps=relative

// What the callback thread and the main thread share. Both take `mutex` before they read the
// cache, so the cache's own mutex stays the innermost lock. Guarded by `mutex`: every field.
struct Shared {
  kivo_sync::Mutex mutex;
  // A GPS-lock notification came last, and when its callback ended: a connection notification
  // within kStatusGap completes the pattern of a status response (the library notifies 0x02, then
  // 0x01 after parsing eleven lines, for one).
  bool afterGpsLock KIVO_GUARDED_BY(mutex) = false;
  Clock::time_point gpsLockEnd KIVO_GUARDED_BY(mutex);
  // A status response's connection notification came; the TAC and MCC/MNC that the library
  // writes after it are read at the next notification, or by the main thread after kSettle.
  bool statusPending KIVO_GUARDED_BY(mutex) = false;
  Clock::time_point statusAt KIVO_GUARDED_BY(mutex);
  bool handshakeDone KIVO_GUARDED_BY(mutex) = false;  // the first status response is complete
  bool snapshotShown KIVO_GUARDED_BY(mutex) =
      false;  // watch mode prints notifications once the snapshot is out
  unsigned long long counted KIVO_GUARDED_BY(mutex) = 0;  // lines that count for --count
  int writeError KIVO_GUARDED_BY(mutex) =
      0;  // errno of a failed write to standard output, 0 if none
};
Shared& shared() {
  static Shared* const s = new Shared();
  return *s;
}
// How long after a status response's connection notification its last values are surely written
// when no other notification shows it sooner.
constexpr std::chrono::milliseconds kSettle(100);
// The longest gap between the GPS-lock and the connection notification of one status response.
// Separate messages that come that close together look the same to a client.
constexpr std::chrono::milliseconds kStatusGap(50);

void wakeMain() {
  const char byte = 1;
  // A full pipe already holds a wake-up.
  (void)!::write(gWakeFd, &byte, 1);
}

timespec now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts;
}

std::string secondsText(const timespec& ts) {
  char text[40];
  std::snprintf(text, sizeof text, "%lld.%03d", static_cast<long long>(ts.tv_sec),
                static_cast<int>(ts.tv_nsec / 1000000));
  return text;
}

// RFC 3339 in UTC with milliseconds: "2026-12-23T18:20:47.356Z".
std::string isoTime(const timespec& wall) {
  tm utc{};
  gmtime_r(&wall.tv_sec, &utc);
  char base[40];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03dZ", base, static_cast<int>(wall.tv_nsec / 1000000));
  return out;
}

// The time stamp of a text line, as --timestamps says.
std::string textTime() {
  switch (gTimeFormat) {
    case TimeFormat::kIso:
      return isoTime(now(CLOCK_REALTIME));
    case TimeFormat::kMonotonic:
      return secondsText(now(CLOCK_MONOTONIC));
    case TimeFormat::kRelative: {
      // As the simulator writes its times: "@SECONDS" since the start, to the millisecond.
      const timespec t = now(CLOCK_MONOTONIC);
      const double elapsed = static_cast<double>(t.tv_sec - gStartMonotonic.tv_sec) +
                             static_cast<double>(t.tv_nsec - gStartMonotonic.tv_nsec) / 1e9;
      char text[40];
      std::snprintf(text, sizeof text, "@%.3f", elapsed);
      return text;
    }
    case TimeFormat::kWall:
      break;
  }
  const timespec wall = now(CLOCK_REALTIME);
  tm local{};
  localtime_r(&wall.tv_sec, &local);
  char base[40];
  std::strftime(base, sizeof base, "%H:%M:%S", &local);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03d", base, static_cast<int>(wall.tv_nsec / 1000000));
  return out;
}

// The first keys of every JSON line: the time in UTC and the monotonic time in seconds.
Json jsonStamp() {
  const timespec mono = now(CLOCK_MONOTONIC);
  // To the millisecond, as the time.
  const long long millis = static_cast<long long>(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000;
  return {{"time", isoTime(now(CLOCK_REALTIME))},
          {"monotonic", static_cast<double>(millis) / 1000.0}};
}

std::string hexHandle(uint64_t handle) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, handle);
  return text;
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

std::string jsonLine(const Json& object) {
  // Texts from the HAL side need not be UTF-8: invalid sequences become U+FFFD.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// What the cache holds now for `kind`: as JSON fields and as the text "key=value ...".
void kindValues(sysInfoType kind, Json* json, std::string* text) {
  ISysInfoCache* cache = kivo_sysinfocache::getSysInfoCache();
  switch (kind) {
    case kivo_sysinfocache::SYSINFO_CONNECTION_STATUS: {
      const bool connected = cache->isConnected();
      const bool mobile = cache->isMobileConnected();
      const bool wifi = cache->isWifiConnected();
      const bool mobileChanged = cache->isMobileStatusChanged();
      const bool wifiChanged = cache->isWifiStatusChanged();
      const std::string handle = hexHandle(cache->getActiveHandle());
      const bool known = cache->isConnectionStatusKnown();
      *json = {{"connected", connected},
               {"mobile", mobile},
               {"wifi", wifi},
               {"mobile_changed", mobileChanged},
               {"wifi_changed", wifiChanged},
               {"active_handle", handle},
               {"known", known}};
      *text = std::string("connected=") + yesNo(connected) + " mobile=" + yesNo(mobile) +
              " wifi=" + yesNo(wifi) + " mobile_changed=" + yesNo(mobileChanged) +
              " wifi_changed=" + yesNo(wifiChanged) + " active_handle=" + handle +
              " known=" + yesNo(known);
      return;
    }
    case kivo_sysinfocache::SYSINFO_GPS_LOCK: {
      const bool unlocked = cache->isGpsUnlocked();
      *json = {{"unlocked", unlocked}};
      *text = std::string("unlocked=") + yesNo(unlocked);
      return;
    }
    case kivo_sysinfocache::SYSINFO_MCC_MNC: {
      const std::string mccmnc = cache->getMccMnc();
      const std::string country = cache->getCountry();
      *json = {{"mccmnc", mccmnc}, {"country", country}};
      *text =
          "mccmnc=" + kivo_tools::quoteText(mccmnc) + " country=" + kivo_tools::quoteText(country);
      return;
    }
    case kivo_sysinfocache::SYSINFO_TAC: {
      const std::string tac = cache->getTac();
      *json = {{"tac", tac}};
      *text = "tac=" + kivo_tools::quoteText(tac);
      return;
    }
    case kivo_sysinfocache::SYSINFO_PYRA_THROTTLE: {
      const bool enabled = cache->getPyraThrottleStatus();
      *json = {{"enabled", enabled}};
      *text = std::string("enabled=") + yesNo(enabled);
      return;
    }
    case kivo_sysinfocache::SYSINFO_DGNSS_START: {
      const std::string params = cache->getNtripParams();
      *json = {{"ntrip_params", params}};
      *text = "ntrip_params=" + kivo_tools::quoteText(params);
      return;
    }
    case kivo_sysinfocache::SYSINFO_DGNSS_STOP: {
      const bool stopped = cache->isDgnssSourceStopped();
      *json = {{"stopped", stopped}};
      *text = std::string("stopped=") + yesNo(stopped);
      return;
    }
    case kivo_sysinfocache::SYSINFO_DGNSS_NMEA: {
      const std::string nmea = cache->getDgnssNmea();
      *json = {{"nmea", nmea}};
      *text = "nmea=" + kivo_tools::quoteText(nmea);
      return;
    }
  }
  char bits[16];
  std::snprintf(bits, sizeof bits, "0x%x", static_cast<unsigned>(kind));
  *json = {{"bits", bits}};
  *text = std::string("bits=") + bits;
}

// One line with the values the cache holds now for `kind`. `source` says why it is printed: a
// "notification", the "snapshot", or a value a "status" response brought without one.
std::string valueLine(sysInfoType kind, const char* source) {
  Json json;
  std::string text;
  kindValues(kind, &json, &text);
  if (gJsonOutput) {
    Json line = jsonStamp();
    line["source"] = source;
    line["kind"] = kindName(kind);
    line.update(json);
    return jsonLine(line);
  }
  return textTime() + " " + kindName(kind) + " " + text + "\n";
}

// Writes to standard output; a failure is kept for the main thread, which reports it and exits.
void output(Shared& s, const std::string& text) KIVO_REQUIRES(s.mutex) {
  if (s.writeError != 0) return;
  if (!kivo_tools::writeAll(STDOUT_FILENO, text)) {
    s.writeError = errno != 0 ? errno : EIO;
    wakeMain();
  }
}

// Prints one counted line unless --count has been reached.
void outputCounted(Shared& s, const std::string& text) KIVO_REQUIRES(s.mutex) {
  if (gCountLimit != 0 && s.counted >= gCountLimit) return;
  output(s, text);
  if (++s.counted == gCountLimit) wakeMain();
}

// The last values of a status response are in the cache now: the first response completes the
// handshake (the main thread prints the snapshot), a later one shows the TAC and MCC/MNC it
// brought for the kinds watched.
void finishStatusResponse(Shared& s) KIVO_REQUIRES(s.mutex) {
  s.statusPending = false;
  if (!s.handshakeDone) {
    s.handshakeDone = true;
    wakeMain();
    return;
  }
  if (!s.snapshotShown) return;  // the snapshot, still to come, holds them
  for (const sysInfoType kind :
       {kivo_sysinfocache::SYSINFO_TAC, kivo_sysinfocache::SYSINFO_MCC_MNC}) {
    if ((gWatched & kind) != 0) outputCounted(s, valueLine(kind, "status"));
  }
}

// The snapshot: one line per watched kind with what the cache holds (watch mode), or, with
// --json and --once, one object with all of them. Caller holds shared().mutex.
std::string snapshot(bool handshakeDone) {
  if (gOnce && gJsonOutput) {
    Json object = jsonStamp();
    object["source"] = "snapshot";
    object["handshake"] = handshakeDone;
    for (const Kind& kind : kKinds) {
      if ((gWatched & kind.bit) == 0) continue;
      Json json;
      std::string text;
      kindValues(kind.bit, &json, &text);
      object[kind.name] = json;
    }
    return jsonLine(object);
  }
  std::string lines;
  for (const Kind& kind : kKinds) {
    if ((gWatched & kind.bit) != 0) lines += valueLine(kind.bit, "snapshot");
  }
  return lines;
}

// The library's callback, on its delivering thread: prints the notification's line (in watch
// mode, once the snapshot is out) and follows the status-response pattern. Nothing here blocks
// for long except a full standard output.
void onNotification(sysInfoType kind) {
  Shared& s = shared();
  kivo_sync::MutexLock<kivo_sync::Mutex> lock(s.mutex);
  // This thread is done with whatever message came before: a pending response is complete.
  if (s.statusPending) finishStatusResponse(s);
  // When that was the first response, its snapshot comes before this notification's line.
  if (s.handshakeDone && !s.snapshotShown) {
    s.snapshotShown = true;
    output(s, snapshot(true));
  }
  const Clock::time_point start = Clock::now();
  if (kind == kivo_sysinfocache::SYSINFO_CONNECTION_STATUS && s.afterGpsLock &&
      start - s.gpsLockEnd <= kStatusGap) {
    s.statusPending = true;
    s.statusAt = start;
    wakeMain();
  }
  s.afterGpsLock = kind == kivo_sysinfocache::SYSINFO_GPS_LOCK;
  if (!gOnce && s.snapshotShown && (gWatched & kind) != 0) {
    outputCounted(s, valueLine(kind, "notification"));
  }
  if (s.afterGpsLock) s.gpsLockEnd = Clock::now();
}

struct Request {
  enum Type { kStatus, kConnect, kDisconnect } type;
  std::string name;
};

struct Options {
  std::string clientName = kProgram;
  unsigned int mask = 0xff;
  bool json = false;
  TimeFormat timeFormat = TimeFormat::kWall;
  std::vector<Request> requests;
  bool sendOnly = false;
  bool once = false;
  unsigned long long count = 0;
  double timeoutSeconds = -1;  // negative: none
};

// How long the monitor waits for the status handshake before it shows the cache as it is: in
// watch mode, and for --once without --timeout. The library asks at once and again a second
// later.
constexpr double kHandshakeWaitSeconds = 3.0;

void printUsage(FILE* out) {
  std::fprintf(out,
               "Usage: %s [OPTION]...\n"
               "Subscribes to kivo_sysinfocache under a client name, waits for the status\n"
               "handshake, prints a snapshot of what the cache holds (one line per kind), then\n"
               "one line per notification: a time stamp, the kind, and the values the cache holds\n"
               "for it. With --once it prints the snapshot and exits.\n"
               "\n"
               "  -n, --name NAME       client name (default %s); it also names the receiving\n"
               "                        socket: <socket root> + NAME, see KIVO_HOST_SOCKET_ROOT\n"
               "  -w, --watch KINDS     comma-separated kinds to show (default all):\n"
               "                        connection, gpslock, mccmnc, tac, throttle,\n"
               "                        dgnss-start, dgnss-stop, dgnss-nmea, or all\n"
               "  -1, --once            wait for the status handshake (at most --timeout, default\n"
               "                        %.0f s), print the snapshot and exit\n"
               "  -j, --json            one JSON object per line instead of text (with --once:\n"
               "                        one object holding every kind)\n"
               "      --timestamps=FORMAT  time stamps of text lines: wall (local time of day,\n"
               "                        the default), iso (RFC 3339, UTC), monotonic (seconds of\n"
               "                        CLOCK_MONOTONIC), relative (@SECONDS since the start)\n"
               "      --request-status  send a forced status request after subscribing\n"
               "      --connect NAME    send a connect-backhaul request for NAME\n"
               "      --disconnect NAME send a disconnect-backhaul request for NAME\n"
               "                        (requests go out in the order given, one line each)\n"
               "      --send-only       exit after sending the requests\n"
               "  -c, --count N         exit after N update lines (the snapshot not counted)\n"
               "  -t, --timeout SECS    stop after SECS seconds (fractions allowed)\n"
               "  -h, --help            show this help\n"
               "      --version         show the version\n"
               "\n"
               "Environment: KIVO_HOST_SOCKET_ROOT (socket root; default a private folder of the\n"
               "user, $XDG_RUNTIME_DIR/kivo_sysinfocache), KIVO_HOST_LOG_LEVEL (the library's log\n"
               "on standard error; default 3: errors and warnings).\n"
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

bool parseWatch(const std::string& list, unsigned int* mask) {
  *mask = 0;
  std::string::size_type start = 0;
  for (;;) {
    const std::string::size_type comma = list.find(',', start);
    const std::string word = list.substr(start, comma == std::string::npos ? comma : comma - start);
    bool known = false;
    if (word == "all") {
      *mask |= 0xff;
      known = true;
    }
    for (const Kind& kind : kKinds) {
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

// Parses the command line; returns -1 to go on, else the status to exit with.
int parseOptions(int argc, char** argv, Options* options) {
  enum { kRequestStatus = 256, kConnect, kDisconnect, kSendOnly, kTimestamps, kVersion };
  static const option kLongOptions[] = {
      {"name", required_argument, nullptr, 'n'},
      {"watch", required_argument, nullptr, 'w'},
      {"once", no_argument, nullptr, '1'},
      {"json", no_argument, nullptr, 'j'},
      {"timestamps", required_argument, nullptr, kTimestamps},
      {"request-status", no_argument, nullptr, kRequestStatus},
      {"connect", required_argument, nullptr, kConnect},
      {"disconnect", required_argument, nullptr, kDisconnect},
      {"send-only", no_argument, nullptr, kSendOnly},
      {"count", required_argument, nullptr, 'c'},
      {"timeout", required_argument, nullptr, 't'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    const int opt = getopt_long(argc, argv, ":n:w:1jc:t:h", kLongOptions, nullptr);
    if (opt == -1) break;
    switch (opt) {
      case 'n':
        options->clientName = optarg;
        break;
      case 'w':
        if (!parseWatch(optarg, &options->mask)) return kExitUsage;
        break;
      case '1':
        options->once = true;
        break;
      case 'j':
        options->json = true;
        break;
      case kTimestamps:
        if (!parseTimeFormat(optarg, &options->timeFormat)) {
          std::fprintf(stderr,
                       "%s: --timestamps takes wall, iso, monotonic or relative, not \"%s\"\n",
                       kProgram, optarg);
          return kExitUsage;
        }
        break;
      case kRequestStatus:
        options->requests.push_back({Request::kStatus, std::string()});
        break;
      case kConnect:
        options->requests.push_back({Request::kConnect, optarg});
        break;
      case kDisconnect:
        options->requests.push_back({Request::kDisconnect, optarg});
        break;
      case kSendOnly:
        options->sendOnly = true;
        break;
      case 'c':
        if (!kivo_tools::parseCount(optarg, &options->count)) {
          std::fprintf(stderr, "%s: --count needs a whole number of 1 or more, not \"%s\"\n",
                       kProgram, optarg);
          return kExitUsage;
        }
        break;
      case 't':
        if (!kivo_tools::parseSeconds(optarg, &options->timeoutSeconds)) {
          std::fprintf(stderr, "%s: --timeout needs seconds (0 to 86400), not \"%s\"\n", kProgram,
                       optarg);
          return kExitUsage;
        }
        break;
      case 'h':
        printUsage(stdout);
        return kivo_tools::finishOutput(kProgram) ? kExitOk : kExitSystem;
      case kVersion:
        kivo_tools::printVersion(kProgram);
        return kivo_tools::finishOutput(kProgram) ? kExitOk : kExitSystem;
      default:  // '?' or ':' (the leading ':' of the option string keeps getopt quiet)
        kivo_tools::reportBadOption(kProgram, opt, argv);
        return kExitUsage;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "%s: unexpected argument \"%s\"; try '%s --help'.\n", kProgram,
                 argv[optind], kProgram);
    return kExitUsage;
  }
  if (options->clientName.empty()) {
    std::fprintf(stderr, "%s: the client name (--name) must not be empty\n", kProgram);
    return kExitUsage;
  }
  if (options->sendOnly && options->requests.empty()) {
    std::fprintf(stderr,
                 "%s: --send-only needs a request to send (--request-status, --connect, "
                 "--disconnect)\n",
                 kProgram);
    return kExitUsage;
  }
  if (options->once && (options->sendOnly || options->count != 0)) {
    std::fprintf(stderr, "%s: --once prints the snapshot alone: not with %s\n", kProgram,
                 options->sendOnly ? "--send-only" : "--count");
    return kExitUsage;
  }
  return -1;
}

enum class SendResult { kUnreported, kSent, kFailed };

// The line that reports one request's send result.
std::string requestLine(const Request& request, SendResult result) {
  static const char* const kNames[] = {"status", "connect-backhaul", "disconnect-backhaul"};
  const char* name = kNames[request.type];
  if (gJsonOutput) {
    Json line = jsonStamp();
    line["request"] = name;
    if (request.type != Request::kStatus) line["name"] = request.name;
    if (result == SendResult::kUnreported) {
      line["sent"] = nullptr;
    } else {
      line["sent"] = result == SendResult::kSent;
    }
    return jsonLine(line);
  }
  std::string text = textTime() + " request " + name;
  if (request.type != Request::kStatus) text += " name=" + kivo_tools::quoteText(request.name);
  switch (result) {
    case SendResult::kUnreported:
      text += " sent=unreported";
      break;
    case SendResult::kSent:
      text += " sent=yes";
      break;
    case SendResult::kFailed:
      text += " sent=no";
      break;
  }
  return text + "\n";
}

SendResult resultOf(bool sent) { return sent ? SendResult::kSent : SendResult::kFailed; }

// Sends the requests in order; false when a backhaul request could not be sent. The library
// reports no result for a status request.
bool sendRequests(const std::vector<Request>& requests) {
  auto* channel = kivo_sysinfocache::SysInfoCacheHalChannel::getInstance();
  bool allSent = true;
  for (const Request& request : requests) {
    SendResult result = SendResult::kUnreported;
    switch (request.type) {
      case Request::kStatus:
        channel->requestStatusUpdate(request.name, true);
        break;
      case Request::kConnect:
        result = resultOf(channel->requestConnectBackhaul(request.name));
        break;
      case Request::kDisconnect:
        result = resultOf(channel->requestDisconnectBackhaul(request.name));
        break;
    }
    if (result == SendResult::kFailed) allSent = false;
    Shared& s = shared();
    kivo_sync::MutexLock<kivo_sync::Mutex> lock(s.mutex);
    output(s, requestLine(request, result));
  }
  return allSent;
}

std::string maskNames(unsigned int mask) {
  std::string names;
  for (const Kind& kind : kKinds) {
    if ((mask & kind.bit) == 0) continue;
    if (!names.empty()) names += ",";
    names += kind.name;
  }
  return names;
}

// Reports a failed write to standard output; true if there was one.
bool outputFailed() {
  Shared& s = shared();
  kivo_sync::MutexLock<kivo_sync::Mutex> lock(s.mutex);
  if (s.writeError == 0) return false;
  std::fprintf(stderr, "%s: cannot write to standard output: %s\n", kProgram,
               std::strerror(s.writeError));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  kivo_tools::ensureStandardFds();
  gStartMonotonic = now(CLOCK_MONOTONIC);
  // Before the library starts any thread: the stop signals then reach only the signalfd.
  const int signalFd = kivo_tools::stopSignalsFd(kProgram);
  if (signalFd < 0) return kExitSystem;

  Options options;
  const int parsed = parseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;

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
  const std::string socketPath = kivo_host::socketPathForName(options.clientName);

  gJsonOutput = options.json;
  gTimeFormat = options.timeFormat;
  gWatched = options.mask;
  gCountLimit = options.count;
  gOnce = options.once;
  // Left open until the process ends: the library's delivering thread may write to it until then.
  gWakeFd = wake.writeEnd.release();

  std::fprintf(stderr, "%s: subscribing as \"%s\" (socket %s), watching %s\n", kProgram,
               options.clientName.c_str(), socketPath.c_str(), maskNames(options.mask).c_str());
  std::string name = options.clientName;
  // The status response is recognised by its GPS-lock and connection notifications, so those
  // two are always subscribed; only the watched kinds are printed.
  kivo_sysinfocache::SysInfoCacheHalChannel::getInstance()->subscribeClient(
      name,
      options.mask | kivo_sysinfocache::SYSINFO_GPS_LOCK |
          kivo_sysinfocache::SYSINFO_CONNECTION_STATUS,
      &onNotification);

  // The receiver binds while subscribeClient runs; allow for a platform that binds a little later.
  // The socket must be this process's own: another monitor of the same name that started at the
  // same moment may have bound it first, and then this one would receive nothing.
  const Clock::time_point bindDeadline = Clock::now() + std::chrono::seconds(3);
  while (!kivo_host::socketFileBoundHere(socketPath)) {
    if (Clock::now() >= bindDeadline) {
      if (kivo_host::endpointLive(options.clientName)) {
        std::fprintf(stderr,
                     "%s: the socket %s belongs to another endpoint (another monitor named "
                     "\"%s\"?), not to this one\n",
                     kProgram, socketPath.c_str(), options.clientName.c_str());
      } else {
        std::fprintf(stderr, "%s: the receiving socket %s was not created (see the log above)\n",
                     kProgram, socketPath.c_str());
      }
      return kExitNoEndpoint;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const bool allSent = sendRequests(options.requests);
  if (outputFailed()) return kExitSystem;
  if (!allSent) return kExitSendFailed;
  if (options.sendOnly) return kExitOk;

  const Clock::time_point start = Clock::now();
  const auto after = [&](double seconds) {
    return start +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  const bool haveTimeout = options.timeoutSeconds >= 0;
  const Clock::time_point deadline = after(haveTimeout ? options.timeoutSeconds : 0);
  const Clock::time_point handshakeDeadline =
      options.once && haveTimeout ? deadline
      : haveTimeout && options.timeoutSeconds < kHandshakeWaitSeconds
          ? deadline
          : after(kHandshakeWaitSeconds);
  pollfd fds[2] = {{signalFd, POLLIN, 0}, {wake.readEnd.get(), POLLIN, 0}};
  for (;;) {
    const Clock::time_point now = Clock::now();
    bool snapshotDue = false;
    bool handshakeDone = false;
    bool countReached = false;
    Clock::time_point wakeAt = Clock::time_point::max();
    {
      Shared& s = shared();
      kivo_sync::MutexLock<kivo_sync::Mutex> lock(s.mutex);
      // A response is complete kSettle after its connection notification (or at the next
      // notification). The cache's known flag tells nothing here: it is true from the start, so
      // it would show the snapshot before the TAC and MCC/MNC that follow it are written.
      if (s.statusPending && now >= s.statusAt + kSettle) finishStatusResponse(s);
      if (s.statusPending) wakeAt = s.statusAt + kSettle;
      handshakeDone = s.handshakeDone;
      if (!s.snapshotShown && (handshakeDone || now >= handshakeDeadline)) {
        snapshotDue = true;
        s.snapshotShown = true;
        if (!handshakeDone) {
          std::fprintf(stderr,
                       "%s: no status response within %.1f s: the snapshot shows the "
                       "cache as it is (is the HAL side running, under the same socket "
                       "root?)\n",
                       kProgram, std::chrono::duration<double>(handshakeDeadline - start).count());
        }
        output(s, snapshot(handshakeDone));
      }
      if (!s.snapshotShown) wakeAt = std::min(wakeAt, handshakeDeadline);
      snapshotDue = s.snapshotShown;  // shown here or by the callback
      countReached = gCountLimit != 0 && s.counted >= gCountLimit;
    }
    if (outputFailed()) return kExitSystem;
    if (countReached) return kExitOk;
    if (snapshotDue && options.once) return handshakeDone ? kExitOk : kExitNoHandshake;
    if (haveTimeout) {
      if (now >= deadline) return options.count != 0 ? kExitTooFew : kExitOk;
      wakeAt = std::min(wakeAt, deadline);
    }
    const int waitMs = kivo_tools::pollTimeoutMs(wakeAt != Clock::time_point::max()
                                                     ? std::optional<Clock::time_point>(wakeAt)
                                                     : std::nullopt,
                                                 now);
    const int ready = ::poll(fds, 2, waitMs);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "%s: poll failed: %s\n", kProgram, std::strerror(errno));
      return kExitSystem;
    }
    if (ready <= 0) continue;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      (void)!::read(signalFd, &info, sizeof info);
      unsigned long long counted = 0;
      {
        Shared& s = shared();
        kivo_sync::MutexLock<kivo_sync::Mutex> lock(s.mutex);
        counted = s.counted;
      }
      std::fprintf(stderr, "%s: stopped by signal %u after %llu update lines\n", kProgram,
                   info.ssi_signo, counted);
      return outputFailed() ? kExitSystem : kExitOk;
    }
    if (fds[1].revents != 0) {
      kivo_tools::drainWakePipe(wake.readEnd.get());
    }
  }
}
