// The cache: defaults, accessors, the network table, connection status, MCC/MNC, DGNSS state, the
// log lines of each, and the concurrency that the lock must give.
#include "cache/concurrent_sys_info_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/log_test_support.h"
#include "support/wait_test_support.h"

namespace kivo_sysinfocache {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::locatedText;
using testing_support::ScopedLibraryLogLevel;
using testing_support::textsWithFormat;

// The tests pick log lines by format string, so this text has to equal the cache's own format:
// after a change on one side alone, textsWithFormat finds nothing and the line counts fail. The
// leading "%s:%d] " holds the function and source line, which locatedText drops so that
// expectations survive moved code. Handles print as bare hex, so an unset one shows as sixteen
// f's.
constexpr char kNetworkHandleFormat[] =
    "%s:%d] updateNetworkHandle mNetworkHandles[%d].networkHandle:%llx "
    "mNetworkHandles[%d].networkType:%d mWifiHandle:%llx mMobileHandle:%llx";
// Each triple reads connected, mobile, wifi: a set of 0x1 gives [1:1:0] and 0x2 gives [1:0:1].
constexpr char kConnectionStatusFormat[] =
    "%s:%d] ConnectionStatus isConnectionStatusKnown:%d connections:%llx Status: "
    "Prev:[%d:%d:%d] Cur:[%d:%d:%d]";

// These are the answers before any update. The "-" is not the same as an empty value: an update
// with an empty string stores "". The status counts as known from the start, and with nothing
// connected there is no active handle.
TEST(CacheDefaults, FreshCacheAnswersTheDefaults) {
  ConcurrentSysInfoCache cache;
  EXPECT_FALSE(cache.isConnected());
  EXPECT_FALSE(cache.isWifiConnected());
  EXPECT_FALSE(cache.isMobileConnected());
  EXPECT_FALSE(cache.isMobileStatusChanged());
  EXPECT_FALSE(cache.isWifiStatusChanged());
  EXPECT_FALSE(cache.isGpsUnlocked());
  EXPECT_FALSE(cache.isDgnssSourceStopped());
  EXPECT_TRUE(cache.getPyraThrottleStatus());
  EXPECT_TRUE(cache.isConnectionStatusKnown());
  EXPECT_EQ(cache.getMccMnc(), "-");
  EXPECT_EQ(cache.getTac(), "-");
  EXPECT_EQ(cache.getCountry(), "cn");
  EXPECT_EQ(cache.getNtripParams(), "");
  EXPECT_EQ(cache.getDgnssNmea(), "");
  EXPECT_EQ(cache.getActiveHandle(), kNoNetworkHandle);
}

// One cache serves all rows, so their order matters. The zeros between the other values unlock it
// again, so 1, 3, -1 and INT32_MIN must each turn an unlocked state back into a locked one instead
// of finding it locked already.
TEST(CacheAccessors, GpsLockZeroAloneMeansUnlocked) {
  ConcurrentSysInfoCache cache;
  const struct {
    int value;
    bool unlocked;
  } cases[] = {{0, true}, {1, false},  {0, true},         {3, false},
               {0, true}, {-1, false}, {INT32_MIN, false}};
  for (const auto& c : cases) {
    cache.setGpsLock(c.value);
    EXPECT_EQ(cache.isGpsUnlocked(), c.unlocked) << "gps lock " << c.value;
  }
}

TEST(CacheAccessors, ValuesAreStoredAsGiven) {
  ConcurrentSysInfoCache cache;
  cache.updateTac("");
  EXPECT_EQ(cache.getTac(), "") << "no filtering of the TAC, unlike MCC/MNC";
  // The explicit length of 4 keeps the zero byte: '1', '\0', ' ', '2'. Without it the string would
  // end after "1". The space also keeps the 2 from being read as part of the octal escape.
  cache.updateTac(std::string("1\0 2", 4));
  EXPECT_EQ(cache.getTac(), std::string("1\0 2", 4));
  // The default is true, so false is set first; a setter that did nothing would fail here.
  cache.setPyraThrottleStatus(false);
  EXPECT_FALSE(cache.getPyraThrottleStatus());
  cache.setPyraThrottleStatus(true);
  EXPECT_TRUE(cache.getPyraThrottleStatus());
}

TEST(CacheAccessors, ConnectedCountsEveryBitWifiAndMobileOnlyTheirOwn) {
  ConcurrentSysInfoCache cache;
  // A set holds one bit per network type, 1 << type: mobile is 0x1 and wifi 0x2. Bit 0x4 belongs
  // to neither, so it makes the cache connected and nothing more.
  cache.updateConnectionStatus(0x4);
  EXPECT_TRUE(cache.isConnected());
  EXPECT_FALSE(cache.isWifiConnected());
  EXPECT_FALSE(cache.isMobileConnected());
  cache.updateConnectionStatus(0x3);
  EXPECT_TRUE(cache.isWifiConnected());
  EXPECT_TRUE(cache.isMobileConnected());
}

// --- Network table and active handle ---------------------------------------------------------

TEST(NetworkTable, IndexesAboveNineAreIgnoredSilently) {
  // Level 4 lets the debug lines out, without which the empty log below would prove nothing.
  ScopedLibraryLogLevel level(4);
  kivo_host::ScopedLogCapture capture;
  ConcurrentSysInfoCache cache;
  // Wifi is connected before the entries because a connection update clears the handles. With wifi
  // up, a wrongly stored entry would show as the active handle.
  cache.updateConnectionStatus(0x2);
  // Drops the line of the connection update, so the check below sees what the two ignored calls
  // log.
  capture.clear();
  // The table has the indexes 0 to 9: 10 is the first one past it, and 255 the largest that a
  // uint8_t can carry.
  cache.updateNetworkHandle(10, 5, kNetworkTypeWifi);
  cache.updateNetworkHandle(255, 6, kNetworkTypeWifi);
  EXPECT_THAT(capture.systemLog(), IsEmpty());
  EXPECT_EQ(cache.getActiveHandle(), kNoNetworkHandle) << "an ignored entry sets no handle";

  cache.updateNetworkHandle(9, 0xabc, kNetworkTypeWifi);
  EXPECT_EQ(cache.getActiveHandle(), 0xabcu);
  // Chosen by format because getActiveHandle has logged a line of its own in between.
  auto lines = textsWithFormat(capture, kNetworkHandleFormat);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(locatedText(lines[0]),
            "updateNetworkHandle mNetworkHandles[9].networkHandle:abc "
            "mNetworkHandles[9].networkType:1 mWifiHandle:abc mMobileHandle:ffffffffffffffff");
}

TEST(NetworkTable, LastEntryOfATypeWinsOtherTypesAreStoredButSetNoHandle) {
  ScopedLibraryLogLevel level(4);
  kivo_host::ScopedLogCapture capture;
  ConcurrentSysInfoCache cache;
  cache.updateNetworkHandle(0, 0xa, kNetworkTypeWifi);
  // Another slot but the same type: the wifi handle moves from a to b, since the latest entry
  // counts and not the lowest index.
  cache.updateNetworkHandle(3, 0xb, kNetworkTypeWifi);
  cache.updateNetworkHandle(1, 0xc, kNetworkTypeMobile);
  cache.updateNetworkHandle(4, 0xd, 2);
  cache.updateNetworkHandle(5, 0xe, kNetworkTypeNone);
  cache.updateNetworkHandle(6, kNoNetworkHandle, -1);
  auto lines = textsWithFormat(capture, kNetworkHandleFormat);
  // All six calls log, the one with no handle and type -1 included, so lines[n] belongs to the
  // n-th call, counted from 0.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(locatedText(lines[3]),
            "updateNetworkHandle mNetworkHandles[4].networkHandle:d "
            "mNetworkHandles[4].networkType:2 mWifiHandle:b mMobileHandle:c");
  EXPECT_EQ(locatedText(lines[5]),
            "updateNetworkHandle mNetworkHandles[6].networkHandle:ffffffffffffffff "
            "mNetworkHandles[6].networkType:-1 mWifiHandle:b mMobileHandle:c");
}

// One row of the table below: the connection set and the stored handles, then the handle and the
// log line that getActiveHandle must give for them.
struct ActiveHandleCase {
  int line;
  uint64_t connections;
  uint64_t wifiHandle;    // stored as a type 1 entry unless kNoNetworkHandle
  uint64_t mobileHandle;  // stored as a type 0 entry unless kNoNetworkHandle
  uint64_t expected;
  const char* logged;  // the getActiveHandle line, or "" for none
};

// Wifi goes before mobile when both are connected, and the choice looks at the set, not at which
// handles exist. With set 0x3, no wifi handle and mobile handle 0x2222, the answer is therefore no
// handle; there is no fall back to mobile.
TEST(NetworkTable, ActiveHandleFollowsTheConnectionSetAlone) {
  const uint64_t W = 0x1111, M = 0x2222, N = kNoNetworkHandle;
  const ActiveHandleCase cases[] = {
      {__LINE__, 0x0, W, M, N, ""},
      {__LINE__, 0x1, W, M, M, "getActiveHandle mMobileHandle:2222"},
      {__LINE__, 0x2, W, M, W, "getActiveHandle mWifiHandle:1111"},
      {__LINE__, 0x3, W, M, W, "getActiveHandle mWifiHandle:1111"},
      // wifi connected without a wifi handle: none, even though a mobile handle is known
      {__LINE__, 0x3, N, M, N, "getActiveHandle mWifiHandle:ffffffffffffffff"},
      {__LINE__, 0x1, N, N, N, "getActiveHandle mMobileHandle:ffffffffffffffff"},
      // only another type connected: connected, but no handle and no line
      {__LINE__, 0x4, W, M, N, ""},
  };
  for (const ActiveHandleCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "row at line " << c.line);
    ScopedLibraryLogLevel level(4);
    ConcurrentSysInfoCache cache;
    // Has to come before the entries, since it would clear handles stored earlier.
    cache.updateConnectionStatus(c.connections);
    if (c.wifiHandle != N) cache.updateNetworkHandle(0, c.wifiHandle, kNetworkTypeWifi);
    if (c.mobileHandle != N) cache.updateNetworkHandle(1, c.mobileHandle, kNetworkTypeMobile);
    // Opened after the setup, so it holds the lines of getActiveHandle alone.
    kivo_host::ScopedLogCapture capture;
    EXPECT_EQ(cache.getActiveHandle(), c.expected);
    std::vector<std::string> texts;
    for (const auto& line : capture.systemLog()) texts.push_back(locatedText(line.text));
    // An empty text stands for no line at all. ElementsAre("") would instead demand one empty
    // line, hence the separate branch.
    if (*c.logged == '\0') {
      EXPECT_THAT(texts, IsEmpty());
    } else {
      EXPECT_THAT(texts, ElementsAre(c.logged));
    }
  }
}

TEST(NetworkTable, ConnectionUpdateClearsHandlesUntilAnEntryIsStoredAgain) {
  ConcurrentSysInfoCache cache;
  cache.updateConnectionStatus(0x3);
  cache.updateNetworkHandle(0, 5, kNetworkTypeWifi);
  cache.updateNetworkHandle(1, 6, kNetworkTypeMobile);
  EXPECT_EQ(cache.getActiveHandle(), 5u);
  // The same set once more changes no connection, yet both handles go: 5 is lost while wifi stays
  // connected. A caller must therefore store its entries again after each connection update, even
  // a repeated one.
  cache.updateConnectionStatus(0x3);
  EXPECT_EQ(cache.getActiveHandle(), kNoNetworkHandle);
  cache.updateNetworkHandle(0, 7, kNetworkTypeWifi);
  EXPECT_EQ(cache.getActiveHandle(), 7u);
  cache.updateConnectionStatus(0x1);
  EXPECT_EQ(cache.getActiveHandle(), kNoNetworkHandle) << "the mobile handle was cleared too";
}

// A cache whose predicates are overridden: the choice and the change flags must follow them.
class ForcedWifiCache : public ConcurrentSysInfoCache {
 public:
  // The set stays 0 in the test below, so the inherited predicates would both answer false and no
  // handle would be chosen.
  bool isConnected() override { return true; }
  bool isWifiConnected() override {
    // A getter under the held lock on the same thread: the lock is recursive.
    reentered = getMccMnc() == "-";
    return wifi;
  }
  bool wifi = true;
  // Whether the nested getter returned the fresh cache's "-" during the latest isWifiConnected
  // call. It also shows that the override ran at all.
  bool reentered = false;
};

TEST(NetworkTable, PredicatesAreCalledThroughTheInterface) {
  ForcedWifiCache cache;
  cache.updateNetworkHandle(2, 0x42, kNetworkTypeWifi);
  EXPECT_EQ(cache.getActiveHandle(), 0x42u) << "the connection set is 0, the override says wifi";
  EXPECT_TRUE(cache.reentered);
}

// A cache whose mobile predicate answers false once, then true: the change flag must come from
// the predicate before and after the store, not from the field.
class FlippingMobileCache : public ConcurrentSysInfoCache {
 public:
  // The postfix increment compares the old count: the first call sees 0 and answers false, the
  // second sees 1 and answers true, as do all later ones.
  bool isMobileConnected() override { return calls++ > 0; }
  int calls = 0;
};

TEST(ConnectionStatus, ChangeFlagsComeFromThePredicates) {
  FlippingMobileCache cache;
  // A fresh cache's set is already 0, so comparing the stored sets would report no change. The
  // flag can come out true just because the predicate is asked once before the store and again
  // after it.
  cache.updateConnectionStatus(0x0);
  EXPECT_TRUE(cache.isMobileStatusChanged()) << "prev false, cur true, though the set stays 0";
  EXPECT_FALSE(cache.isWifiStatusChanged());
  // A lower bound, not an exact count: further reads, for the log line for instance, are harmless
  // because they keep answering true.
  EXPECT_GE(cache.calls, 2);
}

// --- Connection status ---------------------------------------------------------------------

struct ConnectionCase {
  // The row's own source line, shown by SCOPED_TRACE when the row fails.
  int line;
  uint64_t previous;  // applied first (after construction) unless ~0
  uint64_t next;
  bool mobileChanged;
  bool wifiChanged;
  const char* logged;  // the line of the second call
};

// The flags are independent. From 0x1 to 0x3 wifi alone changes; from 0x1 to 0x4 mobile alone
// changes, although the cache stays connected. The last row sets bit 63 besides wifi: a set cut to
// 32 bits would log connections:2.
TEST(ConnectionStatus, ChangeFlagsAndLineCompareTheLastTwoSets) {
  // This is 0xfffffffffffffffe, which no row uses as a real set. 0 could not be the marker without
  // being confused with a real empty set.
  const uint64_t kFresh = ~uint64_t{0} - 1;  // marker: no previous call
  const ConnectionCase cases[] = {
      {__LINE__, kFresh, 0x1, true, false,
       "ConnectionStatus isConnectionStatusKnown:1 connections:1 Status: Prev:[0:0:0] Cur:[1:1:0]"},
      {__LINE__, 0x1, 0x1, false, false,
       "ConnectionStatus isConnectionStatusKnown:1 connections:1 Status: Prev:[1:1:0] Cur:[1:1:0]"},
      {__LINE__, 0x1, 0x2, true, true,
       "ConnectionStatus isConnectionStatusKnown:1 connections:2 Status: Prev:[1:1:0] Cur:[1:0:1]"},
      {__LINE__, 0x1, 0x3, false, true,
       "ConnectionStatus isConnectionStatusKnown:1 connections:3 Status: Prev:[1:1:0] Cur:[1:1:1]"},
      {__LINE__, 0x3, 0x0, true, true,
       "ConnectionStatus isConnectionStatusKnown:1 connections:0 Status: Prev:[1:1:1] Cur:[0:0:0]"},
      {__LINE__, 0x1, 0x4, true, false,
       "ConnectionStatus isConnectionStatusKnown:1 connections:4 Status: Prev:[1:1:0] Cur:[1:0:0]"},
      {__LINE__, kFresh, 0x8000000000000002ull, false, true,
       "ConnectionStatus isConnectionStatusKnown:1 connections:8000000000000002 Status: "
       "Prev:[0:0:0] Cur:[1:0:1]"},
  };
  for (const ConnectionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "row at line " << c.line);
    ScopedLibraryLogLevel level(4);
    ConcurrentSysInfoCache cache;
    if (c.previous != kFresh) cache.updateConnectionStatus(c.previous);
    // Stored between the two updates, so that the update under test has handles to clear.
    cache.updateNetworkHandle(0, 1, kNetworkTypeWifi);
    cache.updateNetworkHandle(1, 2, kNetworkTypeMobile);
    // Opened after the first update, whose line would otherwise make the count below two.
    kivo_host::ScopedLogCapture capture;
    cache.updateConnectionStatus(c.next);
    EXPECT_EQ(cache.isMobileStatusChanged(), c.mobileChanged);
    EXPECT_EQ(cache.isWifiStatusChanged(), c.wifiChanged);
    auto lines = textsWithFormat(capture, kConnectionStatusFormat);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(locatedText(lines[0]), c.logged);
    // Both handles are cleared: a fresh wifi entry sets only the wifi handle.
    cache.updateConnectionStatus(0x3);
    // Just the wifi entry is stored again, so with the mobile set applied afterwards no handle may
    // be left to answer.
    cache.updateNetworkHandle(0, 7, kNetworkTypeWifi);
    EXPECT_EQ(cache.getActiveHandle(), 7u);
    cache.updateConnectionStatus(0x1);
    EXPECT_EQ(cache.getActiveHandle(), kNoNetworkHandle);
  }
}

TEST(ConnectionStatus, LogBufferCopyRepeatsTheSameCurValues) {
  // The second argument asks for the copy in the log buffer, which is read through logBuffer() and
  // not systemLog().
  ScopedLibraryLogLevel level(4, true);
  kivo_host::ScopedLogCapture capture;
  ConcurrentSysInfoCache cache;
  cache.updateConnectionStatus(0x2);
  auto buffer = capture.logBuffer();
  // One update gives one copy. Its text is compared from the end because the start holds the
  // source location; unlike the system log texts compared here, it closes with a newline.
  ASSERT_EQ(buffer.size(), 1u);
  EXPECT_THAT(buffer[0].text,
              ::testing::EndsWith("] ConnectionStatus isConnectionStatusKnown:1 connections:2 "
                                  "Status: Prev:[0:0:0] Cur:[1:0:1]\n"));
}

// The same calls run with logging shut (0) and open (5), and the two sets of answers are compared
// with each other. Work that changes state must not sit inside a log statement, where a closed
// level would skip it.
TEST(ConnectionStatus, ClosedGateChangesNothingOfTheState) {
  auto run = [](int logLevel) {
    ScopedLibraryLogLevel level(logLevel);
    kivo_host::ScopedLogCapture capture;
    ConcurrentSysInfoCache cache;
    cache.updateConnectionStatus(0x1);
    cache.updateNetworkHandle(0, 9, kNetworkTypeMobile);
    cache.updateConnectionStatus(0x3);
    // For the sequence above these are: mobile unchanged, wifi changed, status known, connected,
    // and no active handle, because the second update cleared the 9.
    return std::vector<bool>{cache.isMobileStatusChanged(), cache.isWifiStatusChanged(),
                             cache.isConnectionStatusKnown(), cache.isConnected(),
                             cache.getActiveHandle() == kNoNetworkHandle};
  };
  EXPECT_EQ(run(0), run(5));
}

// --- MCC/MNC -------------------------------------------------------------------------------

struct MccMncCase {
  // The row's own source line, for the failure trace.
  int line;
  const char* argument;
  const char* mccMnc;   // after; nullptr: unchanged ("-")
  const char* country;  // after
};

// Each entry is split by counting '|'. Text up to the second one, the first '|' included, is
// MCC/MNC; the second is dropped; the country follows and ends with the third, which it keeps. A
// '+' starts a new entry and stays in the MCC/MNC, while countries are joined without a separator:
// "460|00|de+310|260|us" gives "460|00+310|260" and "deus". Of the rows here, just "000|00|" is
// refused; with a country, or without the last '|', it is stored.
TEST(MccMnc, SplitAndFilterOfSingleUpdates) {
  const MccMncCase cases[] = {
      {__LINE__, "460|00|de", "460|00", "de"},
      {__LINE__, "310|260|us|", "310|260", "us|"},  // the third '|' belongs to the country
      {__LINE__, "460|11|fr|ab", "460|11", "fr|"},  // nothing after the third '|'
      {__LINE__, "460|11|", "460|11", "cn"},
      {__LINE__, "460", "460", "cn"},
      {__LINE__, "", "", "cn"},
      {__LINE__, "000|00|", nullptr, "cn"},  // refused
      {__LINE__, "000|00|de", "000|00", "de"},
      {__LINE__, "000|00", "000|00", "cn"},
      {__LINE__, "460|00|de+310|260|us", "460|00+310|260", "deus"},
      {__LINE__, "|||", "|", "|"},
      {__LINE__, "+", "+", "cn"},
  };
  for (const MccMncCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "row at line " << c.line << ": " << c.argument);
    // A new cache for each row, so "-" and "cn" in the results mean that the update left the value
    // alone.
    ConcurrentSysInfoCache cache;
    cache.updatePyraMccmnc(c.argument);
    EXPECT_EQ(cache.getMccMnc(), c.mccMnc ? c.mccMnc : "-");
    EXPECT_EQ(cache.getCountry(), c.country);
  }
}

TEST(MccMnc, TextPastTheCountryIsDroppedHoweverManySeparatorsFollow) {
  // 2 separators reach the country and the third ends it; what follows is dropped up to the next
  // '+', also past 256 separators (where an 8-bit counter would wrap into the MCC/MNC again).
  struct Case {
    int line;
    std::string text;
    std::string mccMnc;
    std::string country;
  };
  // In the first row the three separators of "1|2|c|" and the 253 added make 256. A counter of 8
  // bits would stand at 0 again when the x arrives and give "1|2x". The last row shows that a '+'
  // still starts a new entry after 303 separators: "3|4" and "d" are appended.
  const Case cases[] = {
      {__LINE__, "1|2|c|" + std::string(253, '|') + "x", "1|2", "c|"},
      {__LINE__, "1|2|c|" + std::string(1000, '|') + "x|y", "1|2", "c|"},
      {__LINE__, "1|2|c|" + std::string(300, '|') + "+3|4|d", "1|2+3|4", "c|d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ConcurrentSysInfoCache cache;
    cache.updatePyraMccmnc(c.text);
    EXPECT_EQ(cache.getMccMnc(), c.mccMnc);
    EXPECT_EQ(cache.getCountry(), c.country);
  }
}

TEST(MccMnc, CountryKeepsItsValueUntilAnUpdateCarriesOne) {
  ConcurrentSysInfoCache cache;
  cache.updatePyraMccmnc("460|00|de");
  // One separator, so this update carries no country. The earlier "de" stays; it does not go back
  // to the default "cn".
  cache.updatePyraMccmnc("460|01");
  EXPECT_EQ(cache.getMccMnc(), "460|01");
  EXPECT_EQ(cache.getCountry(), "de");
}

TEST(MccMnc, LinesShowTheArgumentThenTheStoredValues) {
  ScopedLibraryLogLevel level(4);
  kivo_host::ScopedLogCapture capture;
  ConcurrentSysInfoCache cache;
  cache.updatePyraMccmnc("460|00|de");
  // A refused update logs its argument first, then the warning in place of the line with the
  // stored values, and leaves the values of the call before it.
  cache.updatePyraMccmnc("000|00|");
  std::vector<std::string> texts;
  for (const auto& line : capture.systemLog()) texts.push_back(locatedText(line.text));
  EXPECT_THAT(texts, ElementsAre("mccmnc = 460|00|de", "mCountry = de, final MCC = 460|00",
                                 "mccmnc = 000|00|", "spurious mnccmnc value. filtered out."));
  EXPECT_EQ(capture.systemLog()[3].priority, 5) << "the refusal is a warning";
  EXPECT_EQ(cache.getMccMnc(), "460|00");
}

// --- DGNSS ---------------------------------------------------------------------------------

TEST(Dgnss, StopIsForGoodAndStringsAreReplacedWhole) {
  ScopedLibraryLogLevel level(4);
  kivo_host::ScopedLogCapture capture;
  ConcurrentSysInfoCache cache;
  cache.startDgnssSource("startDgnssSource host:2101");
  cache.updateNmeaToDgnssServer("$GPGGA,1");
  cache.updateNmeaToDgnssServer("$GPGGA,2");
  cache.stopDgnssSource();
  EXPECT_TRUE(cache.isDgnssSourceStopped());
  EXPECT_EQ(cache.getNtripParams(), "startDgnssSource host:2101");
  EXPECT_EQ(cache.getDgnssNmea(), "$GPGGA,2");
  // A start after the stop still replaces the parameters, here with an empty string, but does not
  // take the stopped state back.
  cache.startDgnssSource("");
  EXPECT_TRUE(cache.isDgnssSourceStopped());
  EXPECT_EQ(cache.getNtripParams(), "");

  // Formats are compared here because the stop logs nothing beyond its location, which leaves no
  // text to tell it by.
  std::vector<std::string> formats;
  for (const auto& line : capture.systemLog()) formats.push_back(line.format);
  EXPECT_THAT(formats, ElementsAre("%s:%d] ntripParams %s", "%s:%d] update nmea: %s",
                                   "%s:%d] update nmea: %s", "%s:%d] ", "%s:%d] ntripParams %s"));
  // The fourth line is the stop's. Its source line is matched as digits, so the code may move.
  EXPECT_THAT(capture.systemLog()[3].text, ::testing::MatchesRegex("stopDgnssSource:[0-9]+\\] "));
}

// The four debug lines that quote a HAL text escape it: a message can forge no line and pass no
// terminal escape through them; the rest of each line is its plain text.
TEST(CacheLines, HalTextsInTheDebugLinesAreEscaped) {
  ScopedLibraryLogLevel level(4);
  // Holds a newline, an ESC sequence, the single byte 0x9b, which some terminals take as the start
  // of a control sequence, and a backslash.
  const std::string hostile = "1\nE/tag: forged\x1b[2J\x9b\\";
  // The newline becomes a backslash and an n, the control bytes become \x and two hex digits. The
  // backslash itself is doubled, so that a text which already contains "\n" as two characters
  // stays distinguishable from an escaped newline.
  const std::string shown = "1\\nE/tag: forged\\x1b[2J\\x9b\\\\";
  const struct {
    const char* what;
    void (*apply)(ConcurrentSysInfoCache&, const std::string&);
    std::vector<std::string> lines;
  } cases[] = {
      {"MCC/MNC and country",
       [](ConcurrentSysInfoCache& c, const std::string& t) {
         // The text has neither '|' nor '+', so the splitter passes it on whole and it reaches all
         // three fields.
         c.updatePyraMccmnc(t + "|" + t + "|" + t);
       },
       {"mccmnc = " + shown + "|" + shown + "|" + shown,
        "mCountry = " + shown + ", final MCC = " + shown + "|" + shown}},
      {"NTRIP parameters",
       [](ConcurrentSysInfoCache& c, const std::string& t) { c.startDgnssSource(t); },
       {"ntripParams " + shown}},
      {"NMEA",
       [](ConcurrentSysInfoCache& c, const std::string& t) { c.updateNmeaToDgnssServer(t); },
       {"update nmea: " + shown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kivo_host::ScopedLogCapture capture;
    ConcurrentSysInfoCache cache;
    c.apply(cache, hostile);
    std::vector<std::string> texts;
    for (const auto& line : capture.systemLog()) texts.push_back(locatedText(line.text));
    // The whole list is compared, so an additional line fails the case just as a wrong text does.
    EXPECT_EQ(texts, c.lines);
  }
}

// --- Concurrency ---------------------------------------------------------------------------

TEST(CacheConcurrency, ConcurrentFirstCallsGetOneObject) {
  // The threads spin on one flag so that their calls start as close together as possible. No other
  // test in this file calls getSysInfoCache; one that did so earlier in the same process would
  // take the first call, and with it the race, away from here.
  std::vector<std::thread> threads;
  std::vector<ISysInfoCache*> seen(16, nullptr);
  std::atomic<bool> go{false};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element, so the vector needs no lock.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = getSysInfoCache();
    });
  }
  go.store(true);
  for (auto& t : threads) t.join();
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(std::set<ISysInfoCache*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(getSysInfoCache(), seen[0]);
}

// A cache whose wifi predicate, on its first call (the last read of the previous state), lets a
// second update run on another thread and waits a while for it to finish. If the first update
// does not hold the lock from its first read on, the second one slips in between and its change
// is lost: the set goes from mobile to none and the mobile flag answers false.
class InterleavingCache : public ConcurrentSysInfoCache {
 public:
  bool isWifiConnected() override {
    // The exchange lets one call through. The update on the other thread comes back into this
    // override too, and without the flag it would start a further thread.
    if (!mInterleaved.exchange(true)) {
      std::thread other([this] {
        updateConnectionStatus(uint64_t{1} << kNetworkTypeMobile);
        mOtherDone.signal();
      });
      // Held lock or not, this wait ends: at the latest when the window closes.
      mOtherDone.wait(std::chrono::milliseconds(300));
      // Kept for joinOther: destroying a std::thread that is still joinable ends the process.
      // Joining here instead would deadlock, since the other update waits for the lock that this
      // thread's update holds.
      mOther = std::move(other);
    }
    // The base's real answer, so the override changes the timing and not the result.
    return ConcurrentSysInfoCache::isWifiConnected();
  }
  // To be called after the first update has returned, before the flags are read and before the
  // cache is destroyed, as the other thread still uses it until then.
  void joinOther() {
    if (mOther.joinable()) mOther.join();
  }

 private:
  std::atomic<bool> mInterleaved{false};
  testing_support::Event mOtherDone;
  std::thread mOther;
};

// With the lock held throughout, update(0) finishes first, then the other goes from none to mobile
// and the flag is true. Without it, update(0) reads "not mobile", the other stores 0x1, and
// update(0) then stores 0 and compares false with false: the flag says unchanged although the set
// went from 0x1 to 0.
TEST(CacheConcurrency, ConcurrentConnectionUpdatesLoseNoMobileChange) {
  InterleavingCache cache;
  cache.updateConnectionStatus(0);  // its first read lets "mobile connected" run alongside
  cache.joinOther();
  // Whichever update came last, it changed the mobile state: from none to mobile, or back.
  EXPECT_TRUE(cache.isMobileStatusChanged())
      << "an update that ran between the previous-state reads and the store was lost; the set is "
      << (cache.isMobileConnected() ? "mobile" : "none");
  // Neither 0 nor 0x1 has the wifi bit, so no order of the two updates may report a wifi change.
  EXPECT_FALSE(cache.isWifiStatusChanged());
}

TEST(CacheConcurrency, ReturnedStringsStayIntactWhileTheFieldIsReplaced) {
  ConcurrentSysInfoCache cache;
  // Two lengths on purpose: in common standard libraries 40 characters live on the heap and 7
  // inside the string object, so each replacement also changes the kind of storage under a
  // concurrent reader.
  const std::string a(40, 'a');
  const std::string b(7, 'b');
  // Both fields get a value before the writer starts, so the reader never meets the defaults,
  // which would count as bad.
  cache.updateTac(a);
  cache.updatePyraMccmnc("111|11|aa");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) {
      cache.updateTac(i % 2 ? a : b);
      cache.updatePyraMccmnc(i % 2 ? "111|11|aa" : "222|22|bb");
    }
  });
  // A plain int will do, as this thread alone touches it.
  int bad = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string tac = cache.getTac();
    // Checked on its own and not against the TAC: the two are separate calls, and the writer may
    // run between them.
    std::string mcc = cache.getMccMnc();
    if (tac != a && tac != b) ++bad;
    if (mcc != "111|11" && mcc != "222|22") ++bad;
    // Held across the yield, so the writer can replace the field meanwhile. The string must be a
    // copy that keeps its text.
    std::string held = cache.getCountry();
    std::this_thread::yield();
    if (held != "aa" && held != "bb") ++bad;
  }
  stop.store(true);
  writer.join();
  EXPECT_EQ(bad, 0);
}

TEST(CacheConcurrency, ReadersAndWritersOfEveryOperationInterleaveSafely) {
  ConcurrentSysInfoCache cache;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (uint64_t i = 0; !stop.load(); ++i) {
      cache.updateConnectionStatus(i & 3);
      // The indexes run from 0 to 11, so 10 and 11 also take the ignored path, and the types 0 to
      // 2 cover mobile, wifi and one that sets no handle.
      cache.updateNetworkHandle(static_cast<uint8_t>(i % 12), i, static_cast<int>(i % 3));
      cache.setGpsLock(static_cast<int>(i & 1));
      cache.startDgnssSource("p");
      cache.updateNmeaToDgnssServer("n");
    }
  });
  std::vector<std::thread> readers;
  // Atomic because four readers count into it.
  std::atomic<int> bad{0};
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        uint64_t handle = cache.getActiveHandle();
        // The stored handles are the writer's loop counter, which stays far below 2^40 in a run
        // this short. A larger value other than the "no handle" one would be a torn or stray read.
        if (handle != kNoNetworkHandle && handle > (uint64_t{1} << 40)) ++bad;
        std::string s = cache.getNtripParams();
        // Empty is allowed: a reader may come before the writer's first start.
        if (!s.empty() && s != "p") ++bad;
        (void)cache.isGpsUnlocked();
        (void)cache.isWifiStatusChanged();
      }
    });
  }
  // The readers are joined before the writer is told to stop, so that writes go on during all of
  // their reads.
  for (auto& t : readers) t.join();
  stop.store(true);
  writer.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace kivo_sysinfocache
