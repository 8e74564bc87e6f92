// The simulator's scenario lines: one line parsed into a timed step, and the lines of the steps
// that the simulator prints, in their canonical form, so that a recorded session plays again. The
// format is the sysinfo-scenario(5) page (tools/man/sysinfo-scenario.5.in); the texts in it take
// the escapes of common/text_escape.h.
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
