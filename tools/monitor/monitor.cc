// The monitor's logic: see monitor.h.
#include "monitor/monitor.h"

#include <poll.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <kivo_host/host_platform.h>
#include <nlohmann/json.hpp>

#include "common/cli_support.h"
#include "common/text_escape.h"

namespace kivo_tools {
namespace {

using kivo_sysinfocache::ISysInfoCache;
using kivo_sysinfocache::sysInfoType;
using Clock = Monitor::Clock;
// Keys in the order they are set: time and kind first.
using Json = nlohmann::ordered_json;

const char* kindName(sysInfoType bit) {
  for (const MonitorKind& kind : kMonitorKinds) {
    if (kind.bit == bit) return kind.name;
  }
  return "unknown";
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

// The id of this boot of the machine, which tells whose monotonic clock a time belongs to (the
// clock starts again at every boot); null where the kernel does not say.
const Json& bootId() {
  static const Json* const id = [] {
    char text[64] = {};
    std::FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "re");
    const bool read = file != nullptr && std::fgets(text, sizeof text, file) != nullptr;
    if (file != nullptr) std::fclose(file);
    std::string value = read ? text : "";
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return new Json(value.empty() ? Json(nullptr) : Json(value));
  }();
  return *id;
}

// The first keys of every JSON object: its class (what it is: "value", "request" or "snapshot"),
// the time in UTC, the monotonic time in seconds and the boot that clock belongs to.
Json jsonStamp(const char* objectClass) {
  const timespec mono = now(CLOCK_MONOTONIC);
  // To the millisecond, as the time.
  const long long millis = static_cast<long long>(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000;
  return {{"class", objectClass},
          {"time", isoTime(now(CLOCK_REALTIME))},
          {"monotonic", static_cast<double>(millis) / 1000.0},
          {"boot_id", bootId()}};
}

std::string hexHandle(uint64_t handle) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%" PRIx64, handle);
  return text;
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

std::string escapeJsonDisplayControls(std::string_view json) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json[i]);
    unsigned int code = 0;
    std::size_t length = 1;
    if (byte == 0x7f) {
      code = 0x7f;
    } else if (byte == 0xc2 && i + 1 < json.size()) {
      const auto next = static_cast<unsigned char>(json[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        code = next;  // U+0080 to U+009F, the C1 controls
        length = 2;
      }
    } else if (byte == 0xe2 && i + 2 < json.size()) {
      const auto second = static_cast<unsigned char>(json[i + 1]);
      const auto third = static_cast<unsigned char>(json[i + 2]);
      const unsigned int candidate = 0x2000u | ((second & 0x3fu) << 6) | (third & 0x3fu);
      if ((second == 0x80 && third >= 0xaa && third <= 0xae) ||  // U+202A to U+202E
          (second == 0x81 && third >= 0xa6 && third <= 0xa9)) {  // U+2066 to U+2069
        code = candidate;
        length = 3;
      }
    }
    if (code == 0) {
      out.push_back(static_cast<char>(byte));
      continue;
    }
    out.append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(code >> shift) & 0xf]);
    i += length - 1;
  }
  return out;
}

namespace {

// One JSON object as output: one line, or with --json=pretty an indented object over several.
// Texts from the HAL side need not be UTF-8: invalid sequences become U+FFFD. The dump escapes the
// C0 controls; DEL, the C1 controls and the bidirectional overrides and isolates, which it passes,
// are escaped after it (the dump is valid UTF-8 then, and they can only be inside strings).
std::string jsonLine(const Json& object, bool pretty) {
  return escapeJsonDisplayControls(
             object.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace)) +
         "\n";
}

// The text that stands for a value the HAL side has not reported since the monitor started.
constexpr const char kNotReported[] = "--";

// One field of a kind's values: the JSON value and the text form.
struct Field {
  const char* key;
  Json json;
  std::string text;
};

// What the cache holds now for `kind`, field by field.
std::vector<Field> kindFields(sysInfoType kind) {
  ISysInfoCache* cache = kivo_sysinfocache::getSysInfoCache();
  const auto flag = [](const char* key, bool value) { return Field{key, value, yesNo(value)}; };
  const auto text = [](const char* key, const std::string& value) {
    return Field{key, value, quoteText(value)};
  };
  switch (kind) {
    case kivo_sysinfocache::SYSINFO_CONNECTION_STATUS: {
      const std::string handle = hexHandle(cache->getActiveHandle());
      return {flag("connected", cache->isConnected()),
              flag("mobile", cache->isMobileConnected()),
              flag("wifi", cache->isWifiConnected()),
              flag("mobile_changed", cache->isMobileStatusChanged()),
              flag("wifi_changed", cache->isWifiStatusChanged()),
              Field{"active_handle", handle, handle},
              flag("known", cache->isConnectionStatusKnown())};
    }
    case kivo_sysinfocache::SYSINFO_GPS_LOCK:
      return {flag("unlocked", cache->isGpsUnlocked())};
    case kivo_sysinfocache::SYSINFO_MCC_MNC:
      return {text("mccmnc", cache->getMccMnc()), text("country", cache->getCountry())};
    case kivo_sysinfocache::SYSINFO_TAC:
      return {text("tac", cache->getTac())};
    case kivo_sysinfocache::SYSINFO_PYRA_THROTTLE:
      return {flag("enabled", cache->getPyraThrottleStatus())};
    case kivo_sysinfocache::SYSINFO_DGNSS_START:
      return {text("ntrip_params", cache->getNtripParams())};
    case kivo_sysinfocache::SYSINFO_DGNSS_STOP:
      return {flag("stopped", cache->isDgnssSourceStopped())};
    case kivo_sysinfocache::SYSINFO_DGNSS_NMEA:
      return {text("nmea", cache->getDgnssNmea())};
  }
  char bits[16];
  std::snprintf(bits, sizeof bits, "0x%x", static_cast<unsigned>(kind));
  return {Field{"bits", bits, bits}};
}

// The values of `kind` as JSON fields and as the text "key=value ...": what the cache holds, or,
// for a kind not `reported`, null and "--" for every field (the cache's defaults are not values
// the HAL side gave).
void kindValues(sysInfoType kind, bool reported, Json* json, std::string* text) {
  *json = Json::object();
  text->clear();
  for (Field& field : kindFields(kind)) {
    (*json)[field.key] = reported ? std::move(field.json) : Json(nullptr);
    if (!text->empty()) text->push_back(' ');
    *text += std::string(field.key) + "=" + (reported ? field.text : kNotReported);
  }
}

}  // namespace

std::string maskNames(unsigned int mask) {
  std::string names;
  for (const MonitorKind& kind : kMonitorKinds) {
    if ((mask & kind.bit) == 0) continue;
    if (!names.empty()) names += ",";
    names += kind.name;
  }
  return names;
}

Monitor::Monitor(MonitorOptions options, WakePipe wake, int outFd, StatusTiming timing)
    : mOptions(std::move(options)),
      mWake(std::move(wake)),
      mOutFd(outFd),
      mTiming(timing),
      mStartMonotonic(now(CLOCK_MONOTONIC)) {}

void Monitor::wakeMain() { wakeMainThread(mWake.writeEnd.get()); }

// The time stamp of a text line, as --timestamps says.
std::string Monitor::textTime() const {
  switch (mOptions.timeFormat) {
    case TimeFormat::kIso:
      return isoTime(now(CLOCK_REALTIME));
    case TimeFormat::kMonotonic:
      return secondsText(now(CLOCK_MONOTONIC));
    case TimeFormat::kRelative: {
      // As the simulator writes its times: "@SECONDS" since the start, to the millisecond.
      const timespec t = now(CLOCK_MONOTONIC);
      const double elapsed = static_cast<double>(t.tv_sec - mStartMonotonic.tv_sec) +
                             static_cast<double>(t.tv_nsec - mStartMonotonic.tv_nsec) / 1e9;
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

std::string Monitor::valueLine(sysInfoType kind, const char* source) const {
  Json json;
  std::string text;
  kindValues(kind, (mReported & kind) != 0, &json, &text);
  if (mOptions.json) {
    Json line = jsonStamp("value");
    line["source"] = source;
    line["kind"] = kindName(kind);
    line.update(json);
    return jsonLine(line, mOptions.prettyJson);
  }
  return textTime() + " " + kindName(kind) + " " + text + "\n";
}

void Monitor::output(const std::string& text) {
  if (mWriteError != 0) return;
  if (!writeAll(mOutFd, text)) {
    mWriteError = errno != 0 ? errno : EIO;
    wakeMain();
  }
}

void Monitor::outputCounted(const std::string& text) {
  if (mOptions.count != 0 && mCounted >= mOptions.count) return;
  output(text);
  if (++mCounted == mOptions.count) wakeMain();
}

void Monitor::finishStatusResponse() {
  mStatusPending = false;
  // A status response carries the TAC and the MCC/MNC (its GPS lock and connection status were
  // notified).
  mReported |= kivo_sysinfocache::SYSINFO_TAC | kivo_sysinfocache::SYSINFO_MCC_MNC;
  if (!mHandshakeDone) {
    mHandshakeDone = true;
    wakeMain();
  }
  // The snapshot, still to come, holds them. One already shown (its wait ended before the first
  // response came) does not: then they are shown here like those of any later response.
  if (!mSnapshotShown) return;
  for (const sysInfoType kind :
       {kivo_sysinfocache::SYSINFO_TAC, kivo_sysinfocache::SYSINFO_MCC_MNC}) {
    if ((mOptions.mask & kind) != 0) outputCounted(valueLine(kind, "status"));
  }
}

std::string Monitor::snapshot(bool handshakeDone) const {
  if (mOptions.once && mOptions.json) {
    Json object = jsonStamp("snapshot");
    object["source"] = "snapshot";
    object["handshake"] = handshakeDone;
    for (const MonitorKind& kind : kMonitorKinds) {
      if ((mOptions.mask & kind.bit) == 0) continue;
      Json json;
      std::string text;
      kindValues(kind.bit, (mReported & kind.bit) != 0, &json, &text);
      object[kind.name] = json;
    }
    return jsonLine(object, mOptions.prettyJson);
  }
  std::string lines;
  for (const MonitorKind& kind : kMonitorKinds) {
    if ((mOptions.mask & kind.bit) != 0) lines += valueLine(kind.bit, "snapshot");
  }
  return lines;
}

void Monitor::onNotification(sysInfoType kind) {
  kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
  // This thread is done with whatever message came before: a pending response is complete.
  if (mStatusPending) finishStatusResponse();
  mReported |= kind;
  // When that was the first response, its snapshot comes before this notification's line.
  if (mHandshakeDone && !mSnapshotShown) {
    mSnapshotShown = true;
    output(snapshot(true));
  }
  const Clock::time_point start = Clock::now();
  if (kind == kivo_sysinfocache::SYSINFO_CONNECTION_STATUS && mAfterGpsLock &&
      start - mGpsLockEnd <= mTiming.gap) {
    mStatusPending = true;
    mStatusAt = start;
    wakeMain();
  }
  mAfterGpsLock = kind == kivo_sysinfocache::SYSINFO_GPS_LOCK;
  if (!mOptions.once && mSnapshotShown && (mOptions.mask & kind) != 0) {
    outputCounted(valueLine(kind, "notification"));
  }
  if (mAfterGpsLock) mGpsLockEnd = Clock::now();
}

std::string Monitor::requestLine(const MonitorRequest& request, SendResult result) const {
  static const char* const kNames[] = {"status", "connect-backhaul", "disconnect-backhaul"};
  const char* name = kNames[request.type];
  if (mOptions.json) {
    Json line = jsonStamp("request");
    line["request"] = name;
    if (request.type != MonitorRequest::kStatus) line["name"] = request.name;
    if (result == SendResult::kUnreported) {
      line["sent"] = nullptr;
    } else {
      line["sent"] = result == SendResult::kSent;
    }
    return jsonLine(line, mOptions.prettyJson);
  }
  std::string text = textTime() + " request " + name;
  if (request.type != MonitorRequest::kStatus) text += " name=" + quoteText(request.name);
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

bool Monitor::sendRequests() {
  if (mOptions.requests.empty()) return true;
  auto* channel = kivo_sysinfocache::SysInfoCacheHalChannel::getInstance();
  bool allSent = true;
  for (const MonitorRequest& request : mOptions.requests) {
    SendResult result = SendResult::kUnreported;
    switch (request.type) {
      case MonitorRequest::kStatus:
        channel->requestStatusUpdate(request.name, true);
        break;
      case MonitorRequest::kConnect:
        result =
            channel->requestConnectBackhaul(request.name) ? SendResult::kSent : SendResult::kFailed;
        break;
      case MonitorRequest::kDisconnect:
        result = channel->requestDisconnectBackhaul(request.name) ? SendResult::kSent
                                                                  : SendResult::kFailed;
        break;
    }
    if (result == SendResult::kFailed) allSent = false;
    kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
    output(requestLine(request, result));
  }
  return allSent;
}

bool Monitor::outputFailed() {
  kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
  if (mWriteError == 0) return false;
  std::fprintf(stderr, "%s: cannot write to standard output: %s\n", kMonitorProgram,
               std::strerror(mWriteError));
  return true;
}

int Monitor::subscribe(void (*callback)(sysInfoType)) {
  const std::string socketPath = kivo_host::socketPathForName(mOptions.clientName);
  if (!mOptions.quiet) {
    std::fprintf(stderr, "%s: subscribing as %s (socket %s), watching %s\n", kMonitorProgram,
                 quoteText(mOptions.clientName).c_str(), quoteText(socketPath).c_str(),
                 maskNames(mOptions.mask).c_str());
  }
  std::string name = mOptions.clientName;
  kivo_sysinfocache::SysInfoCacheHalChannel::getInstance()->subscribeClient(
      name,
      mOptions.mask | kivo_sysinfocache::SYSINFO_GPS_LOCK |
          kivo_sysinfocache::SYSINFO_CONNECTION_STATUS,
      callback);

  // The host platform's receiver binds while subscribeClient runs, or fails and logs why: no wait,
  // so that a failure ends the run at once whatever --timeout says. The socket must be this
  // process's own: another monitor of the same name that started at the same moment may have
  // bound it first, and then this one would receive nothing.
  if (kivo_host::socketFileBoundHere(socketPath)) return -1;
  if (kivo_host::endpointLive(mOptions.clientName)) {
    std::fprintf(stderr,
                 "%s: the socket %s belongs to another endpoint (another monitor named "
                 "%s?), not to this one\n",
                 kMonitorProgram, quoteText(socketPath).c_str(),
                 quoteText(mOptions.clientName).c_str());
  } else {
    std::fprintf(stderr, "%s: the receiving socket %s was not created (see the log above)\n",
                 kMonitorProgram, quoteText(socketPath).c_str());
  }
  return kMonitorNoEndpoint;
}

void Monitor::removeSocketFile() const {
  (void)kivo_host::removeSocketFileBoundHere(mOptions.clientName);
}

int Monitor::run(int signalFd) {
  const bool allSent = sendRequests();
  if (outputFailed()) return kMonitorSystem;
  if (!allSent) return kMonitorSendFailed;
  if (mOptions.sendOnly) return kMonitorOk;

  const Clock::time_point start = Clock::now();
  const bool haveTimeout = mOptions.timeoutSeconds >= 0;
  const Clock::time_point deadline =
      start + secondsToDuration(haveTimeout ? mOptions.timeoutSeconds : 0);
  // The snapshot waits for the handshake at most kHandshakeWaitSeconds, or up to the timeout when
  // that comes first or --once is given.
  const Clock::time_point handshakeDeadline =
      haveTimeout && (mOptions.once || mOptions.timeoutSeconds < kHandshakeWaitSeconds)
          ? deadline
          : start + secondsToDuration(kHandshakeWaitSeconds);
  pollfd fds[2] = {{signalFd, POLLIN, 0}, {mWake.readEnd.get(), POLLIN, 0}};
  for (;;) {
    const Clock::time_point now = Clock::now();
    bool snapshotDue = false;
    bool handshakeDone = false;
    bool countReached = false;
    Clock::time_point wakeAt = Clock::time_point::max();
    {
      kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
      // A response is complete the settle time after its connection notification (or at the next
      // notification). The cache's known flag tells nothing here: it is true from the start, so
      // it would show the snapshot before the TAC and MCC/MNC that follow it are written.
      if (mStatusPending && now >= mStatusAt + mTiming.settle) finishStatusResponse();
      if (mStatusPending) wakeAt = mStatusAt + mTiming.settle;
      handshakeDone = mHandshakeDone;
      if (!mSnapshotShown && (handshakeDone || now >= handshakeDeadline)) {
        mSnapshotShown = true;
        // A message for the watch mode; for --once the missing response is the run's failure.
        if (!handshakeDone && (mOptions.once || !mOptions.quiet)) {
          std::fprintf(stderr,
                       "%s: no status response within %.1f s: the snapshot shows the "
                       "cache as it is (is the HAL side running, under the same socket "
                       "root?)\n",
                       kMonitorProgram,
                       std::chrono::duration<double>(handshakeDeadline - start).count());
        }
        output(snapshot(handshakeDone));
      }
      if (!mSnapshotShown) wakeAt = std::min(wakeAt, handshakeDeadline);
      snapshotDue = mSnapshotShown;  // shown here or by the callback
      countReached = mOptions.count != 0 && mCounted >= mOptions.count;
    }
    if (outputFailed()) return kMonitorSystem;
    if (countReached) return kMonitorOk;
    if (snapshotDue && mOptions.once) return handshakeDone ? kMonitorOk : kMonitorNoHandshake;
    if (haveTimeout) {
      if (now >= deadline) return mOptions.count != 0 ? kMonitorTooFew : kMonitorOk;
      wakeAt = std::min(wakeAt, deadline);
    }
    const int waitMs =
        pollTimeoutMs(wakeAt != Clock::time_point::max() ? std::optional<Clock::time_point>(wakeAt)
                                                         : std::nullopt,
                      now);
    const int ready = ::poll(fds, 2, waitMs);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "%s: poll failed: %s\n", kMonitorProgram, std::strerror(errno));
      return kMonitorSystem;
    }
    if (ready <= 0) continue;
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      (void)!::read(signalFd, &info, sizeof info);
      unsigned long long counted = 0;
      {
        kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
        counted = mCounted;
      }
      if (!mOptions.quiet) {
        std::fprintf(stderr, "%s: stopped by signal %u after %llu update lines\n", kMonitorProgram,
                     info.ssi_signo, counted);
      }
      return outputFailed() ? kMonitorSystem : kMonitorOk;
    }
    if (fds[1].revents != 0) {
      drainWakePipe(mWake.readEnd.get());
    }
  }
}

}  // namespace kivo_tools
