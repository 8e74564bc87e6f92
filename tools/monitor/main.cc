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

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <kivo_host/host_platform.h>
#include <kivo_sysinfocache/kivo_sysinfocache.h>
#include <nlohmann/json.hpp>

#include "common/cli_support.h"
#include "common/endpoint_check.h"
#include "common/text_escape.h"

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

// Set by main before subscribeClient and only read afterwards: the library starts the thread that
// runs the callback inside subscribeClient, after these writes. All are trivially destructible,
// so a callback still running while the process exits finds them intact.
bool gJsonOutput = false;
unsigned long long gCountLimit = 0;  // 0: no limit
int gWakeFd = -1;                    // the write end of the self-pipe to the main thread
std::atomic<unsigned long long> gSeen{0};

// The local time, "HH:MM:SS.mmm" for text lines, ISO 8601 with the zone offset for JSON.
std::string timeStamp(bool iso) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char base[40];
  std::strftime(base, sizeof base, iso ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &local);
  char out[64];
  const int millis = static_cast<int>(now.tv_nsec / 1000000);
  if (iso) {
    char zone[8];
    std::strftime(zone, sizeof zone, "%z", &local);
    std::snprintf(out, sizeof out, "%s.%03d%s", base, millis, zone);
  } else {
    std::snprintf(out, sizeof out, "%s.%03d", base, millis);
  }
  return out;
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

// One notification line with the values the cache holds now for `kind`.
std::string notificationLine(sysInfoType kind) {
  ISysInfoCache* cache = kivo_sysinfocache::getSysInfoCache();
  Json json;
  std::string text;
  switch (kind) {
    case kivo_sysinfocache::SYSINFO_CONNECTION_STATUS: {
      const bool connected = cache->isConnected();
      const bool mobile = cache->isMobileConnected();
      const bool wifi = cache->isWifiConnected();
      const bool mobileChanged = cache->isMobileStatusChanged();
      const bool wifiChanged = cache->isWifiStatusChanged();
      const std::string handle = hexHandle(cache->getActiveHandle());
      json = {{"connected", connected},
              {"mobile", mobile},
              {"wifi", wifi},
              {"mobile_changed", mobileChanged},
              {"wifi_changed", wifiChanged},
              {"active_handle", handle}};
      text = std::string("connected=") + yesNo(connected) + " mobile=" + yesNo(mobile) +
             " wifi=" + yesNo(wifi) + " mobile_changed=" + yesNo(mobileChanged) +
             " wifi_changed=" + yesNo(wifiChanged) + " active_handle=" + handle;
      break;
    }
    case kivo_sysinfocache::SYSINFO_GPS_LOCK: {
      const bool unlocked = cache->isGpsUnlocked();
      json = {{"unlocked", unlocked}};
      text = std::string("unlocked=") + yesNo(unlocked);
      break;
    }
    case kivo_sysinfocache::SYSINFO_MCC_MNC: {
      const std::string mccmnc = cache->getMccMnc();
      const std::string country = cache->getCountry();
      json = {{"mccmnc", mccmnc}, {"country", country}};
      text =
          "mccmnc=" + kivo_tools::quoteText(mccmnc) + " country=" + kivo_tools::quoteText(country);
      break;
    }
    case kivo_sysinfocache::SYSINFO_TAC: {
      const std::string tac = cache->getTac();
      json = {{"tac", tac}};
      text = "tac=" + kivo_tools::quoteText(tac);
      break;
    }
    case kivo_sysinfocache::SYSINFO_PYRA_THROTTLE: {
      const bool enabled = cache->getPyraThrottleStatus();
      json = {{"enabled", enabled}};
      text = std::string("enabled=") + yesNo(enabled);
      break;
    }
    case kivo_sysinfocache::SYSINFO_DGNSS_START: {
      const std::string params = cache->getNtripParams();
      json = {{"ntrip_params", params}};
      text = "ntrip_params=" + kivo_tools::quoteText(params);
      break;
    }
    case kivo_sysinfocache::SYSINFO_DGNSS_STOP: {
      const bool stopped = cache->isDgnssSourceStopped();
      json = {{"stopped", stopped}};
      text = std::string("stopped=") + yesNo(stopped);
      break;
    }
    case kivo_sysinfocache::SYSINFO_DGNSS_NMEA: {
      const std::string nmea = cache->getDgnssNmea();
      json = {{"nmea", nmea}};
      text = "nmea=" + kivo_tools::quoteText(nmea);
      break;
    }
    default: {
      char bits[16];
      std::snprintf(bits, sizeof bits, "0x%x", static_cast<unsigned>(kind));
      json = {{"bits", bits}};
      text = std::string("bits=") + bits;
      break;
    }
  }
  if (gJsonOutput) {
    Json line = {{"time", timeStamp(true)}, {"kind", kindName(kind)}};
    line.update(json);
    return jsonLine(line);
  }
  return timeStamp(false) + " " + kindName(kind) + " " + text + "\n";
}

// The library's callback, on its delivering thread: formats one line and writes it with one
// write, and wakes the main thread when the wanted count is reached. Nothing here blocks for
// long or touches state that the main thread writes.
void onNotification(sysInfoType kind) {
  const unsigned long long seen = gSeen.fetch_add(1, std::memory_order_relaxed) + 1;
  if (gCountLimit != 0 && seen > gCountLimit) return;
  kivo_tools::writeAll(STDOUT_FILENO, notificationLine(kind));
  if (seen == gCountLimit) {
    const char byte = 1;
    (void)!::write(gWakeFd, &byte, 1);
  }
}

struct Request {
  enum Type { kStatus, kConnect, kDisconnect } type;
  std::string name;
};

struct Options {
  std::string clientName = kProgram;
  unsigned int mask = 0xff;
  bool json = false;
  std::vector<Request> requests;
  bool sendOnly = false;
  unsigned long long count = 0;
  double timeoutSeconds = -1;  // negative: none
};

void printUsage(FILE* out) {
  std::fprintf(out,
               "Usage: %s [OPTION]...\n"
               "Subscribes to kivo_sysinfocache under a client name and prints one line per\n"
               "notification: a time stamp, the kind, and the values the cache holds for it.\n"
               "\n"
               "  -n, --name NAME       client name (default %s); it also names the receiving\n"
               "                        socket: <socket root> + NAME, see KIVO_HOST_SOCKET_ROOT\n"
               "  -w, --watch KINDS     comma-separated kinds to subscribe to (default all):\n"
               "                        connection, gpslock, mccmnc, tac, throttle,\n"
               "                        dgnss-start, dgnss-stop, dgnss-nmea, or all\n"
               "  -j, --json            one JSON object per line instead of text\n"
               "      --request-status  send a forced status request after subscribing\n"
               "      --connect NAME    send a connect-backhaul request for NAME\n"
               "      --disconnect NAME send a disconnect-backhaul request for NAME\n"
               "                        (requests go out in the order given, one line each)\n"
               "      --send-only       exit after sending the requests\n"
               "  -c, --count N         exit after N notifications\n"
               "  -t, --timeout SECS    stop after SECS seconds (fractions allowed)\n"
               "  -h, --help            show this help\n"
               "\n"
               "Environment: KIVO_HOST_SOCKET_ROOT (socket root, default /), KIVO_HOST_LOG_LEVEL\n"
               "(the library's log on standard error; default 3: errors and warnings).\n"
               "\n"
               "Exit status:\n"
               "  0  done: --count reached, --timeout passed without --count, --send-only, or\n"
               "     stopped by SIGINT, SIGTERM or SIGHUP\n"
               "  1  a connect or disconnect request could not be sent\n"
               "  2  usage error\n"
               "  3  the receiving socket cannot be created\n"
               "  4  --timeout passed before --count notifications arrived\n"
               "  5  a system call that the monitor needs failed (signals, pipe, poll)\n",
               kProgram, kProgram);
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
      std::fprintf(stderr, "%s: unknown kind \"%s\" in --watch (see --help)\n", kProgram,
                   word.c_str());
      return false;
    }
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Parses the command line; returns -1 to go on, else the status to exit with.
int parseOptions(int argc, char** argv, Options* options) {
  enum { kRequestStatus = 256, kConnect, kDisconnect, kSendOnly };
  static const option kLongOptions[] = {
      {"name", required_argument, nullptr, 'n'},
      {"watch", required_argument, nullptr, 'w'},
      {"json", no_argument, nullptr, 'j'},
      {"request-status", no_argument, nullptr, kRequestStatus},
      {"connect", required_argument, nullptr, kConnect},
      {"disconnect", required_argument, nullptr, kDisconnect},
      {"send-only", no_argument, nullptr, kSendOnly},
      {"count", required_argument, nullptr, 'c'},
      {"timeout", required_argument, nullptr, 't'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  for (;;) {
    const int opt = getopt_long(argc, argv, "n:w:jc:t:h", kLongOptions, nullptr);
    if (opt == -1) break;
    switch (opt) {
      case 'n':
        options->clientName = optarg;
        break;
      case 'w':
        if (!parseWatch(optarg, &options->mask)) return kExitUsage;
        break;
      case 'j':
        options->json = true;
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
        return kExitOk;
      default:  // getopt_long has printed what is wrong
        std::fprintf(stderr, "Try '%s --help'.\n", kProgram);
        return kExitUsage;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "%s: unexpected argument \"%s\"; try '%s --help'.\n", kProgram,
                 argv[optind], kProgram);
    return kExitUsage;
  }
  if (options->clientName.empty()) {
    std::fprintf(stderr, "%s: the client name must not be empty\n", kProgram);
    return kExitUsage;
  }
  if (options->sendOnly && options->requests.empty()) {
    std::fprintf(stderr, "%s: --send-only needs a request to send\n", kProgram);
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
    Json line = {{"time", timeStamp(true)}, {"request", name}};
    if (request.type != Request::kStatus) line["name"] = request.name;
    if (result == SendResult::kUnreported) {
      line["sent"] = nullptr;
    } else {
      line["sent"] = result == SendResult::kSent;
    }
    return jsonLine(line);
  }
  std::string text = timeStamp(false) + " request " + name;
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
    kivo_tools::writeAll(STDOUT_FILENO, requestLine(request, result));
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

}  // namespace

int main(int argc, char** argv) {
  kivo_tools::ensureStandardFds();
  // Before the library starts any thread: the stop signals then reach only the signalfd.
  const int signalFd = kivo_tools::blockStopSignalsToFd();
  if (signalFd < 0) {
    std::fprintf(stderr, "%s: cannot set up signal handling: %s\n", kProgram, std::strerror(errno));
    return kExitSystem;
  }

  Options options;
  const int parsed = parseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "%s: cannot make a pipe: %s\n", kProgram, std::strerror(errno));
    return kExitSystem;
  }

  // subscribeClient reports nothing, and the receiver it makes only logs a failure to bind: look
  // at the socket file first, and afterwards see that it was bound.
  const std::string socketPath = kivo_host::socketPathForName(options.clientName);
  const kivo_tools::EndpointCheck check = kivo_tools::checkEndpointPath(socketPath);
  if (!check.usable) {
    std::fprintf(stderr, "%s: cannot receive as \"%s\": %s\n", kProgram, options.clientName.c_str(),
                 check.problem.c_str());
    return kExitNoEndpoint;
  }

  gJsonOutput = options.json;
  gCountLimit = options.count;
  gWakeFd = wake[1];

  std::fprintf(stderr, "%s: subscribing as \"%s\" (socket %s), watching %s\n", kProgram,
               options.clientName.c_str(), socketPath.c_str(), maskNames(options.mask).c_str());
  std::string name = options.clientName;
  kivo_sysinfocache::SysInfoCacheHalChannel::getInstance()->subscribeClient(name, options.mask,
                                                                            &onNotification);

  // The receiver binds while subscribeClient runs; allow for a platform that binds a little later.
  // The socket must be this process's own: another monitor of the same name that started at the
  // same moment may have bound it first, and then this one would receive nothing.
  const Clock::time_point bindDeadline = Clock::now() + std::chrono::seconds(3);
  while (!kivo_host::socketFileBoundHere(socketPath)) {
    if (Clock::now() >= bindDeadline) {
      if (kivo_tools::endpointLive(socketPath)) {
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

  if (!sendRequests(options.requests)) return kExitSendFailed;
  if (options.sendOnly) return kExitOk;

  const bool haveTimeout = options.timeoutSeconds >= 0;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(haveTimeout ? options.timeoutSeconds : 0));
  pollfd fds[2] = {{signalFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
  for (;;) {
    int waitMs = -1;
    if (haveTimeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return options.count != 0 ? kExitTooFew : kExitOk;
      waitMs = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
    }
    const int ready = ::poll(fds, 2, waitMs);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "%s: poll failed: %s\n", kProgram, std::strerror(errno));
      return kExitSystem;
    }
    if (ready <= 0) continue;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      (void)!::read(signalFd, &info, sizeof info);
      std::fprintf(stderr, "%s: stopped by signal %u after %llu notifications\n", kProgram,
                   info.ssi_signo, gSeen.load());
      return kExitOk;
    }
    if (fds[1].revents != 0) return kExitOk;  // the wanted count was reached
  }
}
