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
#include <thread>
#include <utility>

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
      *text = "mccmnc=" + quoteText(mccmnc) + " country=" + quoteText(country);
      return;
    }
    case kivo_sysinfocache::SYSINFO_TAC: {
      const std::string tac = cache->getTac();
      *json = {{"tac", tac}};
      *text = "tac=" + quoteText(tac);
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
      *text = "ntrip_params=" + quoteText(params);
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
      *text = "nmea=" + quoteText(nmea);
      return;
    }
  }
  char bits[16];
  std::snprintf(bits, sizeof bits, "0x%x", static_cast<unsigned>(kind));
  *json = {{"bits", bits}};
  *text = std::string("bits=") + bits;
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
  kindValues(kind, &json, &text);
  if (mOptions.json) {
    Json line = jsonStamp();
    line["source"] = source;
    line["kind"] = kindName(kind);
    line.update(json);
    return jsonLine(line);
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
  if (!mHandshakeDone) {
    mHandshakeDone = true;
    wakeMain();
    return;
  }
  if (!mSnapshotShown) return;  // the snapshot, still to come, holds them
  for (const sysInfoType kind :
       {kivo_sysinfocache::SYSINFO_TAC, kivo_sysinfocache::SYSINFO_MCC_MNC}) {
    if ((mOptions.mask & kind) != 0) outputCounted(valueLine(kind, "status"));
  }
}

std::string Monitor::snapshot(bool handshakeDone) const {
  if (mOptions.once && mOptions.json) {
    Json object = jsonStamp();
    object["source"] = "snapshot";
    object["handshake"] = handshakeDone;
    for (const MonitorKind& kind : kMonitorKinds) {
      if ((mOptions.mask & kind.bit) == 0) continue;
      Json json;
      std::string text;
      kindValues(kind.bit, &json, &text);
      object[kind.name] = json;
    }
    return jsonLine(object);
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
    Json line = jsonStamp();
    line["request"] = name;
    if (request.type != MonitorRequest::kStatus) line["name"] = request.name;
    if (result == SendResult::kUnreported) {
      line["sent"] = nullptr;
    } else {
      line["sent"] = result == SendResult::kSent;
    }
    return jsonLine(line);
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
  std::fprintf(stderr, "%s: subscribing as \"%s\" (socket %s), watching %s\n", kMonitorProgram,
               mOptions.clientName.c_str(), socketPath.c_str(), maskNames(mOptions.mask).c_str());
  std::string name = mOptions.clientName;
  kivo_sysinfocache::SysInfoCacheHalChannel::getInstance()->subscribeClient(
      name,
      mOptions.mask | kivo_sysinfocache::SYSINFO_GPS_LOCK |
          kivo_sysinfocache::SYSINFO_CONNECTION_STATUS,
      callback);

  // The receiver binds while subscribeClient runs; allow for a platform that binds a little later.
  // The socket must be this process's own: another monitor of the same name that started at the
  // same moment may have bound it first, and then this one would receive nothing.
  const Clock::time_point bindDeadline = Clock::now() + std::chrono::seconds(3);
  while (!kivo_host::socketFileBoundHere(socketPath)) {
    if (Clock::now() >= bindDeadline) {
      if (kivo_host::endpointLive(mOptions.clientName)) {
        std::fprintf(stderr,
                     "%s: the socket %s belongs to another endpoint (another monitor named "
                     "\"%s\"?), not to this one\n",
                     kMonitorProgram, socketPath.c_str(), mOptions.clientName.c_str());
      } else {
        std::fprintf(stderr, "%s: the receiving socket %s was not created (see the log above)\n",
                     kMonitorProgram, socketPath.c_str());
      }
      return kMonitorNoEndpoint;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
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
        if (!handshakeDone) {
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
      std::fprintf(stderr, "%s: stopped by signal %u after %llu update lines\n", kMonitorProgram,
                   info.ssi_signo, counted);
      return outputFailed() ? kMonitorSystem : kMonitorOk;
    }
    if (fds[1].revents != 0) {
      drainWakePipe(mWake.readEnd.get());
    }
  }
}

}  // namespace kivo_tools
