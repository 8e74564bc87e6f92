// The lines the monitor prints, as text or JSON: the kinds and the values the cache holds for
// each, the snapshot, a request's line, and the time stamps of the text lines.
#ifndef KIVO_TOOLS_MONITOR_OUTPUT_LINES_H_
#define KIVO_TOOLS_MONITOR_OUTPUT_LINES_H_

#include <time.h>

#include <string>
#include <string_view>

#include <kivo_sysinfocache/kivo_sysinfocache.h>

namespace kivo_tools {

struct MonitorKind {
  const char* name;
  kivo_sysinfocache::sysInfoType bit;
};

// Every kind, in the order of its bit: the order of the snapshot's lines.
constexpr MonitorKind kMonitorKinds[] = {
    {"connection", kivo_sysinfocache::SYSINFO_CONNECTION_STATUS},
    {"gpslock", kivo_sysinfocache::SYSINFO_GPS_LOCK},
    {"mccmnc", kivo_sysinfocache::SYSINFO_MCC_MNC},
    {"tac", kivo_sysinfocache::SYSINFO_TAC},
    {"throttle", kivo_sysinfocache::SYSINFO_PYRA_THROTTLE},
    {"dgnss-start", kivo_sysinfocache::SYSINFO_DGNSS_START},
    {"dgnss-stop", kivo_sysinfocache::SYSINFO_DGNSS_STOP},
    {"dgnss-nmea", kivo_sysinfocache::SYSINFO_DGNSS_NMEA},
};

// The names of the kinds in `mask`, comma-separated.
std::string maskNames(unsigned int mask);

// `json`, a dump of a JSON value (valid UTF-8, C0 controls already escaped), with what the dump
// passes raw and a terminal would act on escaped as \uXXXX: DEL, the C1 controls (U+0080 to
// U+009F, among them the CSI of c2 9b) and the bidirectional overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069).
std::string escapeJsonDisplayControls(std::string_view json);

// How the text lines stamp their time (--timestamps).
enum class TimeFormat { kWall, kIso, kMonotonic, kRelative };

struct MonitorRequest {
  enum Type { kStatus, kConnect, kDisconnect } type;
  std::string name;
};

// How the lines are written: as text or JSON (--json, --json=pretty), the text lines' time stamps
// (--timestamps) and the start that --timestamps=relative counts from.
struct LineFormat {
  bool json = false;
  bool pretty = false;  // each JSON object over several indented lines
  TimeFormat time = TimeFormat::kWall;
  timespec start{};  // monotonicNow() at the monitor's start
};

// The monotonic clock's time now.
timespec monotonicNow();

// The time stamp of a text line, as format.time says.
std::string textTime(const LineFormat& format);

// One line with the values the cache holds now for `kind`, or, when `reported` is false (the HAL
// side has not reported the kind since the monitor started), "--" (JSON null) for each. `source`
// says why it is printed (JSON "source").
std::string valueLine(const LineFormat& format, kivo_sysinfocache::sysInfoType kind, bool reported,
                      const char* source);

// The snapshot of the kinds in `mask`, each reported as `reported` says: one value line per kind,
// or, with JSON and `once`, one object with all of them and whether the handshake was done.
std::string snapshotLines(const LineFormat& format, unsigned int mask, unsigned int reported,
                          bool once, bool handshakeDone);

// Whether a request was sent: the library reports no result for a status request.
enum class RequestSent { kUnreported, kSent, kFailed };

// The line of a request sent.
std::string requestLine(const LineFormat& format, const MonitorRequest& request, RequestSent sent);

}  // namespace kivo_tools

#endif  // KIVO_TOOLS_MONITOR_OUTPUT_LINES_H_
