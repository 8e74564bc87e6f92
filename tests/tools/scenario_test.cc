// The simulator's scenario format on its own: the escaped text form, the line parser, the lines
// the simulator prints (which must parse back to the same step), and the bundled scenario files.
#include "hal_sim/scenario.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/text_escape.h"

namespace kivo_tools {
namespace {

using ::testing::HasSubstr;

// All the bytes of a literal, zero bytes included.
template <std::size_t N>
std::string bytesOf(const char (&literal)[N]) {
  // N counts the literal's closing zero, so "a\0b" has N = 4 and gives 3 bytes. The explicit
  // length is what keeps the inner zero: a string built from the pointer alone would end at it.
  return std::string(literal, N - 1);
}

// The counter is an int because a char cannot reach 256, which would leave the loop without an
// end.
std::string allBytes() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<char>(b));
  return bytes;
}

TEST(TextEscape, WrittenFormDecodesToTheSameBytesAndIsPlainAscii) {
  const std::string cases[] = {
      "",
      " ",
      "  two leading, two trailing  ",
      "tac 1234",
      "connection\n3\n100:0\n\n",
      bytesOf("a\0b"),
      "back\\slash \\n not a line feed",
      "\"quoted\"",
      allBytes(),
  };
  // The written form is not compared with a fixed text: it has to be printable ASCII, have no
  // space at either end and decode to the same bytes.
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(quoteText(bytes));
    const std::string written = escapeText(bytes);
    for (const char c : written) {
      // Where char is signed, bytes from 0x80 up are negative and fail the first comparison; where
      // it is unsigned they fail the second.
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "byte " << static_cast<int>(c);
    }
    // The line parser strips blanks around a payload, so an outer space left as it is would be
    // lost on replay. The guard is there because front() and back() need a non-empty string.
    if (!written.empty()) {
      EXPECT_NE(written.front(), ' ');
      EXPECT_NE(written.back(), ' ');
    }
    std::string decoded;
    std::string error;
    ASSERT_TRUE(unescapeText(written, &decoded, &error)) << error;
    EXPECT_EQ(decoded, bytes);
  }
}

// Unlike the escaped form, the quoted one leaves outer spaces as they are, since the quotes show
// where the text ends; in return a quote inside has to be escaped. The two UTF-8 bytes of one
// letter, c3 bc, come out as two separate escapes.
TEST(TextEscape, QuotedFormShowsEveryByte) {
  const struct {
    std::string bytes;
    std::string quoted;
  } cases[] = {
      {"", "\"\""},
      {" a b ", "\" a b \""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {bytesOf("7\0\n\t\r\\\x7f\xc3\xbc"), "\"7\\x00\\n\\t\\r\\\\\\x7f\\xc3\\xbc\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.bytes), c.quoted);
}

// The reason is matched as a part of the message, so its wording may grow around it. \x takes
// exactly two hex digits, and an upper-case X is no substitute for the lower-case one.
TEST(TextEscape, BadEscapesAreRefusedWithAReason) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"ends with \\", "backslash at the end"},
      {"\\q", "unknown escape \\q"},
      {"\\x", "two hex digits"},
      {"\\x4", "two hex digits"},
      {"\\x4g", "two hex digits"},
      {"\\X41", "unknown escape \\X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string bytes;
    std::string error;
    EXPECT_FALSE(unescapeText(c.text, &bytes, &error));
    EXPECT_THAT(error, HasSubstr(c.reason));
  }
}

TEST(ScenarioLine, StepsAndTheirArguments) {
  const struct {
    // The row's own source line: several rows differ only in blanks or escapes, and their text
    // would be hard to tell apart in a failure.
    int line;
    std::string text;
    When when;
    double seconds;
    Step step;
    std::string client;
    std::string payload;
  } cases[] = {
      {__LINE__, "send tac 1234", When::kNext, 0, Step::kSend, "", "tac 1234"},
      {__LINE__, "  send   tac 1234   ", When::kNext, 0, Step::kSend, "", "tac 1234"},
      {__LINE__, "send tac 1\r", When::kNext, 0, Step::kSend, "", "tac 1"},
      {__LINE__, "send", When::kNext, 0, Step::kSend, "", ""},
      {__LINE__, "send \\x20tac\\x20", When::kNext, 0, Step::kSend, "", " tac "},
      {__LINE__, "+0.25 send connection\\n3\\n\\x00", When::kAfter, 0.25, Step::kSend, "",
       bytesOf("connection\n3\n\0")},
      {__LINE__, "@12 sendto a\\x20b gpslock 0", When::kAt, 12, Step::kSendTo, "a b", "gpslock 0"},
      {__LINE__, "sendto x", When::kNext, 0, Step::kSendTo, "x", ""},
      {__LINE__, "status", When::kNext, 0, Step::kStatus, "", ""},
      {__LINE__, "+1 status other", When::kAfter, 1, Step::kStatus, "other", ""},
      {__LINE__, "connection", When::kNext, 0, Step::kConnection, "", ""},
      {__LINE__, "target client_7", When::kNext, 0, Step::kTarget, "client_7", ""},
      {__LINE__, "wait", When::kNext, 0, Step::kWait, "", ""},
      {__LINE__, "wait requestStatus 1", When::kNext, 0, Step::kWait, "", "requestStatus 1"},
      {__LINE__, "recv connectBackhaul\\n up", When::kNext, 0, Step::kRecv, "",
       "connectBackhaul\n up"},
      {__LINE__, "@0.5 end", When::kAt, 0.5, Step::kEnd, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "row at line " << c.line);
    // Blanks and a final carriage return are stripped before the escapes are decoded, so "send
    // \x20tac\x20" keeps both its spaces. A client name likewise ends at the first plain blank:
    // "a\x20b gpslock 0" gives the client "a b" and the text "gpslock 0". The argument of status
    // lands in client, that of wait and recv in text.
    const ParsedLine parsed = parseScenarioLine(c.text);
    ASSERT_EQ(parsed.kind, ParsedLine::kStep) << parsed.error;
    EXPECT_EQ(parsed.step.when, c.when);
    EXPECT_DOUBLE_EQ(parsed.step.seconds, c.seconds);
    EXPECT_EQ(parsed.step.step, c.step);
    EXPECT_EQ(parsed.step.client, c.client);
    EXPECT_EQ(parsed.step.text, c.payload);
  }
}

TEST(ScenarioLine, SetSteps) {
  const struct {
    std::string text;
    StateKey key;
    // -1 for the keys that have no index; only entry takes one, from 0 to 9.
    int index;
    std::string value;
  } cases[] = {
      {"set gpslock 0", StateKey::kGpsLock, -1, "0"},
      {"set connections 3", StateKey::kConnections, -1, "3"},
      {"set tac", StateKey::kTac, -1, ""},
      {"set mccmnc 262|01|de", StateKey::kMccMnc, -1, "262|01|de"},
      {"set known 1", StateKey::kKnown, -1, "1"},
      {"set entry 0 123:1", StateKey::kEntry, 0, "123:1"},
      {"set entry 9", StateKey::kEntry, 9, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedLine parsed = parseScenarioLine(c.text);
    ASSERT_EQ(parsed.kind, ParsedLine::kStep) << parsed.error;
    EXPECT_EQ(parsed.step.step, Step::kSet);
    EXPECT_EQ(parsed.step.key, c.key);
    // A set without a value is a step with an empty text, not an error. The value is handed on as
    // it stands: the bars in "262|01|de" are not split here.
    EXPECT_EQ(parsed.step.entryIndex, c.index);
    EXPECT_EQ(parsed.step.text, c.value);
  }
}

TEST(ScenarioLine, BlankAndCommentLinesHaveNoStep) {
  // A time before a comment is allowed, while a time with nothing after it is an error ("+1"
  // below). Recordings contain such timed comments, for example "# not sent", and must still play
  // back.
  for (const char* text : {"", "   ", "\t\r", "# a comment", "   # indented", "+1 # timed"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseScenarioLine(text).kind, ParsedLine::kBlank);
  }
}

// Step names are case-sensitive. A time is plain decimal digits with at most one point: a sign
// after the + or @, an exponent and a value as large as 99999 are all refused. The last row passes
// the length limit by the five characters of "send ".
TEST(ScenarioLine, MalformedLinesSayWhy) {
  const struct {
    std::string text;
    const char* reason;
  } cases[] = {
      {"SEND tac 1", "unknown step \"SEND\""},
      {"respondStatus", "unknown step"},
      {"+abc send tac 1", "bad time"},
      {"@-1 end", "bad time"},
      {"+1.2.3 end", "bad time"},
      {"@1e3 end", "bad time"},
      {"@99999 end", "bad time"},
      {"+1", "a time without a step"},
      {"send tac \\q", "unknown escape"},
      {"sendto", "needs a client name"},
      {"sendto \\x4 x", "bad escape in the client name"},
      {"target", "needs a client name"},
      {"status a b", "more than one client name"},
      {"set", "needs a key"},
      {"set colour blue", "unknown key \"colour\""},
      {"set entry 10 1:1", "index from 0 to 9"},
      {"set entry x", "index from 0 to 9"},
      {"set entry", "index from 0 to 9"},
      {"end now", "end takes nothing"},
      {"send " + std::string(kMaxScenarioLine, 'x'), "line longer than"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the overlong row does not flood the failure message.
    SCOPED_TRACE(c.text.substr(0, 40));
    const ParsedLine parsed = parseScenarioLine(c.text);
    ASSERT_EQ(parsed.kind, ParsedLine::kError);
    EXPECT_THAT(parsed.error, HasSubstr(c.reason));
  }
}

// What the simulator prints must play back as the same step: that is what makes a recording
// replayable.
TEST(ScenarioLine, PrintedLinesParseBackToTheSameStep) {
  // Each of these breaks a careless format in its own way: nothing at all, a space at either end,
  // a zero byte with a line feed, and every byte value.
  const std::string tricky[] = {"", "tac 1", " lead", "trail ", bytesOf("\0x\n"), allBytes()};
  for (const std::string& bytes : tricky) {
    SCOPED_TRACE(quoteText(bytes));
    // The second name holds a space and a backslash. Unescaped, the space would end the name early
    // and push the rest into the payload.
    for (const std::string& client : {std::string("sysinfo-monitor"), std::string("a b\\c")}) {
      // 1.5 is written as @1.500 and read back exactly; a time with more than three decimals would
      // come back rounded.
      const ParsedLine sent =
          parseScenarioLine(formatTime(1.5) + " " + formatSendTo(client, bytes));
      ASSERT_EQ(sent.kind, ParsedLine::kStep) << sent.error;
      EXPECT_EQ(sent.step.when, When::kAt);
      EXPECT_DOUBLE_EQ(sent.step.seconds, 1.5);
      EXPECT_EQ(sent.step.step, Step::kSendTo);
      EXPECT_EQ(sent.step.client, client);
      EXPECT_EQ(sent.step.text, bytes);
    }
    const ParsedLine received = parseScenarioLine(formatRecv(bytes));
    ASSERT_EQ(received.kind, ParsedLine::kStep) << received.error;
    EXPECT_EQ(received.step.step, Step::kRecv);
    EXPECT_EQ(received.step.text, bytes);

    // A target without a name does not parse, so the empty case is replaced by a name that does.
    const std::string name = bytes.empty() ? std::string("x") : bytes;
    const ParsedLine target = parseScenarioLine(formatTarget(name));
    ASSERT_EQ(target.kind, ParsedLine::kStep) << target.error;
    EXPECT_EQ(target.step.client, name);

    // The empty text is kept here, unlike for target, because an entry may be set to nothing.
    const ParsedLine set = parseScenarioLine(formatSet(StateKey::kEntry, 4, bytes));
    ASSERT_EQ(set.kind, ParsedLine::kStep) << set.error;
    EXPECT_EQ(set.step.entryIndex, 4);
    EXPECT_EQ(set.step.text, bytes);
  }
  EXPECT_EQ(formatTime(0), "@0.000");
  // Times are rounded to the millisecond, not cut off: 12.3456 becomes 12.346.
  EXPECT_EQ(formatTime(12.3456), "@12.346");
}

// A file that cannot be opened is reported but yields an empty list, so each caller also needs a
// check that fails on no lines. A last line without a line feed is still returned.
std::vector<std::string> fileLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BundledScenarios, RealisticOneIsWellFormedAndEnds) {
  const std::vector<std::string> lines = fileLines(KIVO_SCENARIO_DIR "/realistic.scenario");
  int steps = 0;
  bool ends = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const ParsedLine parsed = parseScenarioLine(lines[i]);
    EXPECT_NE(parsed.kind, ParsedLine::kError) << "line " << i + 1 << ": " << parsed.error;
    if (parsed.kind == ParsedLine::kStep) {
      ++steps;
      // Overwritten by each step, so after the loop it tells about the last one; blank and comment
      // lines after the end step do not matter.
      ends = parsed.step.step == Step::kEnd;
    }
  }
  // Keeps the test from passing on a file that holds little more than comments.
  EXPECT_GT(steps, 20);
  EXPECT_TRUE(ends) << "the last step is end, so that the demo stops by itself";
}

// Checked both ways: a line outside the block must not be an error, and a line inside it must be
// one. A comment added inside the block would therefore fail the test.
TEST(BundledScenarios, HostileOneIsMalformedOnlyInItsMalformedBlock) {
  const std::vector<std::string> lines = fileLines(KIVO_SCENARIO_DIR "/hostile.scenario");
  // The block runs from its comment to the next empty line.
  std::size_t blockStart = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Searching backwards from position 0 can match only there, which makes this a test for a
    // prefix.
    if (lines[i].rfind("# Malformed lines", 0) == 0) blockStart = i;
  }
  // 0 stands for "not found", so the block's comment cannot be the first line of the file.
  ASSERT_GT(blockStart, 0u);
  // Stops at the empty line, or at the end of the file if none follows.
  std::size_t blockEnd = blockStart;
  while (blockEnd < lines.size() && !lines[blockEnd].empty()) ++blockEnd;
  int errors = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const ParsedLine parsed = parseScenarioLine(lines[i]);
    if (parsed.kind == ParsedLine::kError) {
      ++errors;
      // Both bounds are exclusive: blockStart is the comment and blockEnd the empty line, and both
      // of them parse as blank.
      EXPECT_TRUE(i > blockStart && i < blockEnd) << "line " << i + 1 << ": " << parsed.error;
    } else {
      EXPECT_FALSE(i > blockStart && i < blockEnd) << "line " << i + 1 << " parses";
    }
  }
  // With the checks above this is the number of lines between the comment and the empty line;
  // adding or removing a malformed line there means changing it.
  EXPECT_EQ(errors, 9);
}

}  // namespace
}  // namespace kivo_tools
