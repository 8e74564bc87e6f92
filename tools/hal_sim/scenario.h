// The simulator's scenario format: one timed step per line. The simulator reads scenario files
// and standard input in it and prints what it sends and receives in it, so that a recorded
// session can be played again.
//
//   line  := [WHEN] STEP | [WHEN] '#' comment | blank
//   WHEN  := '@' SECONDS   at SECONDS after the simulator started (at once if that has passed)
//          | '+' SECONDS   SECONDS after the previous step of the same source
//            (no WHEN: right after the previous step)
//   STEP  := send TEXT               send TEXT to the target client
//          | sendto NAME TEXT        send TEXT to the client NAME
//          | status [NAME]           send a complete respondStatus built from the state
//          | connection [NAME]       send a "connection" report built from the state
//          | set KEY [VALUE]         change the state: gpslock, connections, tac, mccmnc, known
//          | set entry INDEX [VALUE] change network entry INDEX (0 to 9); no VALUE: empty
//          | target NAME             send to NAME from now on
//          | wait [PREFIX]           wait for a request that starts with PREFIX (none: any)
//          | recv TEXT               wait for the request TEXT exactly
//          | end                     stop the simulator
//
// TEXT, VALUE, PREFIX and NAME are in the escaped form of common/text_escape.h (\n, \t, \r, \\,
// \", \0, \xHH). A NAME is one word (a space in it is written \x20); TEXT is the rest of the line
// after the white space that follows the step word or the name, and white space at the end of a
// line is dropped. Step words are lower case.
#ifndef KIVO_TOOLS_HAL_SIM_SCENARIO_H_
#define KIVO_TOOLS_HAL_SIM_SCENARIO_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace kivo_tools {

enum class When { kNext, kAfter, kAt };

enum class Step { kSend, kSendTo, kStatus, kConnection, kSet, kTarget, kWait, kRecv, kEnd };

// The keys of a set step.
enum class StateKey { kGpsLock, kConnections, kEntry, kTac, kMccMnc, kKnown };

struct ScenarioStep {
  When when = When::kNext;
  double seconds = 0;
  Step step = Step::kSend;
  std::string client;  // sendto, target; status and connection when named
  StateKey key = StateKey::kGpsLock;
  int entryIndex = -1;  // set entry
  std::string text;     // send/sendto: the message; set: the value; wait: prefix; recv: request
};

struct ParsedLine {
  enum Kind { kBlank, kStep, kError } kind = kBlank;
  ScenarioStep step;
  std::string error;  // for kError
};

// Lines longer than this are malformed; the longest message is 64 KiB, four times that escaped.
constexpr std::size_t kMaxScenarioLine = std::size_t{256} * 1024;

// Parses one line, without its line terminator (a '\r' before it is dropped too).
ParsedLine parseScenarioLine(std::string_view line);

// The scenario line of a step, as the simulator prints it: "@SECONDS " with milliseconds, then
// the step in its canonical form.
std::string formatTime(double seconds);
std::string formatSendTo(const std::string& client, std::string_view bytes);
std::string formatRecv(std::string_view bytes);
std::string formatTarget(const std::string& client);
std::string formatSet(StateKey key, int entryIndex, const std::string& value);

}  // namespace kivo_tools

#endif  // KIVO_TOOLS_HAL_SIM_SCENARIO_H_
