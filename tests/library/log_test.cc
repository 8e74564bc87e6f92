// Log emission: the level gate per severity and module, both sinks and their formats.
#include "platform/log.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "kivo_fd/unique_fd.h"
#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "support/fork_test_support.h"
#include "support/wait_test_support.h"

namespace kivo_sysinfocache {
namespace {

using ::testing::MatchesRegex;

// A module of the test's own, so that cached levels of the library's modules stay untouched.
struct LogTest : ::testing::Test {
  // googletest builds a new fixture for each test, so this module starts without a cached level
  // and asks for it at its first line. A test must therefore have its settings in place before it
  // logs through the module.
  log::LogModule module;
};

// Writes one line per severity, from error to verbose, each starting with its own letter so that a
// test can tell from the text which ones passed. The module is taken by reference because the
// level cached at the first line has to serve the next three.
void emitAll(log::LogModule& module) {
  KIVO_LOGE(module, "e %d", 1);
  KIVO_LOGW(module, "w %d", 2);
  KIVO_LOGD(module, "d %d", 3);
  KIVO_LOGV(module, "v %d", 4);
}

struct GateCase {
  int line;
  int level;
  const char* written;  // first letters of the severities written, in order e w d v
};

// Level 3 writes the same as level 2, since debug needs 4 and verbose 5. Values outside 1 to 5
// write nothing; 6 and 100 do not count as "more than verbose". Level -1 has no row because it is
// not cached: its four lines would ask four times and break the count of one.
TEST_F(LogTest, GateWritesTheSeveritiesOfEachLevel) {
  const GateCase cases[] = {
      {__LINE__, 1, "e"},    {__LINE__, 2, "ew"},  {__LINE__, 3, "ew"}, {__LINE__, 4, "ewd"},
      {__LINE__, 5, "ewdv"}, {__LINE__, 0, ""},    {__LINE__, 6, ""},   {__LINE__, 100, ""},
      {__LINE__, -2, ""},    {__LINE__, -100, ""},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "row at line " << c.line << ", level " << c.level);
    // The second argument is the log buffer's switch. It is off here, as the gate is judged by the
    // system log alone.
    kivo_host::ScopedLogSettings settings(c.level, false);
    kivo_host::ScopedLogCapture capture;
    // Each row needs a new module: a module keeps the first level it is given, so a shared one
    // would judge all rows by level 1.
    log::LogModule fresh;
    emitAll(fresh);
    std::string written;
    for (const auto& line : capture.systemLog()) {
      // The text looks like "emitAll:<line>] e 1"; two characters past the start of "] " is the
      // severity's letter.
      written.push_back(line.text[line.text.find("] ") + 2]);
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(capture.levelQueries(), 1) << "the level is asked once and then cached";
  }
}

// The host platform's own lines (tag kivo_host) pass their own level, on the library's scale,
// whatever the library's level; other tags are not gated there.
TEST(HostPlatformLogLevelTest, OwnLinesPassTheirOwnLevelOthersAreNotGated) {
  // Shows the same thresholds as the library's gate. Here -1 can stand among the other refused
  // levels, as the number of level queries is not checked.
  const struct {
    int level;
    const char* written;  // the priority letters written of kivo_host's E W D V lines, in order
  } cases[] = {{1, "E"}, {2, "EW"}, {3, "EW"}, {4, "EWD"}, {5, "EWDV"}, {0, ""}, {-1, ""}, {6, ""}};
  // The platform's level is process-wide and is set by a plain setter, not by a scoped object, so
  // the last statement of the test puts it back. The checks in the loop are EXPECT and not ASSERT
  // for that reason: an early return would leave a changed level to later tests.
  const int saved = kivo_host::platformLogLevel();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    kivo_host::setPlatformLogLevel(c.level);
    kivo_host::ScopedLogSettings settings(0, false);  // the library's level decides nothing here
    kivo_host::ScopedLogCapture capture;
    const struct {
      int priority;
      char letter;
    } kLines[] = {{KIVO_LOG_PRIORITY_ERROR, 'E'},
                  {KIVO_LOG_PRIORITY_WARN, 'W'},
                  {KIVO_LOG_PRIORITY_DEBUG, 'D'},
                  {KIVO_LOG_PRIORITY_VERBOSE, 'V'}};
    for (const auto& line : kLines) {
      // Calls the platform's log function directly, so no library module or its gate takes part,
      // and the text has no location in front: its first character is the letter looked at below.
      __android_log_print(line.priority, "kivo_host", "%c line", line.letter);
      __android_log_print(line.priority, "another_tag", "%c line", line.letter);
    }
    std::string written;
    int others = 0;
    for (const auto& line : capture.systemLog()) {
      if (line.tag == "kivo_host") {
        written.push_back(line.text[0]);
      } else {
        ++others;
      }
    }
    EXPECT_EQ(written, c.written);
    // One line for each of the four priorities, also at the levels where every kivo_host line is
    // refused.
    EXPECT_EQ(others, 4);
  }
  kivo_host::setPlatformLogLevel(saved);
}

TEST_F(LogTest, PrioritiesAndBufferLevelsPerSeverity) {
  kivo_host::ScopedLogSettings settings(5, true);
  kivo_host::ScopedLogCapture capture;
  emitAll(module);
  auto sys = capture.systemLog();
  auto buf = capture.logBuffer();
  // Both sizes are asserted because the loop below indexes the two lists side by side.
  ASSERT_EQ(sys.size(), 4u);
  ASSERT_EQ(buf.size(), 4u);
  // Error, warning, debug and verbose, in the order of emitAll(). The two sinks number them
  // differently: 6, 5, 3, 2 falls with the severity, while the buffer's 0, 1, 3, 4 rises and
  // leaves out 2.
  const int priorities[] = {6, 5, 3, 2};
  const int bufferLevels[] = {0, 1, 3, 4};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sys[i].priority, priorities[i]);
    EXPECT_EQ(sys[i].tag, "DivOzo_zizaveraroza");
    EXPECT_EQ(buf[i].level, bufferLevels[i]);
    // The size passed is that of the line buffer, not the length of the text, which is far shorter
    // here.
    EXPECT_EQ(buf[i].size, 1024u);
  }
}

// A function of its own, so that the operation name in the line is known: the macro takes it from
// the function it is used in.
void locatedLine(log::LogModule& module, const char* tac) {
  KIVO_LOGD(module, "onTacUpdateEvent tac is  %s ", tac);
}

TEST_F(LogTest, LocatedLineCarriesOperationAndLineInBothSinks) {
  kivo_host::ScopedLogSettings settings(4, true);
  kivo_host::ScopedLogCapture capture;
  locatedLine(module, "123");
  auto sys = capture.systemLog();
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_EQ(sys[0].format, "%s:%d] onTacUpdateEvent tac is  %s ");
  EXPECT_THAT(sys[0].text, MatchesRegex("locatedLine:[0-9]+\\] onTacUpdateEvent tac is  123 "));
  auto buf = capture.logBuffer();
  ASSERT_EQ(buf.size(), 1u);
  // "<time stamp> <pid> <tid> <tag> :" + the system-log text + newline
  EXPECT_THAT(buf[0].text, MatchesRegex("[^ ]+ [0-9]+ [0-9]+ DivOzo_zizaveraroza :"
                                        "locatedLine:[0-9]+\\] onTacUpdateEvent tac is  123 \n"));
  // The time stamp is part of the buffer's line only, so one line in both sinks asks for it once.
  EXPECT_EQ(capture.timestampCalls(), 1);
}

TEST_F(LogTest, BareLineAndEmptyLocatedText) {
  kivo_host::ScopedLogSettings settings(5, true);
  kivo_host::ScopedLogCapture capture;
  KIVO_LOGE_BARE(module, "malformed data. data:%s", "xyz");
  // An empty text still gives a full located line: the prefix with its trailing blank, and nothing
  // after it.
  KIVO_LOGV(module, "");
  auto sys = capture.systemLog();
  ASSERT_EQ(sys.size(), 2u);
  EXPECT_EQ(sys[0].format, "malformed data. data:%s");
  EXPECT_EQ(sys[0].text, "malformed data. data:xyz");
  EXPECT_EQ(sys[1].format, "%s:%d] ");
  // TestBody is the method into which googletest puts the body of a test, so it is the operation
  // name of a line logged straight from one.
  EXPECT_THAT(sys[1].text, MatchesRegex("TestBody:[0-9]+\\] "));
  auto buf = capture.logBuffer();
  ASSERT_EQ(buf.size(), 2u);
  EXPECT_THAT(buf[0].text, MatchesRegex(".* DivOzo_zizaveraroza :malformed data. data:xyz\n"));
  EXPECT_THAT(buf[1].text, MatchesRegex(".* DivOzo_zizaveraroza :TestBody:[0-9]+\\] \n"));
}

TEST_F(LogTest, LogBufferSwitchOffCallsOnlyTheSystemLog) {
  kivo_host::ScopedLogSettings settings(5, false);
  kivo_host::ScopedLogCapture capture;
  emitAll(module);
  EXPECT_EQ(capture.systemLog().size(), 4u);
  EXPECT_TRUE(capture.logBuffer().empty());
  // With the buffer off, its line is not even prepared: no time stamp is asked for.
  EXPECT_EQ(capture.timestampCalls(), 0);
}

// Unlike the level, the switch is not cached in the module. All three lines reach the system log,
// but "two" falls in the time when the buffer is off and must be missing from it alone.
TEST_F(LogTest, LogBufferSwitchIsReadForEveryLine) {
  kivo_host::ScopedLogSettings settings(5, true);
  kivo_host::ScopedLogCapture capture;
  KIVO_LOGE(module, "one");
  kivo_host::setLogBufferEnabled(false);
  KIVO_LOGE(module, "two");
  kivo_host::setLogBufferEnabled(true);
  KIVO_LOGE(module, "three");
  auto buffer = capture.logBuffer();
  ASSERT_EQ(buffer.size(), 2u);
  EXPECT_THAT(buffer[0].text, ::testing::EndsWith("] one\n"));
  EXPECT_THAT(buffer[1].text, ::testing::EndsWith("] three\n"));
  EXPECT_EQ(capture.systemLog().size(), 3u);
}

// The log buffer itself, not the capture: it keeps the newest kLogBufferCapacity lines, oldest
// first, and clearLogBuffer empties it.
TEST_F(LogTest, LogBufferKeepsTheNewestLinesOldestFirstUntilCleared) {
  kivo_host::ScopedLogSettings settings(1, true);
  kivo_host::ScopedLogCapture capture;  // keeps the lines off standard error
  kivo_host::clearLogBuffer();
  const int lines = static_cast<int>(kivo_host::kLogBufferCapacity) + 2;
  for (int i = 0; i < lines; ++i) KIVO_LOGE(module, "line %d", i);
  std::vector<kivo_host::LogBufferLine> held = kivo_host::logBufferContents();
  ASSERT_EQ(held.size(), kivo_host::kLogBufferCapacity);
  EXPECT_THAT(held.front().text, ::testing::EndsWith("] line 2\n")) << "the two oldest are gone";
  EXPECT_THAT(held.back().text, ::testing::EndsWith("] line " + std::to_string(lines - 1) + "\n"));
  EXPECT_EQ(held.back().size, 1024u);
  EXPECT_EQ(held.back().level, 0);
  for (std::size_t i = 1; i < held.size(); ++i) {
    ASSERT_THAT(held[i].text, ::testing::EndsWith("] line " + std::to_string(i + 2) + "\n"));
  }

  kivo_host::clearLogBuffer();
  EXPECT_TRUE(kivo_host::logBufferContents().empty());
  // Clearing must leave the buffer usable: the next line becomes its only content.
  KIVO_LOGE(module, "after the clear");
  held = kivo_host::logBufferContents();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_THAT(held[0].text, ::testing::EndsWith("] after the clear\n"));
}

TEST_F(LogTest, LongBufferLineIsCutAt1023Characters) {
  kivo_host::ScopedLogSettings settings(1, true);
  kivo_host::ScopedLogCapture capture;
  const std::string big(3000, 'x');
  KIVO_LOGE_BARE(module, "malformed data. data:%s", big.c_str());
  auto buf = capture.logBuffer();
  ASSERT_EQ(buf.size(), 1u);
  // The line buffer has 1024 bytes and one of them is the terminator.
  EXPECT_EQ(buf[0].text.size(), 1023u);
  EXPECT_EQ(buf[0].size, 1024u);
  EXPECT_EQ(buf[0].text.back(), 'x') << "the newline is cut off with the rest";
  // The system log is not cut: 21 characters of prefix and the 3000 of the argument arrive whole.
  EXPECT_EQ(capture.systemLog().at(0).text.size(),
            std::string("malformed data. data:").size() + 3000);
}

struct PeerTextCase {
  int line;
  // Held as a string and passed with its size, so a zero byte in the middle counts as content.
  std::string bytes;
  std::string logged;
};

// The limit of 128 applies to the escaped text and not to the input, and "..." comes on top of it.
// After 126 letters, the four characters of "\\x01" would reach 130, so the escape is dropped and
// the dots follow directly. A backslash is doubled, which keeps a literal "\\n" from the peer
// distinct from an escaped line feed.
TEST(PeerTextTest, ControlBytesAreEscapedAndLongTextsCut) {
  const std::string longText(300, 'a');
  const PeerTextCase cases[] = {
      {__LINE__, "", ""},
      {__LINE__, "tac 12", "tac 12"},
      {__LINE__, "x\nE/kivo_host: forged line", "x\\nE/kivo_host: forged line"},
      {__LINE__, "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {__LINE__, "a\rb\tc\\d", "a\\rb\\tc\\\\d"},
      {__LINE__, std::string("\0\x7f\x80\xff", 4), "\\x00\\x7f\\x80\\xff"},
      {__LINE__, std::string(128, 'b'), std::string(128, 'b')},
      {__LINE__, longText, std::string(128, 'a') + "..."},
      // An escape that would cross the limit is left out whole.
      {__LINE__, std::string(126, 'c') + "\x01", std::string(126, 'c') + "..."},
      {__LINE__, std::string(300, '\n'),
       [] {
         std::string escaped;
         // Each line feed takes two characters once escaped, so 64 of the 300 fill the limit
         // exactly.
         for (int i = 0; i < 64; ++i) escaped += "\\n";
         return escaped + "...";
       }()},
  };
  for (const PeerTextCase& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(log::PeerText(c.bytes.data(), c.bytes.size()).c_str(), c.logged);
  }
}

TEST_F(LogTest, RefusedLineFormatsNothing) {
  kivo_host::ScopedLogSettings settings(1, true);
  kivo_host::ScopedLogCapture capture;
  int evaluated = 0;
  // Counts its own calls. The macro has to test the gate before it evaluates its arguments, so a
  // refused line costs no work and the counter stays at 0.
  auto argument = [&evaluated] { return ++evaluated; };
  KIVO_LOGD(module, "%d", argument());
  EXPECT_EQ(evaluated, 0);
  EXPECT_TRUE(capture.systemLog().empty());
}

TEST_F(LogTest, MinusOneIsAskedAgainAtEveryLineOtherLevelsAreCached) {
  // Declared outside both blocks, so the count of queries runs on from one to the next.
  kivo_host::ScopedLogCapture capture;
  {
    kivo_host::ScopedLogSettings settings(-1, false);
    for (int i = 0; i < 3; ++i) KIVO_LOGE(module, "x");
    // The answer -1 writes nothing and is not stored, so each of the three lines asks again.
    EXPECT_EQ(capture.levelQueries(), 3);
    EXPECT_TRUE(capture.systemLog().empty());
  }
  {
    kivo_host::ScopedLogSettings settings(0, false);
    // The same module goes on. As -1 was not kept, it asks once more, gets 0 and stores that:
    // three queries before and one now make 4.
    for (int i = 0; i < 3; ++i) KIVO_LOGE(module, "x");
    EXPECT_EQ(capture.levelQueries(), 4) << "0 is cached: never asked again";
    // Changes what the platform would answer, but the module holds its stored 0 and does not ask,
    // so the next line is refused too.
    kivo_host::setLogLevel(5);
    KIVO_LOGE(module, "x");
    EXPECT_TRUE(capture.systemLog().empty()) << "a cached level is never refreshed";
  }
}

TEST_F(LogTest, ModulesKeepSeparateLevels) {
  kivo_host::ScopedLogCapture capture;
  kivo_host::ScopedLogSettings settings(1, false);
  log::LogModule channel;
  log::LogModule cache;
  KIVO_LOGE(channel, "x");
  EXPECT_EQ(capture.levelQueries(), 1);
  KIVO_LOGE(cache, "x");
  EXPECT_EQ(capture.levelQueries(), 2) << "the second module asks for its own level";
}

// The child's half of the standard-error test; its exit status says which step failed.
int stderrChild() {
  // Standard error becomes the write end of a pipe that nobody reads. The other descriptor for
  // that end can then be closed, as standard error keeps the pipe open.
  kivo_fd::Pipe unread = kivo_fd::makePipe(0);
  if (!unread.readEnd.valid() || ::dup2(unread.writeEnd.get(), STDERR_FILENO) < 0) return 10;
  unread.writeEnd.reset();
  // Far more than a pipe holds, with nobody reading.
  const std::string text(300, 'x');
  // 20000 lines of over 300 bytes come to more than 6 million bytes. A blocking write would hang
  // the child here, and the parent's time limit would end it.
  for (int i = 0; i < 20000; ++i)
    __android_log_print(KIVO_LOG_PRIORITY_WARN, "t", "%s", text.c_str());
  if (kivo_host::droppedLogLines() == 0) return 11;
  // The reader goes away: SIGPIPE must not end the process.
  unread.readEnd.reset();
  // Writing to a pipe without a reader raises SIGPIPE, whose default action kills the process. The
  // child would then end by a signal and not with a status, which the parent tells apart.
  __android_log_print(KIVO_LOG_PRIORITY_WARN, "t", "after the reader left");
  // A readable standard error again: the drops are reported first.
  kivo_fd::Pipe readable = kivo_fd::makePipe(0);
  if (!readable.readEnd.valid() || ::dup2(readable.writeEnd.get(), STDERR_FILENO) < 0) return 12;
  readable.writeEnd.reset();
  __android_log_print(KIVO_LOG_PRIORITY_WARN, "t", "back");
  char got[512] = {};
  // The log call has returned by now, so its output is already in the pipe. One byte of the array
  // is kept back as a terminator.
  const ssize_t n = ::read(readable.readEnd.get(), got, sizeof got - 1);
  if (n <= 0) return 13;
  const std::string lines(got, static_cast<std::size_t>(n));
  // Expects "W/kivo_host: <count> log lines dropped: ..." first and the new line right after it.
  // The count is left open, since it depends on how much the pipe took.
  if (lines.rfind("W/kivo_host: ", 0) != 0 ||
      lines.find(" log lines dropped: standard error was not writable\nW/t: back\n") ==
          std::string::npos) {
    return 14;
  }
  return 0;
}

TEST(HostLogSinkTest, UnreadStandardErrorNeitherBlocksNorRaisesSigpipe) {
  testing_support::settleBeforeFork();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit() skips the exit handlers and stream buffers copied from the parent, and keeps the child
  // from running on into the remaining tests.
  if (child == 0) ::_exit(stderrChild());
  // Generous: the child takes well under a second unless a write blocks.
  const std::optional<int> exited = testing_support::waitForExit(child, std::chrono::seconds(60));
  // No value means that the time ran out. The child is then killed and waited for, so that neither
  // a blocked process nor a zombie stays behind.
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    FAIL() << "a log line blocked on a standard error that nobody reads";
  }
  const int status = *exited;
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see stderrChild for the step that failed";
}

}  // namespace
}  // namespace kivo_sysinfocache
