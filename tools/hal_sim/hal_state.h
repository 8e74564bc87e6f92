// The simulator's state of the HAL side, which the scenario's set steps change, and the status
// response and connection report built from it.
#ifndef KIVO_TOOLS_HAL_SIM_HAL_STATE_H_
#define KIVO_TOOLS_HAL_SIM_HAL_STATE_H_

#include <array>
#include <string>

#include "hal_sim/scenario.h"

namespace kivo_tools {

// What the HAL side reports in a status response and a connection report. Every field is kept
// as text, so that a scenario can also report values that are not numbers.
struct HalState {
  std::string gpsLock = "1";
  std::string connections = "0";
  std::array<std::string, 10> entries;
  std::string tac;
  std::string mccmnc;
  std::string known = "1";

  void set(StateKey key, int entryIndex, const std::string& value);
  // "respondStatus", the GPS lock, the connection set, the ten entries, the TAC, the MCC/MNC text
  // and the known flag: sixteen lines joined by '\n'. The client takes it as complete only when
  // the last line is not empty: a scenario that empties the known flag sends a truncated one.
  std::string statusMessage() const;
  // "connection", the connection set and the ten entries: twelve lines, each ending with '\n'.
  std::string connectionMessage() const;
};

}  // namespace kivo_tools

#endif  // KIVO_TOOLS_HAL_SIM_HAL_STATE_H_
