/*
 * Applies set steps to the simulator's stored text values and joins these values into the two
 * messages it can send. Neither message checks or converts a value, so whatever text a step stored
 * is sent as it stands.
 */
#include "hal_sim/hal_state.h"

#include <cstddef>

namespace kivo_tools {

void HalState::set(StateKey key, int entryIndex, const std::string& value) {
  switch (key) {
    case StateKey::kGpsLock:
      gpsLock = value;
      break;
    case StateKey::kConnections:
      connections = value;
      break;
    case StateKey::kEntry:
      // An index outside the array changes nothing. ScenarioStep starts with entryIndex -1, so a
      // step that never got an index ends here without touching an entry.
      if (entryIndex >= 0 && entryIndex < static_cast<int>(entries.size())) {
        entries[static_cast<std::size_t>(entryIndex)] = value;
      }
      break;
    case StateKey::kTac:
      tac = value;
      break;
    case StateKey::kMccMnc:
      mccmnc = value;
      break;
    case StateKey::kKnown:
      known = value;
      break;
  }
}

std::string HalState::connectionMessage() const {
  // Every line ends with a line feed: the reader needs one after an empty last entry.
  std::string message = "connection\n" + connections + "\n";
  for (const std::string& entry : entries) message += entry + "\n";
  return message;
}

std::string HalState::statusMessage() const {
  std::string message = "respondStatus\n" + gpsLock + "\n" + connections;
  for (const std::string& entry : entries) message += "\n" + entry;
  message += "\n" + tac + "\n" + mccmnc + "\n" + known;
  return message;
}

}  // namespace kivo_tools
