// The simulator's HAL state: the messages built from it as set steps change it.
#include "hal_sim/hal_state.h"

#include <gtest/gtest.h>

namespace kivo_tools {
namespace {

TEST(HalState, MessagesCarryEveryLineInOrder) {
  HalState state;
  // After the name come the lock, the connection count, ten entries, the TAC, the MCC/MNC and the
  // known flag. An empty value still takes its line, so later values keep their positions.
  EXPECT_EQ(state.statusMessage(), "respondStatus\n1\n0\n\n\n\n\n\n\n\n\n\n\n\n\n1");
  EXPECT_EQ(state.connectionMessage(), "connection\n0\n\n\n\n\n\n\n\n\n\n\n");

  state.set(StateKey::kGpsLock, -1, "0");
  state.set(StateKey::kConnections, -1, "3");
  state.set(StateKey::kEntry, 0, "100:0");
  state.set(StateKey::kEntry, 9, "200:1");
  // Index 10 is one past the last entry: the call must change nothing, so neither message below
  // has its text.
  state.set(StateKey::kEntry, 10, "ignored:1");
  state.set(StateKey::kTac, -1, "4711");
  state.set(StateKey::kMccMnc, -1, "262|01|de");
  state.set(StateKey::kKnown, -1, "1");
  EXPECT_EQ(state.statusMessage(),
            "respondStatus\n0\n3\n100:0\n\n\n\n\n\n\n\n\n200:1\n4711\n262|01|de\n1");
  EXPECT_EQ(state.connectionMessage(), "connection\n3\n100:0\n\n\n\n\n\n\n\n\n200:1\n");
}

}  // namespace
}  // namespace kivo_tools
