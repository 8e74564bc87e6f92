/*
 * Judges what the library does with an inbound message by working out the same result a second,
 * simpler way. beginInput puts a fresh CheckingCache behind getSysInfoCache(). The library's
 * writes land in its overrides, which log them, update a small model and pass them on to
 * ConcurrentSysInfoCache, while recordNotification collects the callbacks. The check functions
 * then derive the expected writes and notifications from the raw bytes, and checkState compares
 * the getters with the model; a difference aborts the process. The cache pointer and the
 * notification list are shared globals, so beginInput must come first and one input is handled at
 * a time.
 */
#include "fuzz_support.h"

#include <cctype>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "channel/ipc_listener.h"
#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "support/channel_test_support.h"
#include "support/ipc_test_support.h"

namespace kivo_sysinfocache {

namespace {
// Null until the first beginInput, which owns the object and replaces it for the next input. The
// checks dereference it without a test.
fuzz::CheckingCache* gCache = nullptr;
}  // namespace

// The library writes to the cache of the current input.
ISysInfoCache* getSysInfoCache() { return gCache; }

namespace fuzz {

namespace {

using Peer = SysInfoCacheHalChannelTestPeer;

using testing_support::kAllKinds;
// Applied to the second word of "mncmcc" and "tac" messages. The same two values in a status
// response are not cut.
constexpr std::size_t kScanLimit = 19;  // the single-value scans keep at most 19 characters

// The list is allocated on first use and not deleted, so a late callback at process exit cannot
// meet a destroyed vector.
std::vector<uint32_t>& notificationList() {
  static std::vector<uint32_t>* const list = new std::vector<uint32_t>();
  return *list;
}

void recordNotification(sysInfoType bit) {
  const uint32_t value = bit;
  // value & (value - 1) clears the lowest set bit, so it is zero just for a single bit: 8 & 7 is
  // 0, but 6 & 5 is 4. The zero test is separate because 0 would pass that formula.
  KIVO_FUZZ_CHECK(value != 0 && (value & (value - 1)) == 0 && (value & ~kAllKinds) == 0,
                  "the callback received 0x%" PRIx32 ", not exactly one of the eight kinds", value);
  notificationList().push_back(value);
}

// The input, printable, for failure messages.
std::string shown(std::string_view bytes) {
  std::string text;
  const std::size_t limit = bytes.size() < 300 ? bytes.size() : 300;
  for (std::size_t i = 0; i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    // The backslash is escaped too, as \x5c, so an escape in the output cannot be confused with
    // the same characters in the input.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      text.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      text += escaped;
    }
  }
  if (limit < bytes.size()) text += "...";
  return text;
}

// The cast is needed because std::isspace is undefined for negative values, which a plain char
// above 0x7f can have.
bool isSpaceChar(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A number field that holds no number at all: only blanks, tabs and carriage returns (the white
// space allowed before a number).
bool numberSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Empty text counts as blank. Callers that treat an empty line differently from one of spaces must
// test empty() themselves.
bool blank(std::string_view text) {
  for (const char c : text) {
    if (!numberSpace(c)) return false;
  }
  return true;
}

// A word as the scans produce it: no white space, no zero byte.
bool isWord(std::string_view text) {
  for (const char c : text) {
    if (isSpaceChar(c) || c == '\0') return false;
  }
  return true;
}

// Lines split at line feeds; a last line needs none, and nothing after a final line feed is a
// line.
std::vector<std::string> linesOf(std::string_view text) {
  // Empty lines in the middle are kept, because the checks find fields by line index: "a", an
  // empty line and "b" give three entries, so "b" stays at index 2.
  std::vector<std::string> lines;
  std::string current;
  for (const char c : text) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

// The words of a text as a stream reads them.
std::string wordAt(std::string_view text, int position) {
  // Positions count from 0: in "tac 4711" position 1 is "4711". A text with too few words gives an
  // empty string.
  std::istringstream in{std::string(text)};
  std::string word;
  for (int i = 0; i <= position; ++i) {
    word.clear();
    if (!(in >> word)) return std::string();
  }
  return word;
}

// The numbers as the C library converts them, after the white space allowed before a number
// (the C library would skip any other white space too, which makes no number here). A conversion
// stops at the first zero byte, as the library's reader stops at any non-digit. int32 values
// saturate.
std::string numberPart(const std::string& field) {
  std::size_t start = 0;
  while (start < field.size() && numberSpace(field[start])) ++start;
  // Without this, strtoull and strtoll would skip a vertical tab or form feed themselves and read
  // the 5 behind it; the empty string makes them return 0 instead.
  if (start < field.size() && isSpaceChar(field[start])) return std::string();
  return field.substr(start);
}

// Text without digits gives 0, a value too large gives the maximum, and "-1" wraps to the maximum
// as strtoull defines it.
uint64_t toU64(const std::string& field) {
  return static_cast<uint64_t>(std::strtoull(numberPart(field).c_str(), nullptr, 10));
}

int32_t toI32(const std::string& field) {
  // strtoll first saturates at the long long range, then the result is clamped again: 99999999999
  // becomes INT32_MAX instead of losing its upper bits in the cast.
  const long long value = std::strtoll(numberPart(field).c_str(), nullptr, 10);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// Looks at the start alone: "+5" and "5x" pass, while "-", "x5" and an empty word do not.
bool startsWithNumber(const std::string& word) {
  std::size_t i = (!word.empty() && (word[0] == '+' || word[0] == '-')) ? 1 : 0;
  return i < word.size() && std::isdigit(static_cast<unsigned char>(word[i])) != 0;
}

// Fields that an operation does not use keep their defaults in both the expected and the logged
// write, which lets sameWrite compare all fields whatever the operation.
Write write(Write::Op op) {
  Write w;
  w.op = op;
  return w;
}

Write textWrite(Write::Op op, std::string text) {
  Write w = write(op);
  w.text = std::move(text);
  return w;
}

Write valueWrite(Write::Op op, int64_t value) {
  Write w = write(op);
  w.value = value;
  return w;
}

// A network entry line "handle:type".
Write entryWrite(int index, const std::string& line) {
  // "109:1" gives handle 109 and type 1. A line without a colon still yields a write, with no
  // handle and no type, and a blank half falls back alone: ":1" is type 1 without a handle. The
  // first colon splits, so "5:6:7" has type 6.
  Write w = write(Write::kNetworkHandle);
  w.index = index;
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) {
    w.number = kNoNetworkHandle;
    w.value = kNetworkTypeNone;
    return w;
  }
  const std::string handle = line.substr(0, colon);
  const std::string type = line.substr(colon + 1);
  w.number = blank(handle) ? kNoNetworkHandle : toU64(handle);
  w.value = blank(type) ? kNetworkTypeNone : toI32(type);
  return w;
}

const char* opName(Write::Op op) {
  switch (op) {
    case Write::kConnectionStatus:
      return "updateConnectionStatus";
    case Write::kNetworkHandle:
      return "updateNetworkHandle";
    case Write::kGpsLock:
      return "setGpsLock";
    case Write::kMccMnc:
      return "updatePyraMccmnc";
    case Write::kTac:
      return "updateTac";
    case Write::kThrottle:
      return "setPyraThrottleStatus";
    case Write::kStatusKnown:
      return "setConnectionStatusKnown";
    case Write::kStartDgnss:
      return "startDgnssSource";
    case Write::kStopDgnss:
      return "stopDgnssSource";
    case Write::kNmea:
      return "updateNmeaToDgnssServer";
  }
  return "?";
}

std::string describe(const Write& w) {
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "index %d number 0x%" PRIx64 " value %" PRId64, w.index,
                w.number, w.value);
  return std::string(opName(w.op)) + "(" + shown(w.text) + ") " + numbers;
}

bool sameWrite(const Write& a, const Write& b) {
  return a.op == b.op && a.text == b.text && a.number == b.number && a.value == b.value &&
         a.index == b.index;
}

void expectWrites(std::string_view input, const std::vector<Write>& expected,
                  std::size_t firstWrite) {
  const std::vector<Write>& actual = gCache->writes();
  // firstWrite must not exceed the number of logged writes, or this unsigned subtraction wraps
  // around.
  const std::size_t count = actual.size() - firstWrite;
  // Runs to the longer of the two lists, so a missing write and a surplus one both fail, as does a
  // changed order.
  for (std::size_t i = 0; i < expected.size() || i < count; ++i) {
    const bool haveExpected = i < expected.size();
    const bool haveActual = i < count;
    if (haveExpected && haveActual && sameWrite(expected[i], actual[firstWrite + i])) continue;
    fail("input \"%s\": cache write %zu is %s, expected %s", shown(input).c_str(), i,
         haveActual ? describe(actual[firstWrite + i]).c_str() : "missing",
         haveExpected ? describe(expected[i]).c_str() : "none");
  }
}

void expectNotifications(std::string_view input, const std::vector<uint32_t>& expected,
                         std::size_t firstNotification) {
  const std::vector<uint32_t>& actual = notificationList();
  // Order and repeats count: the same bit delivered twice is a mismatch when one was expected.
  const std::vector<uint32_t> got(actual.begin() + static_cast<std::ptrdiff_t>(firstNotification),
                                  actual.end());
  if (got == expected) return;
  std::string gotText;
  std::string expectedText;
  for (const uint32_t bit : got) gotText += " " + std::to_string(bit);
  for (const uint32_t bit : expected) expectedText += " " + std::to_string(bit);
  fail("input \"%s\": notifications [%s ], expected [%s ]", shown(input).c_str(), gotText.c_str(),
       expectedText.c_str());
}

// A status response, `text` being the delivered bytes up to the first zero byte.
void checkStatusResponse(std::string_view text) {
  // Fields sit at fixed line indexes: 0 the keyword line, 1 the GPS lock, 2 the connections, 3 to
  // 12 the network table, 13 the TAC, 14 the MCC/MNC and 15 the known flag. A response may stop at
  // any of them, and what came before still counts.
  const std::vector<std::string> lines = linesOf(text);
  std::vector<Write> writes;
  std::vector<uint32_t> notes;
  if (lines.size() >= 2) {
    // An empty line writes nothing, one of spaces writes -1 and one like "x" writes 0. The
    // notification below depends just on the line being there.
    if (!lines[1].empty())
      writes.push_back(valueWrite(Write::kGpsLock, blank(lines[1]) ? -1 : toI32(lines[1])));
    notes.push_back(SYSINFO_GPS_LOCK);
  }
  // A blank field leaves the connections alone, whereas text without digits is written as 0.
  if (lines.size() >= 3 && !blank(lines[2])) {
    Write w = write(Write::kConnectionStatus);
    w.number = toU64(lines[2]);
    writes.push_back(w);
  }
  for (int i = 0; i < 10; ++i) {
    const std::size_t line = 3 + static_cast<std::size_t>(i);
    // Table lines are written as they come: a response of five lines writes indexes 0 and 1. The
    // notification below needs all ten.
    if (lines.size() > line && !lines[line].empty()) writes.push_back(entryWrite(i, lines[line]));
  }
  if (lines.size() >= 13) notes.push_back(SYSINFO_CONNECTION_STATUS);
  // A line of spaces is not empty, so it writes an empty TAC; the MCC/MNC line below behaves the
  // same way.
  if (lines.size() >= 14 && !lines[13].empty()) {
    writes.push_back(textWrite(Write::kTac, wordAt(lines[13], 0)));
  }
  if (lines.size() >= 15 && !lines[14].empty()) {
    writes.push_back(textWrite(Write::kMccMnc, wordAt(lines[14], 0)));
  }
  // The write carries no value, so a 0 or unreadable flag is expected to produce no write.
  if (lines.size() >= 16 && !lines[15].empty() && toI32(lines[15]) != 0) {
    writes.push_back(write(Write::kStatusKnown));
  }
  expectWrites(text, writes, 0);
  expectNotifications(text, notes, 0);
}

}  // namespace

// Ends in abort() so that libFuzzer treats the input as a crash and keeps it. The flush comes
// first because abort() need not write out buffered text.
[[noreturn]] void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("fuzz check failed: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
  std::fflush(stderr);
  std::abort();
}

// Segments are separated by '+', and the bars restart in each. "262|01|de" gives "262|01" and
// country "de": the second bar is dropped as the divider. A third bar goes into the country and
// whatever follows it in the segment is dropped, so "262|01|de|x" gives "de|". Countries of
// several segments are joined without a separator.
MccMncParts splitMccMnc(std::string_view text) {
  MccMncParts parts;
  unsigned bars = 0;  // '|' seen in the segment, up to 3
  for (const char c : text) {
    if (c == '+') {
      parts.mccMnc.push_back(c);
      bars = 0;
      continue;
    }
    if (c != '|') {
      if (bars <= 1) {
        parts.mccMnc.push_back(c);
      } else if (bars == 2) {
        parts.country.push_back(c);
        parts.hasCountry = true;
      }
      continue;
    }
    if (bars == 2) {
      parts.country.push_back(c);
      parts.hasCountry = true;
    } else if (bars == 0) {
      parts.mccMnc.push_back(c);
    }
    if (bars < 3) ++bars;
  }
  return parts;
}

// ---- CheckingCache -----------------------------------------------------------------------------

void CheckingCache::updateConnectionStatus(uint64_t connections) {
  Write w = write(Write::kConnectionStatus);
  w.number = connections;
  mWrites.push_back(w);
  const bool mobile = (connections & 1u) != 0;
  const bool wifi = (connections & 2u) != 0;
  // The changed flags compare with the previous status, so they must be set before
  // mModel.connections is overwritten. Going from 1 to 3 changes wifi (bit 1) but not mobile (bit
  // 0).
  mModel.mobileChanged = mobile != ((mModel.connections & 1u) != 0);
  mModel.wifiChanged = wifi != ((mModel.connections & 2u) != 0);
  mModel.connections = connections;
  // A new status forgets both handles; the table entries that follow have to supply them again.
  mModel.wifiHandle = kNoNetworkHandle;
  mModel.mobileHandle = kNoNetworkHandle;
  ConcurrentSysInfoCache::updateConnectionStatus(connections);
}

void CheckingCache::updateNetworkHandle(uint8_t index, uint64_t networkHandle, int networkType) {
  KIVO_FUZZ_CHECK(index <= 9, "updateNetworkHandle got table index %u",
                  static_cast<unsigned>(index));
  Write w = write(Write::kNetworkHandle);
  w.index = index;
  w.number = networkHandle;
  w.value = networkType;
  mWrites.push_back(w);
  // The last entry of a type wins, and an entry of another type changes neither handle.
  if (networkType == kNetworkTypeWifi) mModel.wifiHandle = networkHandle;
  if (networkType == kNetworkTypeMobile) mModel.mobileHandle = networkHandle;
  ConcurrentSysInfoCache::updateNetworkHandle(index, networkHandle, networkType);
}

void CheckingCache::setGpsLock(int gpsLock) {
  mWrites.push_back(valueWrite(Write::kGpsLock, gpsLock));
  // Just 0 means unlocked, so the -1 written for a blank status line counts as locked.
  mModel.gpsUnlocked = gpsLock == 0;
  ConcurrentSysInfoCache::setGpsLock(gpsLock);
}

void CheckingCache::updatePyraMccmnc(const std::string& mccmnc) {
  mWrites.push_back(textWrite(Write::kMccMnc, mccmnc));
  // This exact text is logged as a write but leaves the MCC/MNC and the country as they were.
  if (mccmnc != "000|00|") {
    MccMncParts parts = splitMccMnc(mccmnc);
    mModel.mccMnc = std::move(parts.mccMnc);
    // Without a country part, as in "262|01|", the earlier country stays while the MCC/MNC is
    // replaced.
    if (parts.hasCountry) mModel.country = std::move(parts.country);
  }
  ConcurrentSysInfoCache::updatePyraMccmnc(mccmnc);
}

void CheckingCache::updateTac(const std::string& tac) {
  mWrites.push_back(textWrite(Write::kTac, tac));
  mModel.tac = tac;
  ConcurrentSysInfoCache::updateTac(tac);
}

void CheckingCache::setPyraThrottleStatus(bool enabled) {
  mWrites.push_back(valueWrite(Write::kThrottle, enabled ? 1 : 0));
  mModel.throttle = enabled;
  ConcurrentSysInfoCache::setPyraThrottleStatus(enabled);
}

void CheckingCache::setConnectionStatusKnown() {
  mWrites.push_back(write(Write::kStatusKnown));
  ConcurrentSysInfoCache::setConnectionStatusKnown();
}

void CheckingCache::startDgnssSource(const std::string& ntripParams) {
  KIVO_FUZZ_CHECK(ntripParams.find('\0') == std::string::npos,
                  "the NTRIP parameters hold a zero byte: \"%s\"", shown(ntripParams).c_str());
  mWrites.push_back(textWrite(Write::kStartDgnss, ntripParams));
  mModel.ntrip = ntripParams;
  ConcurrentSysInfoCache::startDgnssSource(ntripParams);
}

void CheckingCache::stopDgnssSource() {
  mWrites.push_back(write(Write::kStopDgnss));
  // Stays set for the rest of the input; startDgnssSource does not clear it in the model.
  mModel.dgnssStopped = true;
  ConcurrentSysInfoCache::stopDgnssSource();
}

void CheckingCache::updateNmeaToDgnssServer(const std::string& nmea) {
  KIVO_FUZZ_CHECK(nmea.find('\0') == std::string::npos, "the NMEA text holds a zero byte: \"%s\"",
                  shown(nmea).c_str());
  mWrites.push_back(textWrite(Write::kNmea, nmea));
  mModel.nmea = nmea;
  ConcurrentSysInfoCache::updateNmeaToDgnssServer(nmea);
}

void CheckingCache::checkState() {
  const auto expectText = [](const char* what, const std::string& got, const std::string& want) {
    KIVO_FUZZ_CHECK(got == want, "%s is \"%s\", expected \"%s\"", what, shown(got).c_str(),
                    shown(want).c_str());
  };
  const auto expectFlag = [](const char* what, bool got, bool want) {
    KIVO_FUZZ_CHECK(got == want, "%s is %d, expected %d", what, got ? 1 : 0, want ? 1 : 0);
  };
  expectText("getMccMnc()", getMccMnc(), mModel.mccMnc);
  expectText("getCountry()", getCountry(), mModel.country);
  expectText("getTac()", getTac(), mModel.tac);
  expectText("getNtripParams()", getNtripParams(), mModel.ntrip);
  expectText("getDgnssNmea()", getDgnssNmea(), mModel.nmea);
  const bool connected = mModel.connections != 0;
  const bool wifi = (mModel.connections & 2u) != 0;
  const bool mobile = (mModel.connections & 1u) != 0;
  expectFlag("isConnected()", isConnected(), connected);
  expectFlag("isWifiConnected()", isWifiConnected(), wifi);
  expectFlag("isMobileConnected()", isMobileConnected(), mobile);
  expectFlag("isMobileStatusChanged()", isMobileStatusChanged(), mModel.mobileChanged);
  expectFlag("isWifiStatusChanged()", isWifiStatusChanged(), mModel.wifiChanged);
  expectFlag("isGpsUnlocked()", isGpsUnlocked(), mModel.gpsUnlocked);
  expectFlag("getPyraThrottleStatus()", getPyraThrottleStatus(), mModel.throttle);
  // Expected to be true whatever was written, which is why the model holds no flag for
  // setConnectionStatusKnown.
  expectFlag("isConnectionStatusKnown()", isConnectionStatusKnown(), true);
  expectFlag("isDgnssSourceStopped()", isDgnssSourceStopped(), mModel.dgnssStopped);
  // Wifi goes before mobile: status 3 expects the wifi handle, even if that is kNoNetworkHandle
  // while a mobile one is known. A status such as 4 is connected but has neither bit, so it
  // expects no handle.
  const uint64_t active = !connected ? kNoNetworkHandle
                          : wifi     ? mModel.wifiHandle
                          : mobile   ? mModel.mobileHandle
                                     : kNoNetworkHandle;
  KIVO_FUZZ_CHECK(getActiveHandle() == active,
                  "getActiveHandle() is 0x%" PRIx64 ", expected 0x%" PRIx64, getActiveHandle(),
                  active);
}

// ---- Inputs ------------------------------------------------------------------------------------

SysInfoCacheHalChannel* channel() { return SysInfoCacheHalChannel::getInstance(); }

IpcListener& listener() {
  static IpcListener* const instance = [] {
    std::string name = "fuzz";
    return new IpcListener(channel(), name);
  }();
  return *instance;
}

CheckingCache& beginInput() {
  // The initializer runs on the first call only, so the log level, the capture and the
  // subscription last for the whole process. The subscription must exist before a message is
  // delivered, or nothing would be recorded.
  static kivo_host::ScopedLogCapture* const capture = [] {
    kivo_host::setLogLevel(5);
    auto* c = new kivo_host::ScopedLogCapture(false);
    Peer::setSubscription(channel(), &recordNotification, kAllKinds, "fuzz");
    return c;
  }();
  capture->clear();
  // References returned by earlier calls end here, and so do the log of writes and the model,
  // which start afresh with the new cache.
  delete gCache;
  gCache = new CheckingCache();
  notificationList().clear();
  return *gCache;
}

const std::vector<uint32_t>& notifications() { return notificationList(); }

std::unique_ptr<char[]> exactCopy(const uint8_t* data, std::size_t size) {
  return exactCopy(std::string_view(), data, size);
}

std::unique_ptr<char[]> exactCopy(std::string_view prefix, const uint8_t* data, std::size_t size) {
  // The block has no spare byte and no terminator, so AddressSanitizer can report a read even one
  // byte past the message. Callers must pass the length along.
  std::unique_ptr<char[]> copy(new char[prefix.size() + size]);
  // Both copies are guarded because memcpy must not be given a null pointer, even for zero bytes,
  // and an empty view or input may hold one.
  if (!prefix.empty()) std::memcpy(copy.get(), prefix.data(), prefix.size());
  if (size != 0) std::memcpy(copy.get() + prefix.size(), data, size);
  return copy;
}

// ---- Expectations ------------------------------------------------------------------------------

void checkConnectionReport(std::string_view bytes, std::size_t firstWrite,
                           std::size_t firstNotification) {
  const std::vector<std::string> lines = linesOf(bytes);
  std::vector<Write> writes;
  if (lines.size() >= 2 && !blank(lines[1])) {
    Write w = write(Write::kConnectionStatus);
    w.number = toU64(lines[1]);
    writes.push_back(w);
  }
  for (int i = 0; i < 10; ++i) {
    const std::size_t line = 2 + static_cast<std::size_t>(i);
    if (lines.size() > line && !lines[line].empty()) writes.push_back(entryWrite(i, lines[line]));
  }
  std::vector<uint32_t> notes;
  if (lines.size() >= 12) notes.push_back(SYSINFO_CONNECTION_STATUS);
  expectWrites(bytes, writes, firstWrite);
  expectNotifications(bytes, notes, firstNotification);
}

void checkInboundMessage(std::string_view bytes) {
  // Expectations stop at the first zero byte, except for a connection report, which is checked
  // below with its full bytes.
  const std::string_view text = bytes.substr(0, bytes.find('\0'));
  const auto startsWith = [&](std::string_view keyword) {
    // A bare prefix match with no separator required: "tactic 5" counts as "tac" and writes "5".
    // No keyword here is a prefix of another, so the order of the branches does not decide the
    // result.
    return text.substr(0, keyword.size()) == keyword;
  };
  std::vector<Write> writes;
  std::vector<uint32_t> notes;
  const std::string second = wordAt(text, 1);
  if (startsWith("connection")) {
    checkConnectionReport(bytes, 0, 0);
  } else if (startsWith("respondStatus")) {
    checkStatusResponse(text);
  } else {
    if (startsWith("gpslock")) {
      // Without a number there is neither a write nor a notification, unlike the blank line of a
      // status response.
      if (startsWithNumber(second)) {
        writes.push_back(valueWrite(Write::kGpsLock, toI32(second)));
        notes.push_back(SYSINFO_GPS_LOCK);
      }
    } else if (startsWith("mncmcc")) {
      // A missing second word still writes an empty text and notifies, here and for "tac". A word
      // of 25 characters is expected as its first 19.
      writes.push_back(textWrite(Write::kMccMnc, second.substr(0, kScanLimit)));
      notes.push_back(SYSINFO_MCC_MNC);
    } else if (startsWith("tac")) {
      writes.push_back(textWrite(Write::kTac, second.substr(0, kScanLimit)));
      notes.push_back(SYSINFO_TAC);
    } else if (startsWith("pyrathrottle")) {
      if (startsWithNumber(second)) {
        writes.push_back(valueWrite(Write::kThrottle, toI32(second) != 0 ? 1 : 0));
        notes.push_back(SYSINFO_PYRA_THROTTLE);
      }
    } else if (startsWith("stopDgnssSource")) {
      writes.push_back(write(Write::kStopDgnss));
      notes.push_back(SYSINFO_DGNSS_STOP);
    } else if (startsWith("startDgnssSource")) {
      // The cache gets the whole message, keyword included, not just the parameters after it.
      writes.push_back(textWrite(Write::kStartDgnss, std::string(text)));
      notes.push_back(SYSINFO_DGNSS_START);
    } else if (startsWith("updateDgnssServerNmea")) {
      writes.push_back(textWrite(Write::kNmea, std::string(text)));
      notes.push_back(SYSINFO_DGNSS_NMEA);
    }
    // "halinit" and everything unknown write nothing and notify nobody.
    expectWrites(bytes, writes, 0);
    expectNotifications(bytes, notes, 0);
  }
  // Checks the logged words directly against the message, independently of the expected lists
  // above. An empty word passes both tests.
  for (const Write& w : gCache->writes()) {
    if (w.op == Write::kTac || w.op == Write::kMccMnc) {
      KIVO_FUZZ_CHECK(isWord(w.text), "input \"%s\": %s got \"%s\", which is not one word",
                      shown(bytes).c_str(), opName(w.op), shown(w.text).c_str());
      KIVO_FUZZ_CHECK(text.find(w.text) != std::string_view::npos,
                      "input \"%s\": %s got \"%s\", which is not in the message",
                      shown(bytes).c_str(), opName(w.op), shown(w.text).c_str());
    }
  }
  gCache->checkState();
}

}  // namespace fuzz
}  // namespace kivo_sysinfocache
