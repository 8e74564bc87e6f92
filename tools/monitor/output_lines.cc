// The monitor's output lines: see output_lines.h.
#include "monitor/output_lines.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text_escape.h"

namespace kivo_tools {
namespace {

using kivo_sysinfocache::ISysInfoCache;
using kivo_sysinfocache::sysInfoType;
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

// The wall-clock time `wall` with milliseconds: in UTC as RFC 3339 ("2026-12-23T18:20:47.356Z"),
// or in local time as "18:20:47.356".
std::string wallTime(const timespec& wall, bool utc) {
  tm parts{};
  char base[40];
  if (utc) {
    gmtime_r(&wall.tv_sec, &parts);
    std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &parts);
  } else {
    localtime_r(&wall.tv_sec, &parts);
    std::strftime(base, sizeof base, "%H:%M:%S", &parts);
  }
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03d%s", base, static_cast<int>(wall.tv_nsec / 1000000),
                utc ? "Z" : "");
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
          {"time", wallTime(now(CLOCK_REALTIME), true)},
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

timespec monotonicNow() { return now(CLOCK_MONOTONIC); }

std::string textTime(const LineFormat& format) {
  switch (format.time) {
    case TimeFormat::kIso:
      return wallTime(now(CLOCK_REALTIME), true);
    case TimeFormat::kMonotonic:
      return secondsText(now(CLOCK_MONOTONIC));
    case TimeFormat::kRelative: {
      // As the simulator writes its times: "@SECONDS" since the start, to the millisecond.
      const timespec t = now(CLOCK_MONOTONIC);
      const double elapsed = static_cast<double>(t.tv_sec - format.start.tv_sec) +
                             static_cast<double>(t.tv_nsec - format.start.tv_nsec) / 1e9;
      char text[40];
      std::snprintf(text, sizeof text, "@%.3f", elapsed);
      return text;
    }
    case TimeFormat::kWall:
      break;
  }
  return wallTime(now(CLOCK_REALTIME), false);
}

std::string valueLine(const LineFormat& format, sysInfoType kind, bool reported,
                      const char* source) {
  Json json;
  std::string text;
  kindValues(kind, reported, &json, &text);
  if (format.json) {
    Json line = jsonStamp("value");
    line["source"] = source;
    line["kind"] = kindName(kind);
    line.update(json);
    return jsonLine(line, format.pretty);
  }
  return textTime(format) + " " + kindName(kind) + " " + text + "\n";
}

std::string snapshotLines(const LineFormat& format, unsigned int mask, unsigned int reported,
                          bool once, bool handshakeDone) {
  if (once && format.json) {
    Json object = jsonStamp("snapshot");
    object["source"] = "snapshot";
    object["handshake"] = handshakeDone;
    for (const MonitorKind& kind : kMonitorKinds) {
      if ((mask & kind.bit) == 0) continue;
      Json json;
      std::string text;
      kindValues(kind.bit, (reported & kind.bit) != 0, &json, &text);
      object[kind.name] = json;
    }
    return jsonLine(object, format.pretty);
  }
  std::string lines;
  for (const MonitorKind& kind : kMonitorKinds) {
    if ((mask & kind.bit) != 0)
      lines += valueLine(format, kind.bit, (reported & kind.bit) != 0, "snapshot");
  }
  return lines;
}

std::string requestLine(const LineFormat& format, const MonitorRequest& request,
                        RequestSent result) {
  static const char* const kNames[] = {"status", "connect-backhaul", "disconnect-backhaul"};
  const char* name = kNames[request.type];
  if (format.json) {
    Json line = jsonStamp("request");
    line["request"] = name;
    if (request.type != MonitorRequest::kStatus) line["name"] = request.name;
    if (result == RequestSent::kUnreported) {
      line["sent"] = nullptr;
    } else {
      line["sent"] = result == RequestSent::kSent;
    }
    return jsonLine(line, format.pretty);
  }
  std::string text = textTime(format) + " request " + name;
  if (request.type != MonitorRequest::kStatus) text += " name=" + quoteText(request.name);
  switch (result) {
    case RequestSent::kUnreported:
      text += " sent=unreported";
      break;
    case RequestSent::kSent:
      text += " sent=yes";
      break;
    case RequestSent::kFailed:
      text += " sent=no";
      break;
  }
  return text + "\n";
}

}  // namespace kivo_tools
