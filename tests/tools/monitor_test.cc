// The monitor's logic without its program and without a HAL side: the test plays the library's
// delivering thread, calling onNotification as the library would, and reads what the Monitor
// printed. What is checked: which notifications make a status response, how long the snapshot
// waits for the values written after it, that the snapshot comes before any notification's line,
// and what --count lets through.
#include "monitor/monitor.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivo_tools {
namespace {

using kivo_sysinfocache::sysInfoType;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::json;

constexpr sysInfoType kConnection = kivo_sysinfocache::SYSINFO_CONNECTION_STATUS;
constexpr sysInfoType kGpsLock = kivo_sysinfocache::SYSINFO_GPS_LOCK;
constexpr sysInfoType kTac = kivo_sysinfocache::SYSINFO_TAC;
constexpr sysInfoType kThrottle = kivo_sysinfocache::SYSINFO_PYRA_THROTTLE;

// Far longer than any pause between two calls of a test, however loaded the machine.
constexpr std::chrono::milliseconds kGenerousGap = std::chrono::seconds(10);

// A Monitor writing its lines to a file of its own, and what it printed.
class MonitorUnderTest {
 public:
  // The lines are JSON unless `text`, and then read back with text() alone.
  MonitorUnderTest(MonitorOptions options, StatusTiming timing, bool text = false) {
    options.json = !text;
    WakePipe wake;
    EXPECT_TRUE(makeWakePipe("test", &wake));
    mMonitor.emplace(std::move(options), std::move(wake), fileno(mOut), timing);
  }
  ~MonitorUnderTest() { std::fclose(mOut); }
  MonitorUnderTest(const MonitorUnderTest&) = delete;
  MonitorUnderTest& operator=(const MonitorUnderTest&) = delete;

  Monitor& monitor() { return *mMonitor; }

  void notify(const std::vector<sysInfoType>& kinds) {
    for (const sysInfoType kind : kinds) mMonitor->onNotification(kind);
  }

  // run() without a stop signal, with its standard error.
  int run(std::string* errors) {
    ::testing::internal::CaptureStderr();
    const int status = mMonitor->run(-1);
    *errors = ::testing::internal::GetCapturedStderr();
    return status;
  }

  // Everything printed so far, as it was written.
  std::string text() {
    std::fflush(mOut);
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fileno(mOut), buffer, sizeof buffer, at);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
    return text;
  }

  // Every line printed so far, parsed.
  std::vector<Json> lines() {
    const std::string text = this->text();
    std::vector<Json> parsed;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      parsed.push_back(Json::parse(text.substr(start, end - start)));
    }
    EXPECT_EQ(start, text.size()) << "a line without its line feed";
    return parsed;
  }

 private:
  // Unnamed and gone with the test: nothing is left behind, and tests run in parallel.
  std::FILE* const mOut = std::tmpfile();
  std::optional<Monitor> mMonitor;
};

MonitorOptions onceOptions(double timeoutSeconds) {
  MonitorOptions options;
  options.once = true;
  options.timeoutSeconds = timeoutSeconds;
  return options;
}

struct RecognitionCase {
  const char* name;
  std::vector<sysInfoType> before;  // notified before the pause
  std::chrono::milliseconds pause;
  std::vector<sysInfoType> after;
  std::chrono::milliseconds gap;
  bool isStatusResponse;
};

// Names the case in a failure's message (and in ctest's list) instead of its bytes.
void PrintTo(const RecognitionCase& c, std::ostream* out) { *out << c.name; }

class StatusResponseRecognition : public ::testing::TestWithParam<RecognitionCase> {};

TEST_P(StatusResponseRecognition, OnlyGpsLockThenConnectionWithinTheGapCompletesTheHandshake) {
  const RecognitionCase& c = GetParam();
  // A response is seen at once; without one the monitor waits for --timeout, kept short here.
  MonitorUnderTest t(onceOptions(c.isStatusResponse ? 60 : 0.2),
                     StatusTiming{c.gap, std::chrono::milliseconds(10)});
  t.notify(c.before);
  std::this_thread::sleep_for(c.pause);
  t.notify(c.after);
  std::string errors;
  EXPECT_EQ(t.run(&errors), c.isStatusResponse ? kMonitorOk : kMonitorNoHandshake);
  const std::vector<Json> lines = t.lines();
  ASSERT_EQ(lines.size(), 1u) << "--once --json prints one object";
  EXPECT_EQ(lines[0]["source"], "snapshot");
  EXPECT_EQ(lines[0]["handshake"], c.isStatusResponse);
  if (c.isStatusResponse) {
    EXPECT_THAT(errors, IsEmpty());
  } else {
    EXPECT_THAT(errors, HasSubstr("no status response within 0.2 s"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, StatusResponseRecognition,
    ::testing::Values(
        RecognitionCase{
            "GpsLockThenConnection", {kGpsLock, kConnection}, {}, {}, kGenerousGap, true},
        RecognitionCase{"RepeatedGpsLockThenConnection",
                        {kGpsLock, kGpsLock, kConnection},
                        {},
                        {},
                        kGenerousGap,
                        true},
        RecognitionCase{"ConnectionAlone", {kConnection}, {}, {}, kGenerousGap, false},
        RecognitionCase{
            "ConnectionThenGpsLock", {kConnection, kGpsLock}, {}, {}, kGenerousGap, false},
        RecognitionCase{
            "AnotherKindInBetween", {kGpsLock, kTac, kConnection}, {}, {}, kGenerousGap, false},
        // Two separate messages: the connection comes long after the gap.
        RecognitionCase{"ConnectionAfterTheGap",
                        {kGpsLock},
                        std::chrono::milliseconds(300),
                        {kConnection},
                        std::chrono::milliseconds(20),
                        false}),
    [](const ::testing::TestParamInfo<RecognitionCase>& param) { return param.param.name; });

// The TAC and MCC/MNC of a status response are written after its connection notification: the
// snapshot must wait for them, until the settle time has passed or the next notification shows
// that the response is complete.
TEST(Monitor, SnapshotHoldsTheValuesWrittenAfterTheConnectionNotification) {
  const struct {
    const char* name;
    std::chrono::milliseconds settle;
    bool notifyAfter;
  } kCases[] = {
      {"settle time passes", std::chrono::seconds(2), false},
      {"next notification", std::chrono::hours(1), true},
  };
  int number = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string tac = "tac-" + std::to_string(++number);
    MonitorUnderTest t(onceOptions(60), StatusTiming{kGenerousGap, c.settle});
    std::thread library([&] {
      t.notify({kGpsLock, kConnection});
      // Well within the settle time: a snapshot taken at the connection would miss it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kivo_sysinfocache::getSysInfoCache()->updateTac(tac);
      if (c.notifyAfter) t.notify({kThrottle});
    });
    std::string errors;
    EXPECT_EQ(t.run(&errors), kMonitorOk) << errors;
    library.join();
    const std::vector<Json> lines = t.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["handshake"], true);
    EXPECT_EQ(lines[0]["tac"]["tac"], tac);
  }
}

// Watching the TAC and the throttle state: the notifications of one status response, a TAC
// before it, and a second response after. Before the handshake nothing is printed; the snapshot
// comes before the first notification's line; a later response shows the TAC it brought.
TEST(Monitor, SnapshotComesFirstAndCountEndsTheRunAfterThatManyUpdateLines) {
  const std::vector<sysInfoType> notifications = {kTac, kGpsLock, kConnection, kThrottle,
                                                  kTac, kGpsLock, kConnection, kThrottle};
  // (source, kind) of every line with no --count.
  const std::vector<std::pair<std::string, std::string>> all = {
      {"snapshot", "tac"},     {"snapshot", "throttle"}, {"notification", "throttle"},
      {"notification", "tac"}, {"status", "tac"},        {"notification", "throttle"},
  };
  const struct {
    unsigned long long count;
    int status;
    std::size_t lines;  // how many of `all` are printed
  } kCases[] = {
      {0, kMonitorOk, all.size()},  // runs to --timeout
      {2, kMonitorOk, 4},           // the snapshot's lines do not count
      {4, kMonitorOk, all.size()},  // the status line counts
      {5, kMonitorTooFew, all.size()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    MonitorOptions options;
    options.mask = kTac | kThrottle;
    options.count = c.count;
    options.timeoutSeconds = 0.2;
    MonitorUnderTest t(options, StatusTiming{kGenerousGap, std::chrono::hours(1)});
    t.notify(notifications);
    std::string errors;
    EXPECT_EQ(t.run(&errors), c.status) << errors;
    std::vector<std::pair<std::string, std::string>> printed;
    for (const Json& line : t.lines()) printed.emplace_back(line["source"], line["kind"]);
    EXPECT_THAT(printed, ElementsAreArray(all.begin(), all.begin() + c.lines));
  }
}

// The HAL side may answer only after the snapshot was shown (its wait ended first): the values of
// that first status response are shown all the same, the TAC and MCC/MNC as its values; before it
// the snapshot told the values apart as not reported.
TEST(Monitor, FirstStatusResponseAfterAnEarlySnapshotShowsItsValues) {
  MonitorOptions options;
  options.mask = kTac | kGpsLock | kivo_sysinfocache::SYSINFO_MCC_MNC;
  // The snapshot comes after the handshake wait (kHandshakeWaitSeconds) without a response; the
  // three update lines end the run.
  options.count = 3;
  options.timeoutSeconds = 60;
  MonitorUnderTest t(options, StatusTiming{kGenerousGap, std::chrono::milliseconds(10)});
  std::thread library([&] {
    // Once the snapshot is out (its wait is the timeout, kept short here).
    while (t.lines().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t.notify({kGpsLock, kConnection});
    kivo_sysinfocache::getSysInfoCache()->updateTac("4711");
  });
  std::string errors;
  EXPECT_EQ(t.run(&errors), kMonitorOk) << errors;
  library.join();
  std::vector<std::pair<std::string, std::string>> printed;
  for (const Json& line : t.lines()) printed.emplace_back(line["source"], line["kind"]);
  EXPECT_THAT(printed, ElementsAreArray(std::vector<std::pair<std::string, std::string>>{
                           {"snapshot", "gpslock"},
                           {"snapshot", "mccmnc"},
                           {"snapshot", "tac"},
                           {"notification", "gpslock"},
                           {"status", "tac"},
                           {"status", "mccmnc"},
                       }));
  const std::vector<Json> lines = t.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2]["tac"], nullptr) << "not reported yet";
  EXPECT_EQ(lines[4]["tac"], "4711");
  EXPECT_EQ(lines[4]["class"], "value");
}

// Bytes from the HAL side reach the output escaped: in JSON the controls a terminal acts on
// (C0, DEL, C1 with the CSI c2 9b, the bidirectional overrides and isolates) as \uXXXX and bytes
// that are not UTF-8 as U+FFFD; in text every byte outside printable ASCII as \xHH.
TEST(Monitor, PeerBytesAreEscapedInJsonAndText) {
  const struct {
    const char* name;
    std::string tac;
    std::string json;  // the value of "tac" as written
    std::string text;  // the value of tac= as written
  } kCases[] = {
      {"C0", "a\x01\x1b[2J\nE/x", "\"a\\u0001\\u001b[2J\\nE/x\"", "\"a\\x01\\x1b[2J\\nE/x\""},
      {"DEL", "a\x7f", "\"a\\u007f\"", "\"a\\x7f\""},
      {"C1 CSI",
       "a\xc2\x9b"
       "2J",
       "\"a\\u009b2J\"", "\"a\\xc2\\x9b2J\""},
      {"C1 bounds", "\xc2\x80\xc2\x9f\xc2\xa0", "\"\\u0080\\u009f\xc2\xa0\"",
       "\"\\xc2\\x80\\xc2\\x9f\\xc2\\xa0\""},
      {"RLO",
       "a\xe2\x80\xae"
       "b",
       "\"a\\u202eb\"", "\"a\\xe2\\x80\\xaeb\""},
      {"LRE and PDF", "\xe2\x80\xaa\xe2\x80\xac", "\"\\u202a\\u202c\"",
       "\"\\xe2\\x80\\xaa\\xe2\\x80\\xac\""},
      {"isolates", "\xe2\x81\xa6\xe2\x81\xa9", "\"\\u2066\\u2069\"",
       "\"\\xe2\\x81\\xa6\\xe2\\x81\\xa9\""},
      {"neighbours kept", "\xe2\x80\xa9\xe2\x81\xaa", "\"\xe2\x80\xa9\xe2\x81\xaa\"",
       "\"\\xe2\\x80\\xa9\\xe2\\x81\\xaa\""},
      {"not UTF-8", "a\xff\xe2\x80", "\"a\xef\xbf\xbd\xef\xbf\xbd\"", "\"a\\xff\\xe2\\x80\""},
      {"letters kept", "M\xc3\xbcnchen", "\"M\xc3\xbcnchen\"", "\"M\\xc3\\xbcnchen\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    kivo_sysinfocache::getSysInfoCache()->updateTac(c.tac);
    for (const bool text : {false, true}) {
      MonitorOptions options;
      options.mask = kTac;
      options.timeoutSeconds = 0;
      MonitorUnderTest t(options, StatusTiming{kGenerousGap, std::chrono::hours(1)}, text);
      t.notify({kTac});  // reported: the value is shown
      std::string errors;
      EXPECT_EQ(t.run(&errors), kMonitorOk);
      const std::string written = t.text();
      const std::string expected = text ? " tac tac=" + c.text + "\n" : "\"tac\":" + c.json + "}\n";
      EXPECT_THAT(written, ::testing::EndsWith(expected)) << (text ? "text" : "JSON");
      if (!text) {
        EXPECT_TRUE(Json::accept(written));
      }
    }
  }
}

}  // namespace
}  // namespace kivo_tools
