// The multi-line reports: the "connection" report and the "respondStatus" status response. Both
// are straight-line readers that follow the message line by line, since the order of cache calls
// and notifications inside a report is part of the behaviour.
#include "channel/report_parsers.h"

#include <cstring>
#include <string>

#include "channel/text_reading.h"
#include "kivo_sysinfocache/sys_info_cache_hal_channel.h"
#include "platform/log.h"

namespace kivo_sysinfocache {

using log::gChannelLog;

namespace {

constexpr int kEntryLines = 10;

// Logs a report that ended early. `data` holds `length` delivered bytes; the line shows the text
// up to its first zero byte, escaped and cut as log::PeerText says.
void logMalformed(const char* data, unsigned int length) {
  KIVO_LOGE_BARE(gChannelLog, "malformed data. data:%s",
                 log::PeerText(data, strnlen(data, length)).c_str());
}

// The connection set line, shared by both reports: an empty or blank line makes no call.
void applyConnectionSet(ISysInfoCache* cache, std::string_view line) {
  uint64_t connections = 0;
  if (!line.empty() && readConnectionSet(line, &connections)) {
    cache->updateConnectionStatus(connections);
  }
}

// The ten network entry lines, shared by both reports: each present entry is stored at its
// position, an empty line leaves its index alone. False when the message ends first.
bool applyNetworkEntries(ISysInfoCache* cache, text::LineReader& lines) {
  std::string_view line;
  for (int index = 0; index < kEntryLines; ++index) {
    if (!lines.next(&line)) {
      return false;
    }
    if (line.empty()) {
      continue;
    }
    const NetworkHandleEntry entry = parseNetworkHandleEntryView(line);
    cache->updateNetworkHandle(static_cast<uint8_t>(index), entry.networkHandle, entry.networkType);
  }
  return true;
}

}  // namespace

NetworkHandleEntry parseNetworkHandleEntryView(std::string_view line) {
  NetworkHandleEntry entry{kNoNetworkHandle, kNetworkTypeNone};
  const std::string_view::size_type colon = line.find(':');
  if (colon == std::string_view::npos) {
    return entry;
  }
  uint64_t handle = 0;
  if (text::readDecimal(line.substr(0, colon), &handle) != text::NumberRead::kNothing) {
    entry.networkHandle = handle;
  }
  int32_t type = kNetworkTypeNone;
  text::readDecimal(line.substr(colon + 1), &type);
  entry.networkType = type;
  return entry;
}

NetworkHandleEntry parseNetworkHandleEntry(
    std::string line) {  // NOLINT(performance-unnecessary-value-param)
  return parseNetworkHandleEntryView(line);
}

bool readConnectionSet(std::string_view field, uint64_t* connections) {
  return text::readDecimal(field, connections) != text::NumberRead::kNothing;
}

void SysInfoCacheHalChannel::onConnectionStatusUpdateEvent(const char* data, unsigned int length) {
  ISysInfoCache* cache = getSysInfoCache();
  // Exactly the delivered bytes: a zero byte inside them is an ordinary character.
  text::LineReader lines(std::string_view(data, length));
  std::string_view line;

  if (!lines.next(&line)) {  // the keyword line
    logMalformed(data, length);
    return;
  }
  if (!lines.next(&line)) {  // the connection set
    logMalformed(data, length);
    return;
  }
  applyConnectionSet(cache, line);
  if (!applyNetworkEntries(cache, lines)) {
    logMalformed(data, length);
    return;
  }
  notify(SYSINFO_CONNECTION_STATUS);
}

void SysInfoCacheHalChannel::onRespondStatusEvent(const char* data, unsigned int length) {
  ISysInfoCache* cache = getSysInfoCache();
  // The text up to its terminator, never past the delivered bytes.
  const unsigned int textLength = static_cast<unsigned int>(strnlen(data, length));
  text::LineReader lines(std::string_view(data, textLength));
  std::string_view line;
  const auto malformed = [data, textLength] { logMalformed(data, textLength); };

  if (!lines.next(&line)) {  // the keyword line
    malformed();
    return;
  }

  if (!lines.next(&line)) {  // the GPS lock
    malformed();
    return;
  }
  if (!line.empty()) {
    int32_t gpsLock = -1;
    text::readDecimal(line, &gpsLock);
    cache->setGpsLock(gpsLock);
  }
  notify(SYSINFO_GPS_LOCK);

  if (!lines.next(&line)) {  // the connection set
    malformed();
    return;
  }
  applyConnectionSet(cache, line);
  if (!applyNetworkEntries(cache, lines)) {
    malformed();
    return;
  }
  notify(SYSINFO_CONNECTION_STATUS);

  if (!lines.next(&line)) {  // the TAC
    malformed();
    return;
  }
  if (!line.empty()) {
    cache->updateTac(std::string(text::firstWord(line)));
  }

  if (!lines.next(&line)) {  // the MCC/MNC text
    malformed();
    return;
  }
  if (!line.empty()) {
    cache->updatePyraMccmnc(std::string(text::firstWord(line)));
  }

  if (!lines.next(&line)) {  // the connection-status-known flag
    malformed();
    return;
  }
  if (!line.empty()) {
    int32_t known = 0;
    text::readDecimal(line, &known);
    if (known != 0) {
      cache->setConnectionStatusKnown();
    }
  }

  endHandshake();
}

}  // namespace kivo_sysinfocache
