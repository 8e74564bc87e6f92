// Inbound dispatch: every keyword with its variants, the single-value scans, notifications per
// mask, and bad input that must be logged and dropped. The process-wide cache records every write
// (support/recording_cache.cc), so that a case sees what the dispatch wrote.
#include "channel/ipc_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/channel_test_support.h"
#include "support/ipc_test_support.h"
#include "support/literal_bytes.h"
#include "support/log_test_support.h"

namespace kivo_sysinfocache {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing_support::bytes;
using testing_support::locatedText;
using testing_support::ScopedLibraryLogLevel;

using testing_support::kAllKinds;

// Each case delivers bytes through the listener and compares two records: events(), which holds
// cache writes and callbacks in one sequence, and capture, which holds the log lines. The channel
// starts with a subscription to every kind, so a callback missing from a result was withheld by
// the dispatch and not by the mask.
struct DispatchTest : ::testing::Test {
  void SetUp() override {
    SysInfoCacheHalChannelTestPeer::setSubscription(channel.get(), &recordingCallback, kAllKinds,
                                                    "client");
    // Drops whatever was recorded before the case, since the cache behind events() is process-wide
    // and outlives a single fixture. The exact lists compared below would otherwise begin with
    // foreign entries.
    events().take();
  }
  // Hands over the size without the string's own terminator, and counts zero bytes inside the
  // message, so a case decides exactly which bytes count as delivered.
  void receive(const std::string& message) {
    listener.onReceive(message.data(), static_cast<unsigned int>(message.size()), nullptr);
  }
  // The texts of the "unknown event" warnings.
  std::vector<std::string> unknownEvents() const {
    std::vector<std::string> texts;
    // Lines are chosen by their format and not by their text, because the text holds bytes from
    // the peer and could contain the same words. locatedText() leaves what follows the
    // "operation:line] " prefix, so no expectation depends on a source line.
    for (const auto& line : capture.systemLog()) {
      if (line.format == "%s:%d] unknown event: %s") texts.push_back(locatedText(line.text));
    }
    return texts;
  }

  // Level 5 lets through all four severities, verbose included, which the cases on handler lines
  // need.
  ScopedLibraryLogLevel level{5};
  kivo_host::ScopedLogCapture capture;
  OwnedChannel channel = makeChannel();
  std::string name = "client";
  // Declared last because it takes the raw channel pointer: members are built in order and
  // destroyed in reverse, so the channel exists before the listener and outlives it.
  IpcListener listener{channel.get(), name};
};

struct DispatchCase {
  int line;
  std::string message;
  // The order matters: a handler writes the cache first and then notifies, so that a client that
  // reads the cache inside its callback finds the new value.
  std::vector<std::string> events;  // cache writes and callbacks, in order
  bool unknown;                     // logged as an unknown event
};

// The number in callback(...) is the kind's mask bit in hexadecimal, hence 8 for a TAC and 10, 20,
// 40 and 80 for the later kinds. An empty list with unknown set to false means that the message
// was recognised but neither wrote the cache nor called the client.
TEST_F(DispatchTest, KeywordTable) {
  // Longer than the 19 characters that the scan of a single word keeps, so the two rows that use
  // it show the cut: 25 letters go in and substr(0, 19) comes out.
  const std::string longWord(25, 'w');
  // Rows that share a keyword show where reading stops. "tacx 12" still counts as a TAC, as the
  // keyword is tested as a prefix and the value is the next word. "gpslock -7x" gives -7, and
  // 99999999999 is held at 2147483647. A text without digits makes a numeric keyword an unknown
  // event, while "tac" alone writes an empty value.
  const DispatchCase cases[] = {
      {__LINE__, "tac 123", {"updateTac(123)", "callback(8)"}, false},
      {__LINE__, "tacx 12", {"updateTac(12)", "callback(8)"}, false},
      {__LINE__, "tac", {"updateTac()", "callback(8)"}, false},
      {__LINE__, "tac \t\n 55 66", {"updateTac(55)", "callback(8)"}, false},
      {__LINE__,
       "tac " + longWord,
       {"updateTac(" + longWord.substr(0, 19) + ")", "callback(8)"},
       false},
      {__LINE__,
       "mncmcc " + longWord,
       {"updatePyraMccmnc(" + longWord.substr(0, 19) + ")", "callback(4)"},
       false},
      {__LINE__, "mncmcc 460|00|de", {"updatePyraMccmnc(460|00|de)", "callback(4)"}, false},
      // a value that the cache refuses is announced all the same
      {__LINE__, "mncmcc 000|00|", {"updatePyraMccmnc(000|00|)", "callback(4)"}, false},
      {__LINE__, "mncmcc", {"updatePyraMccmnc()", "callback(4)"}, false},
      {__LINE__, "gpslock 1", {"setGpsLock(1)", "callback(2)"}, false},
      {__LINE__, "gpslock 0", {"setGpsLock(0)", "callback(2)"}, false},
      {__LINE__, "gpslock -7x", {"setGpsLock(-7)", "callback(2)"}, false},
      {__LINE__, "gpslock 99999999999", {"setGpsLock(2147483647)", "callback(2)"}, false},
      {__LINE__, "gpslockfoo 3", {"setGpsLock(3)", "callback(2)"}, false},
      {__LINE__, "gpslock abc", {}, true},
      {__LINE__, "gpslock", {}, true},
      {__LINE__, "gpslock +", {}, true},
      {__LINE__, "pyrathrottle 0", {"setPyraThrottleStatus(0)", "callback(10)"}, false},
      {__LINE__, "pyrathrottle 2", {"setPyraThrottleStatus(1)", "callback(10)"}, false},
      {__LINE__, "pyrathrottle -1", {"setPyraThrottleStatus(1)", "callback(10)"}, false},
      {__LINE__, "pyrathrottle on", {}, true},
      {__LINE__, "pyrathrottle", {}, true},
      {__LINE__,
       "startDgnssSource host 2101 mount",
       {"startDgnssSource(startDgnssSource host 2101 mount)", "callback(20)"},
       false},
      {__LINE__,
       "updateDgnssServerNmea $GPGGA,1,2",
       {"updateNmeaToDgnssServer(updateDgnssServerNmea $GPGGA,1,2)", "callback(80)"},
       false},
      {__LINE__, "stopDgnssSource now please", {"stopDgnssSource()", "callback(40)"}, false},
      {__LINE__, "stopDgnssSourc", {}, true},
      {__LINE__, "TAC 1", {}, true},
      {__LINE__, " tac 1", {}, true},
      {__LINE__, "", {}, true},
      {__LINE__, "hello world", {}, true},
      {__LINE__, "ta", {}, true},
      // a zero byte ends the text that the keyword tests and scans see
      {__LINE__, bytes("tac 1\0 2"), {"updateTac(1)", "callback(8)"}, false},
      {__LINE__, bytes("\0tac 1"), {}, true},
      {__LINE__, "tac \xff\xfe", {"updateTac(\xff\xfe)", "callback(8)"}, false},
      // "halinit" forces a status request (nothing to send to here) and notifies nobody
      {__LINE__, "halinit", {}, false},
      {__LINE__, "halinit now", {}, false},
      // the reports reach their parsers with the whole delivered length, zero bytes included
      {__LINE__,
       bytes("connection\n2\n7:1\0x\n\n\n\n\n\n\n\n\n\n"),
       {"updateConnectionStatus(2)", "updateNetworkHandle(0,7,1)", "callback(1)"},
       false},
      {__LINE__,
       "respondStatus\n0\n\n\n\n\n\n\n\n\n\n\n\n\n\n1",
       {"setGpsLock(0)", "callback(2)", "callback(1)", "setConnectionStatusKnown()"},
       false},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "row at line " << c.line);
    // The capture lives as long as the fixture, so without this the unknown events of earlier rows
    // would be counted again and at(0) would point at an old line.
    capture.clear();
    receive(c.message);
    EXPECT_THAT(events().take(), ElementsAreArray(c.events));
    if (c.unknown) {
      // c_str() ends the expected text at the first zero byte, just as the logged text ends: the
      // row that starts with a zero byte expects "unknown event: " with nothing after it.
      EXPECT_THAT(unknownEvents(), ElementsAre("unknown event: " + std::string(c.message.c_str())));
      EXPECT_EQ(capture.systemLog().at(0).priority, 5);
      EXPECT_THAT(capture.systemLog().at(0).text, ::testing::StartsWith("onReceive:"));
    } else {
      EXPECT_THAT(unknownEvents(), IsEmpty());
    }
  }
}

// Six messages give five lines, in the order of arrival, because the gpslock message has no
// handler line. The value 3 sent for the throttle comes out as 1, since the status is reduced to 0
// or 1 before it is logged.
TEST_F(DispatchTest, HandlerLinesAndTheirOperationNames) {
  receive("tac 42");
  receive("pyrathrottle 3");
  receive("gpslock 1");
  receive("startDgnssSource p");
  receive("stopDgnssSource");
  receive("updateDgnssServerNmea n");
  std::vector<std::string> lines;
  for (const auto& line : capture.systemLog()) {
    // rfind with position 0 is a prefix test. The first condition keeps lines with a location, the
    // second those whose operation name begins with "on", which leaves out lines that other
    // functions write.
    if (line.format.rfind("%s:%d] ", 0) == 0 && line.text.rfind("on", 0) == 0) {
      // The text is cut at its first colon, which ends the operation name, so the source line
      // number after it is not pinned.
      lines.push_back(line.format + " | " + line.text.substr(0, line.text.find(':')));
    }
  }
  EXPECT_THAT(
      lines,
      ElementsAre("%s:%d] onTacUpdateEvent tac is  %s  | onTacUpdateEvent",
                  "%s:%d] PyraThrottleStatusUpdateEvent  %d  | onPyraThrottleStatusUpdateEvent",
                  "%s:%d]  | onStartDgnssSourceEvent", "%s:%d]  | onStopDgnssSourceEvent",
                  "%s:%d]  | onUpdateDgnssNtripNmeaEvent"));
  for (const auto& line : capture.systemLog()) {
    // Equality, not a prefix: this picks the lines that carry a location and no text of their own,
    // here those of the three DGNSS handlers.
    if (line.format == "%s:%d] " && line.text.rfind("on", 0) == 0) {
      EXPECT_EQ(line.priority, 2) << "verbose: " << line.text;
    }
    if (line.format == "%s:%d] onTacUpdateEvent tac is  %s ") {
      EXPECT_EQ(locatedText(line.text), "onTacUpdateEvent tac is  42 ");
    }
    if (line.format == "%s:%d] PyraThrottleStatusUpdateEvent  %d ") {
      EXPECT_EQ(locatedText(line.text), "PyraThrottleStatusUpdateEvent  1 ");
    }
  }
}

TEST_F(DispatchTest, CacheAndChannelLogThroughTheirOwnModules) {
  log::gCacheLog.gate.store(0);  // the cache's lines refused, the channel's written
  capture.clear();
  // Both messages write the cache, whose log lines are now refused. The one line left is the
  // channel's own for the TAC; the MCC/MNC handler adds none.
  receive("tac 5");
  receive("mncmcc 1|2|de");
  std::vector<std::string> texts;
  for (const auto& line : capture.systemLog()) texts.push_back(locatedText(line.text));
  EXPECT_THAT(texts, ElementsAre("onTacUpdateEvent tac is  5 "));
}

// A line written by the dispatch itself would carry the operation name onReceive, so its absence
// from each text shows that the gpslock branch stays silent. Lines from other functions are
// allowed.
TEST_F(DispatchTest, GpsLockWritesNoLogLineOfItsOwn) {
  receive("gpslock 1");
  for (const auto& line : capture.systemLog()) {
    EXPECT_EQ(line.text.find("onReceive"), std::string::npos) << line.text;
  }
}

TEST_F(DispatchTest, MaskWithoutTheBitWritesTheCacheButCallsNoOne) {
  // Takes the place of the fixture's subscription. The TAC bit alone is cleared, so "tac 7" must
  // write without a callback while "gpslock 0" still notifies, which shows that the kinds are
  // masked separately.
  SysInfoCacheHalChannelTestPeer::setSubscription(channel.get(), &recordingCallback,
                                                  kAllKinds & ~SYSINFO_TAC, "client");
  receive("tac 7");
  receive("gpslock 0");
  EXPECT_THAT(events().take(), ElementsAre("updateTac(7)", "setGpsLock(0)", "callback(2)"));

  // A mask of 0 with a callback still set: the cache is written as before, and nobody is called.
  SysInfoCacheHalChannelTestPeer::setSubscription(channel.get(), &recordingCallback, 0, "client");
  receive("mncmcc 1|2|de");
  receive("stopDgnssSource");
  EXPECT_THAT(events().take(), ElementsAre("updatePyraMccmnc(1|2|de)", "stopDgnssSource()"));
}

TEST_F(DispatchTest, NoSubscriptionNotifiesNobody) {
  // A new channel has no callback yet. The write still shows up in events(), because the cache
  // belongs to the process and not to a channel.
  auto fresh = makeChannel();
  IpcListener unsubscribed(fresh.get(), name);
  const std::string message = "tac 9";
  unsubscribed.onReceive(message.data(), static_cast<unsigned int>(message.size()), nullptr);
  EXPECT_THAT(events().take(), ElementsAre("updateTac(9)"));
}

TEST_F(DispatchTest, NothingIsReadPastTheDeliveredBytes) {
  // The bytes after the delivered length are not part of the message, and hold no terminator.
  const char buffer[] = {'t', 'a', 'c', ' ', '5', '6', 'X', 'X'};
  // Six bytes are "tac 56". Reading on would give "56XX", or run past the array, which has no
  // terminator to stop a scan.
  listener.onReceive(buffer, 6, nullptr);
  EXPECT_THAT(events().take(), ElementsAre("updateTac(56)", "callback(8)"));
  const char dgnss[] = {'s', 't', 'a', 'r', 't', 'D', 'g', 'n', 's', 's',
                        'S', 'o', 'u', 'r', 'c', 'e', ' ', 'p', 'Z', 'Z'};
  // Eighteen bytes: 16 for the keyword, one blank and the "p". This report is passed on whole, so
  // a stray "Z" would show in the recorded argument.
  listener.onReceive(dgnss, 18, nullptr);
  EXPECT_THAT(events().take(), ElementsAre("startDgnssSource(startDgnssSource p)", "callback(20)"));
  const char unknown[] = {'n', 'o', 'p', 'e', '!', '!'};
  listener.onReceive(unknown, 4, nullptr);
  EXPECT_THAT(unknownEvents(), ElementsAre("unknown event: nope"));
  // A null pointer with length 0 must not be dereferenced, and it reaches neither the cache nor
  // the client.
  listener.onReceive(nullptr, 0, nullptr);
  EXPECT_THAT(events().take(), IsEmpty());
}

TEST_F(DispatchTest, PeerBytesCannotForgeALogLine) {
  // Three messages take peer bytes to the log by three paths: the unknown-event warning, the TAC
  // handler's line and the malformed-data line of a report that ends early. Each path has to
  // escape line feeds and escape bytes itself.
  receive("nope\nE/kivo_host: forged line\x1b[2J");
  receive("tac \x1b[31mred");
  receive("connection\n1\n\x1b[0m");
  EXPECT_THAT(unknownEvents(),
              ElementsAre("unknown event: nope\\nE/kivo_host: forged line\\x1b[2J"));
  for (const auto& line : capture.systemLog()) {
    EXPECT_EQ(line.text.find_first_of("\n\x1b"), std::string::npos) << line.text;
  }
  // Many random-looking bytes make one line of bounded length.
  receive(std::string(100000, '\x01'));
  // The capture was not cleared, so the first message's warning is still at index 0 and the long
  // one is at index 1. The size is asserted before indexing.
  const std::vector<std::string> unknown = unknownEvents();
  ASSERT_EQ(unknown.size(), 2u);
  // The prefix has 15 characters, the escaped text stops at 128 and "..." adds 3, so 146 in all
  // for 100000 bytes delivered.
  EXPECT_EQ(unknown[1].size(), std::string("unknown event: ").size() + 128 + 3);
}

// Calls the handlers directly, without the listener. A null text must behave like an empty one:
// the empty value is written and the client is notified as usual, instead of the call being
// dropped.
TEST_F(DispatchTest, HandlersTakeANullTextAsEmpty) {
  channel->onTacUpdateEvent(nullptr);
  channel->onMncMccUpdateEvent(nullptr);
  channel->onStartDgnssSourceEvent(nullptr);
  channel->onUpdateDgnssNtripNmeaEvent(nullptr);
  EXPECT_THAT(events().take(), ElementsAre("updateTac()", "callback(8)", "updatePyraMccmnc()",
                                           "callback(4)", "startDgnssSource()", "callback(20)",
                                           "updateNmeaToDgnssServer()", "callback(80)"));
}

}  // namespace
}  // namespace kivo_sysinfocache
