// The "connection" report and the "respondStatus" status response: complete, empty-line,
// early-end and odd-field cases, the network entry parser and the number reader under both. The
// process-wide cache records every write (support/recording_cache.cc), so that a case sees what the
// parsers wrote.
#include "channel/report_parsers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "channel/text_reading.h"
#include "support/channel_test_support.h"
#include "support/ipc_test_support.h"
#include "support/literal_bytes.h"
#include "support/log_test_support.h"

namespace kivo_sysinfocache {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Peer = SysInfoCacheHalChannelTestPeer;
using testing_support::bytes;
using testing_support::kAllKinds;
using testing_support::ScopedLibraryLogLevel;
using testing_support::textsWithFormat;

// The text under which the recorded calls show a missing handle, for building expected entries.
std::string noneHex() { return hex(kNoNetworkHandle); }

// --- The number reader ---------------------------------------------------------------------

TEST(ReadDecimal, UnsignedAndSignedFields) {
  using text::NumberRead;
  // Both widths read the same field but fit it differently. An unsigned read stops at UINT64_MAX
  // and takes a minus sign modulo 2^64, so "-2" gives UINT64_MAX - 1. A signed one stops at its
  // nearest limit, so "2147483648" gives INT32_MAX and "-2147483649" INT32_MIN. Characters after
  // the digits are ignored, which is why "0x1f" reads as 0.
  const struct {
    int line;
    const char* field;
    NumberRead result;
    uint64_t u64;  // when read
    int32_t i32;   // when read
  } cases[] = {
      {__LINE__, "0", NumberRead::kNumber, 0, 0},
      {__LINE__, "42", NumberRead::kNumber, 42, 42},
      {__LINE__, "  \t\r42xyz", NumberRead::kNumber, 42, 42},
      {__LINE__, "+7", NumberRead::kNumber, 7, 7},
      {__LINE__, "-1", NumberRead::kNumber, UINT64_MAX, -1},
      {__LINE__, "-2", NumberRead::kNumber, UINT64_MAX - 1, -2},
      {__LINE__, "010", NumberRead::kNumber, 10, 10},  // no octal
      {__LINE__, "0x1f", NumberRead::kNumber, 0, 0},   // no hexadecimal
      {__LINE__, "18446744073709551615", NumberRead::kNumber, UINT64_MAX, INT32_MAX},
      {__LINE__, "18446744073709551616", NumberRead::kNumber, UINT64_MAX, INT32_MAX},
      {__LINE__, "99999999999999999999999", NumberRead::kNumber, UINT64_MAX, INT32_MAX},
      {__LINE__, "-99999999999999999999999", NumberRead::kNumber, UINT64_MAX, INT32_MIN},
      {__LINE__, "2147483647", NumberRead::kNumber, 2147483647u, INT32_MAX},
      {__LINE__, "2147483648", NumberRead::kNumber, 2147483648u, INT32_MAX},
      {__LINE__, "-2147483648", NumberRead::kNumber, 0 - uint64_t{2147483648u}, INT32_MIN},
      {__LINE__, "-2147483649", NumberRead::kNumber, 0 - uint64_t{2147483649u}, INT32_MIN},
      {__LINE__, "abc", NumberRead::kNotNumber, 0, 0},
      {__LINE__, "+", NumberRead::kNotNumber, 0, 0},
      {__LINE__, "- 1", NumberRead::kNotNumber, 0, 0},
      {__LINE__, "", NumberRead::kNothing, 0, 0},
      {__LINE__, " \t\r ", NumberRead::kNothing, 0, 0},
      // only blanks, tabs and carriage returns count as white space before a number
      {__LINE__, "\v5", NumberRead::kNotNumber, 0, 0},
      {__LINE__, "\f", NumberRead::kNotNumber, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "row at line " << c.line << ": '" << c.field << "'");
    // A start value that no row expects, so that a field left untouched can be told from one set
    // to 0.
    uint64_t u = 12345;
    int32_t i = 12345;
    EXPECT_EQ(text::readDecimal(c.field, &u), c.result);
    EXPECT_EQ(text::readDecimal(c.field, &i), c.result);
    if (c.result == NumberRead::kNothing) {
      EXPECT_EQ(u, 12345u) << "untouched when nothing was read";
      EXPECT_EQ(i, 12345);
    } else {
      // Covers kNotNumber too: letters report that there was no number but still store 0, while an
      // empty or blank field leaves the old value. The parsers below rest on this difference.
      EXPECT_EQ(u, c.u64);
      EXPECT_EQ(i, c.i32);
    }
  }
}

TEST(ParseNetworkHandleEntry, Fields) {
  // The two halves of an entry have their own defaults. An empty half gives the "none" value,
  // while letters give 0: "5:" has type kNetworkTypeNone but "5:wifi" has type 0, and ":1" has no
  // handle but "abc:1" has handle 0. "-1" wraps to the largest value, which is kNoNetworkHandle
  // itself. Without a colon nothing is read, even from "123".
  const struct {
    int line;
    const char* entry;
    uint64_t handle;
    int type;
  } cases[] = {
      {__LINE__, "123:1", 123, 1},
      {__LINE__, "123:0", 123, 0},
      {__LINE__, "123", kNoNetworkHandle, kNetworkTypeNone},  // no colon: the none entry
      {__LINE__, "", kNoNetworkHandle, kNetworkTypeNone},
      {__LINE__, "5:", 5, kNetworkTypeNone},  // nothing after the colon
      {__LINE__, "5:  ", 5, kNetworkTypeNone},
      {__LINE__, "5:wifi", 5, 0},             // letters give 0
      {__LINE__, "5:1:2", 5, 1},              // the number between the colons
      {__LINE__, ":1", kNoNetworkHandle, 1},  // an empty handle: no handle
      {__LINE__, " \t:1", kNoNetworkHandle, 1},
      {__LINE__, "abc:1", 0, 1},
      {__LINE__, "-1:1", kNoNetworkHandle, 1},
      {__LINE__, "18446744073709551615:1", kNoNetworkHandle, 1},
      {__LINE__, " 77 :\t-3 ", 77, -3},
      {__LINE__, "1:99999999999", 1, INT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "row at line " << c.line << ": '" << c.entry << "'");
    const NetworkHandleEntry entry = parseNetworkHandleEntry(std::string(c.entry));
    EXPECT_EQ(entry.networkHandle, c.handle);
    EXPECT_EQ(entry.networkType, c.type);
  }
}

// --- Reports -------------------------------------------------------------------------------

// A report's text as its "malformed data" line shows it: the line ends escaped (these reports
// hold no other control byte and stay below the cut).
std::string asLogged(const std::string& text) {
  std::string logged;
  for (const char c : text) {
    if (c == '\n') {
      logged += "\\n";
    } else {
      logged += c;
    }
  }
  return logged;
}

// Calls the channel's report handlers through the test peer, without the listener's keyword
// dispatch. Writes and callbacks come from events() in one sequence, and errors from capture.
struct ReportTest : ::testing::Test {
  void SetUp() override {
    Peer::setSubscription(channel.get(), &recordingCallback, kAllKinds, "client");
    events().take();
  }
  std::vector<std::string> malformedLines() const {
    // Selected by the bare format, which has no location in front, so the whole text can be
    // compared as it stands.
    return textsWithFormat(capture, "malformed data. data:%s");
  }

  // Only errors pass, so the malformed-data line is the first one captured when a report is
  // refused. Cases about the timer raise the level for themselves.
  ScopedLibraryLogLevel level{1};
  kivo_host::ScopedLogCapture capture;
  OwnedChannel channel = makeChannel();
};

// Ten entry lines "i:type" for i = 1..10 with alternating wifi and mobile types.
std::string tenEntries() {
  std::string lines;
  // Handles count from 1 and types alternate from 0, so the lines run from "1:0" to "10:1". Index
  // and handle differ in each entry, and a mix-up of the two would show.
  for (int i = 0; i < 10; ++i) lines += std::to_string(i + 1) + ":" + std::to_string(i % 2) + "\n";
  return lines;
}

// The calls expected for tenEntries(): the entry's index counts from 0 and its handle is one
// higher, written through hex() as the recording writes it. The last is index 9 with handle ten.
std::vector<std::string> tenEntryCalls() {
  std::vector<std::string> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back("updateNetworkHandle(" + std::to_string(i) + "," + hex(i + 1) + "," +
                    std::to_string(i % 2) + ")");
  }
  return calls;
}

// The first list is taken by value and extended, so shared lists such as tenEntryCalls() results
// can be reused by several rows.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// With malformed set, events still lists what was written before the text ran out, since the
// parsers write while they read and take nothing back.
struct ReportCase {
  int line;
  std::string message;
  std::vector<std::string> events;
  bool malformed;
};

// A report is the keyword line, a line with the connection set and ten entry lines. An empty line
// writes nothing but keeps its place, so "9:1" on the tenth line goes to index 9. The callback
// comes last and only when all ten lines were there; text after them is ignored.
TEST_F(ReportTest, ConnectionReport) {
  const std::string entries = tenEntries();
  // Drops the final line feed: the tenth entry may also end where the data ends.
  const std::string lastUnterminated = entries.substr(0, entries.size() - 1);
  const std::vector<std::string> complete =
      concat(concat({"updateConnectionStatus(3)"}, tenEntryCalls()), {"callback(1)"});
  const std::vector<std::string> entryCalls = tenEntryCalls();
  // Searching back from the second to last character passes over the final line feed and finds the
  // one that closes the ninth entry; the + 1 keeps that one. Nothing follows it, so the tenth line
  // is missing and not merely empty.
  const std::string nineEntries = entries.substr(0, entries.rfind('\n', entries.size() - 2) + 1);
  const ReportCase cases[] = {
      {__LINE__, "connection\n3\n" + entries, complete, false},
      {__LINE__, "connection\n3\n" + lastUnterminated, complete, false},
      {__LINE__, "connection anything here\n3\n" + entries + "junk\n99:1\n", complete, false},
      {__LINE__, "connection\n\n" + entries, concat(tenEntryCalls(), {"callback(1)"}), false},
      {__LINE__, "connection\n \t\r\n" + entries, concat(tenEntryCalls(), {"callback(1)"}), false},
      {__LINE__,
       "connection\nabc\n\n\n\n\n\n\n\n\n\n\n",
       {"updateConnectionStatus(0)", "callback(1)"},
       false},
      {__LINE__,
       "connection\n1\n\n7:0\n\n\n\n\n\n\n\n9:1",
       {"updateConnectionStatus(1)", "updateNetworkHandle(1,7,0)", "updateNetworkHandle(9,9,1)",
        "callback(1)"},
       false},
      {__LINE__,
       "connection\n2\nnocolon\n\n\n\n\n\n\n\n\n\n",
       {"updateConnectionStatus(2)", "updateNetworkHandle(0," + noneHex() + ",10)", "callback(1)"},
       false},
      {__LINE__,
       "connection\n2\n5:\n5:ab\n5:1:2\n\n\n\n\n\n\n\n",
       {"updateConnectionStatus(2)", "updateNetworkHandle(0,5,10)", "updateNetworkHandle(1,5,0)",
        "updateNetworkHandle(2,5,1)", "callback(1)"},
       false},
      {__LINE__,
       "connection\n18446744073709551615\n\n\n\n\n\n\n\n\n\n\n",
       {"updateConnectionStatus(ffffffffffffffff)", "callback(1)"},
       false},
      // zero bytes inside the delivered length are ordinary characters
      {__LINE__,
       bytes("connection\0x\n3\n4:1\0z\n\n\n\n\n\n\n\n\n\n"),
       {"updateConnectionStatus(3)", "updateNetworkHandle(0,4,1)", "callback(1)"},
       false},
      // ends early: what was written stays, no notification
      {__LINE__, "connection\n3\n" + nineEntries,
       concat({"updateConnectionStatus(3)"},
              std::vector<std::string>(entryCalls.begin(), entryCalls.end() - 1)),
       true},
      {__LINE__, "connection\n3\n", {"updateConnectionStatus(3)"}, true},
      {__LINE__, "connection", {}, true},
      {__LINE__, "connection\n", {}, true},
  };
  // All rows use the fixture's one channel, as a connection report leaves no state in it that
  // another row checks. Only the log and the events are emptied between rows.
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "row at line " << c.line);
    capture.clear();
    Peer::onConnection(channel.get(), c.message);
    EXPECT_THAT(events().take(), ElementsAreArray(c.events));
    if (c.malformed) {
      EXPECT_THAT(malformedLines(),
                  ElementsAreArray({"malformed data. data:" + asLogged(c.message)}));
      // 6 is the priority of an error.
      EXPECT_EQ(capture.systemLog().at(0).priority, 6);
    } else {
      EXPECT_THAT(malformedLines(), IsEmpty());
    }
  }
}

TEST_F(ReportTest, ConnectionReportOfLengthZero) {
  // Length 0 is handled as a report that ends at once: an error line with empty data, and neither
  // a write nor a callback.
  Peer::onConnectionBytes(channel.get(), "", 0);
  EXPECT_THAT(events().take(), IsEmpty());
  EXPECT_THAT(malformedLines(), ElementsAreArray({"malformed data. data:"}));
}

TEST_F(ReportTest, ConnectionReportReadsExactlyTheDeliveredLength) {
  // Eight entry lines delivered; the rest lies past the length and must not be read.
  const std::string bytes = "connection\n1\n\n\n\n\n\n\n\n\n\n1:1\n";
  // The five bytes left out are the line feed of the ninth entry and "1:1" with its own. Had they
  // been read, the report would be complete, with a write to index 9 and a callback.
  Peer::onConnectionBytes(channel.get(), bytes.data(), static_cast<unsigned int>(bytes.size() - 5));
  EXPECT_THAT(events().take(), ElementsAreArray({"updateConnectionStatus(1)"}));
  EXPECT_EQ(malformedLines().size(), 1u);
}

// A complete status response: GPS lock 1, set 3, ten entries, TAC 123, MCC/MNC, known flag 1.
std::string completeStatus(const std::string& tail = "") {
  // Fifteen line feeds come before the known flag: one each for the keyword, the lock and the set,
  // ten for the entries, and one each for the TAC and the MCC/MNC. The flag itself needs none, and
  // whatever tail adds behind it has no effect.
  return "respondStatus\n1\n3\n" + tenEntries() + "123\n460|00|de\n1" + tail;
}

TEST_F(ReportTest, StatusResponse) {
  // The order is part of the check. The lock is announced as soon as it is read, the connection
  // after its tenth entry. The TAC and MCC/MNC follow with no callback of their own, and the known
  // mark comes last, once everything else is written.
  const std::vector<std::string> complete =
      concat(concat({"setGpsLock(1)", "callback(2)", "updateConnectionStatus(3)"}, tenEntryCalls()),
             {"callback(1)", "updateTac(123)", "updatePyraMccmnc(460|00|de)",
              "setConnectionStatusKnown()"});
  const std::string empties = "respondStatus\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n";
  // Blank and empty lines differ by field. A blank lock line writes -1, a blank set line writes
  // nothing and a blank MCC/MNC line writes an empty text, while an empty line is skipped in all
  // three. A TAC is the first word of its line and is not cut here: 30 letters arrive whole. A
  // flag counts as set when it reads as a number other than 0, so "-1" sets it and "abc" does not.
  // In the third row, substr(14) removes "respondStatus" and its line feed.
  const ReportCase cases[] = {
      {__LINE__, completeStatus(), complete, false},
      {__LINE__, completeStatus("\nmore\nlines"), complete, false},
      {__LINE__, "respondStatus and text\n" + completeStatus().substr(14), complete, false},
      // every value line empty: no cache call, both notifications
      {__LINE__, empties + "\n", {"callback(2)", "callback(1)"}, false},
      {__LINE__,
       "respondStatus\n   \n\n\n\n\n\n\n\n\n\n\n\n\n\n\n",
       {"setGpsLock(-1)", "callback(2)", "callback(1)"},
       false},
      {__LINE__,
       "respondStatus\nabc\n \t\n\n\n\n\n\n\n\n\n\n\n\n\n0",
       {"setGpsLock(0)", "callback(2)", "callback(1)"},
       false},
      {__LINE__,
       "respondStatus\n\n\n\n\n\n\n\n\n\n\n\n\n\n\nabc",
       {"callback(2)", "callback(1)"},
       false},
      {__LINE__,
       "respondStatus\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n-1",
       {"callback(2)", "callback(1)", "setConnectionStatusKnown()"},
       false},
      {__LINE__,
       "respondStatus\n\n\n\n\n\n\n\n\n\n\n\n\n  12 34\n  \n1",
       {"callback(2)", "callback(1)", "updateTac(12)", "updatePyraMccmnc()",
        "setConnectionStatusKnown()"},
       false},
      {__LINE__,
       "respondStatus\n\n\n\n\n\n\n\n\n\n\n\n\n" + std::string(30, 't') + "\n\n0",
       {"callback(2)", "callback(1)", "updateTac(" + std::string(30, 't') + ")"},
       false},
      // ends right after the fifteenth line feed: TAC and MCC/MNC written, then the error
      {__LINE__, "respondStatus\n1\n3\n" + tenEntries() + "123\n460|00|de\n",
       std::vector<std::string>(complete.begin(), complete.end() - 1), true},
      // ends after the connection set
      {__LINE__,
       "respondStatus\n1\n3\n",
       {"setGpsLock(1)", "callback(2)", "updateConnectionStatus(3)"},
       true},
      {__LINE__, "respondStatus\n1", {"setGpsLock(1)", "callback(2)"}, true},
      {__LINE__, "respondStatus", {}, true},
      // a zero byte ends the response
      {__LINE__,
       bytes("respondStatus\n1\n3\0\n") + tenEntries() + "1\n2\n1",
       {"setGpsLock(1)", "callback(2)", "updateConnectionStatus(3)"},
       true},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "row at line " << c.line);
    capture.clear();
    // A complete response ends the channel's handshake for good, so each row needs a channel whose
    // handshake is still pending. On a shared one, the malformed rows would find it already ended.
    auto fresh = makeChannel();
    Peer::setSubscription(fresh.get(), &recordingCallback, kAllKinds, "client");
    Peer::onRespondStatus(fresh.get(), c.message);
    EXPECT_THAT(events().take(), ElementsAreArray(c.events));
    EXPECT_EQ(Peer::handshakePending(fresh.get()), c.malformed)
        << "only a complete response ends the handshake";
    if (c.malformed) {
      // Cut at the first zero byte, where the response ends for its parser as well: the row with
      // "3" and a zero byte logs nothing from behind it. The connection report, in contrast, reads
      // on over zero bytes.
      EXPECT_THAT(malformedLines(), ElementsAreArray({"malformed data. data:" +
                                                      asLogged(std::string(c.message.c_str()))}));
    } else {
      EXPECT_THAT(malformedLines(), IsEmpty());
    }
  }
}

TEST_F(ReportTest, SecondStatusResponseWritesAgainAndLeavesTheTimerAlone) {
  Peer::onRespondStatus(channel.get(), completeStatus());
  EXPECT_FALSE(Peer::handshakePending(channel.get()));
  // Kept to compare with the second pass: a repeated response must give the same writes and
  // callbacks, in the same order, although no handshake is pending any more.
  const auto first = events().take();
  // The timer's lines need level 4. At the fixture's level 1 they would be refused, and the search
  // below would find nothing whatever the timer did.
  ScopedLibraryLogLevel debug(4);
  kivo_host::ScopedLogCapture timerLines;
  Peer::onRespondStatus(channel.get(), completeStatus());
  EXPECT_EQ(events().take(), first);
  for (const auto& line : timerLines.systemLog()) {
    EXPECT_EQ(line.text.find("timer"), std::string::npos) << line.text;
  }
}

TEST_F(ReportTest, MaskWithoutEitherBitStillWritesEverything) {
  // Leaves out the two bits that a status response announces, the lock and the connection. The TAC
  // and MCC/MNC bits are set on purpose: even with them, the response does not call the client for
  // those values.
  Peer::setSubscription(channel.get(), &recordingCallback, SYSINFO_TAC | SYSINFO_MCC_MNC, "c");
  Peer::onRespondStatus(channel.get(), completeStatus());
  const auto calls = events().take();
  // One write each for the lock, the set, the TAC, the MCC/MNC and the known mark, and ten for the
  // entries.
  EXPECT_EQ(calls.size(), 15u);
  for (const auto& call : calls) EXPECT_EQ(call.rfind("callback", 0), std::string::npos);
}

// The status response ends the handshake whether its retry timer is counting down or idle: the
// timer is stopped (a started one says so), then destroyed, whose stop() finds it idle.
TEST_F(ReportTest, EndOfHandshakeStopsAndDestroysTheRetryTimerStartedOrIdle) {
  // Two lines are expected in both rows, because stop() runs twice: once when the handshake ends
  // and once from the timer's destructor. Only the first call can find the timer started.
  const struct {
    const char* row;
    bool armed;
    std::vector<std::string> timerLines;
  } rows[] = {
      {"started",
       true,
       {"stop timer handshake_retry_timer", "time handshake_retry_timer not started yet."}},
      // stop() on the idle timer, then again from its destructor
      {"idle",
       false,
       {"time handshake_retry_timer not started yet.",
        "time handshake_retry_timer not started yet."}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.row);
    OwnedChannel fresh = makeChannel();
    Peer::setSubscription(fresh.get(), &recordingCallback, kAllKinds, "client");
    ScopedLibraryLogLevel debug(4);
    if (r.armed) {
      Peer::armRetry(fresh.get());
      // Makes sure that the row tests what its name says: with an idle timer, the "started" row
      // would repeat the other one.
      ASSERT_TRUE(Peer::retryTimerStarted(fresh.get()));
    }
    // Begins after the timer was armed, so that the lines written by starting it are not among
    // those compared.
    kivo_host::ScopedLogCapture lines;
    Peer::onRespondStatus(fresh.get(), completeStatus());
    std::vector<std::string> timerLines;
    for (const auto& line : lines.systemLog()) {
      if (line.text.find("handshake_retry_timer") != std::string::npos) {
        timerLines.push_back(testing_support::locatedText(line.text));
      }
    }
    EXPECT_EQ(timerLines, r.timerLines);
    // Every "not started" line is written with the timer's own format.
    EXPECT_EQ(textsWithFormat(lines, "%s:%d] time %s not started yet.").size(),
              static_cast<std::size_t>(
                  std::count(r.timerLines.begin(), r.timerLines.end(),
                             std::string("time handshake_retry_timer not started yet."))));
    EXPECT_FALSE(Peer::handshakePending(fresh.get()));
    events().take();
  }
}

}  // namespace
}  // namespace kivo_sysinfocache
