// What the monitor prints, run against the simulator over real sockets in a private socket root:
// --watch and --count, --quiet and the host platform's own lines, --once with and without a HAL
// side, and the formats of --timestamps.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_environment.h"
#include "tools/end_to_end/tool_run.h"

namespace {

using kivo_sysinfocache::testing_support::ScopedEnvironmentVariable;
using kivo_tools_test::Child;
using kivo_tools_test::Json;
using kivo_tools_test::kMonitor;
using kivo_tools_test::ToolsTest;
using ::testing::HasSubstr;

TEST_F(ToolsTest, WatchAndCountLimitWhatTheMonitorPrints) {
  const std::string scenario = writeScenario(
      "wait requestStatus\n"
      "+0.1 send gpslock 0\n"
      "send tac 1\nsend mncmcc 1|2|fr\nsend tac 2\nsend tac 3\nsend tac 4\nsend tac 5\n");
  auto sim = startSim({scenario, "--no-stdin"});
  auto monitor = start(kMonitor, {"--watch", "tac,mccmnc", "--count", "3"});
  ASSERT_EQ(monitor->waitExit(), 0) << monitor->err();
  const std::vector<std::string> lines = monitor->lines();
  // The snapshot of the two kinds watched (the status response's values), then three updates.
  ASSERT_EQ(lines.size(), 5u) << monitor->out();
  // "HH:MM:SS.mmm kind values"
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} mccmnc "
                                                "mccmnc=\"-\" country=\"cn\""));
  EXPECT_THAT(lines[1], HasSubstr(" tac tac=\"-\""));
  EXPECT_THAT(lines[2], HasSubstr(" tac tac=\"1\""));
  EXPECT_THAT(lines[3], HasSubstr(" mccmnc mccmnc=\"1|2\" country=\"fr\""));
  EXPECT_THAT(lines[4], HasSubstr(" tac tac=\"2\""));

  // Without the snapshot, -n N is N lines in all, as a gpspipe user reads it. (The throttle,
  // which no status response carries: a status response's TAC and MCC/MNC are update lines of
  // their own when the response is complete only after the snapshot's moment.)
  sim->signal(SIGTERM);
  ASSERT_EQ(sim->waitExit(), 0);
  auto again = startSim({writeScenario("wait requestStatus\n"
                                       "+0.1 send pyrathrottle 0\n"
                                       "send pyrathrottle 1\nsend pyrathrottle 0\n"),
                         "--no-stdin"});
  auto counted = start(kMonitor, {"--watch", "throttle", "--no-snapshot", "-n", "2"});
  ASSERT_EQ(counted->waitExit(), 0) << counted->err();
  const std::vector<std::string> updates = counted->lines();
  ASSERT_EQ(updates.size(), 2u) << counted->out();
  EXPECT_THAT(updates[0], HasSubstr(" throttle enabled=no"));
  EXPECT_THAT(updates[1], HasSubstr(" throttle enabled=yes"));
}

// -q leaves only the data and errors; the host platform's own lines have a level of their own;
// a monitor that ended cleanly leaves no socket file, so the next run replaces nothing.
TEST_F(ToolsTest, QuietRunsAndRepeatedRunsPrintOnlyTheData) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    const char* platformLevel;  // KIVO_HOST_PLATFORM_LOG_LEVEL, or null for unset
    bool halSide;
    int status;
    std::vector<std::string> errors;  // what standard error holds; nothing else
  } cases[] = {
      {"quiet, with a HAL side", {"--once", "-q"}, nullptr, true, 0, {}},
      {"quiet, twice", {"--once", "--quiet"}, nullptr, true, 0, {}},
      {"not quiet: the monitor's own line", {"--once"}, nullptr, true, 0, {"subscribing as"}},
      // No HAL side: the failed status request is the host platform's warning.
      {"no HAL side",
       {"--timeout", "0.2"},
       nullptr,
       false,
       0,
       {"subscribing as", "W/kivo_host: ", "no status response within"}},
      {"no HAL side, host lines off",
       {"--timeout", "0.2"},
       "1",
       false,
       0,
       {"subscribing as", "no status response within"}},
      {"no HAL side, quiet", {"--timeout", "0.2", "-q"}, nullptr, false, 0, {}},
      // An error stays: --once without a response fails.
      {"quiet --once without a HAL side",
       {"--once", "-q", "--timeout", "0.2"},
       nullptr,
       false,
       6,
       {"no status response within"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnvironmentVariable> level;
    if (c.platformLevel != nullptr) level.emplace("KIVO_HOST_PLATFORM_LOG_LEVEL", c.platformLevel);
    std::unique_ptr<Child> sim;
    if (c.halSide) sim = startSim({"--no-stdin", "-q"});
    auto monitor = start(kMonitor, c.args);
    EXPECT_EQ(monitor->waitExit(), c.status);
    EXPECT_FALSE(monitor->lines().empty());
    const std::vector<std::string> errors = monitor->errLines();
    EXPECT_EQ(errors.size(), c.errors.size()) << monitor->err();
    for (std::size_t i = 0; i < errors.size() && i < c.errors.size(); ++i) {
      EXPECT_THAT(errors[i], HasSubstr(c.errors[i]));
    }
    EXPECT_FALSE(std::filesystem::exists(socketPath("sysinfo-monitor")))
        << "the monitor's socket file is left behind";
    if (sim) {
      sim->signal(SIGTERM);
      EXPECT_EQ(sim->waitExit(), 0);
      EXPECT_EQ(sim->err(), "");
    }
  }
}

TEST_F(ToolsTest, OnceWithoutAHalSideShowsTheCacheAndExits6) {
  auto monitor = start(kMonitor, {"--once", "--json", "--timeout", "0.3"});
  EXPECT_EQ(monitor->waitExit(), 6) << monitor->err();
  const std::vector<std::string> lines = monitor->lines();
  ASSERT_EQ(lines.size(), 1u) << monitor->out();
  // One object: the time stamps, whether the handshake completed, and every kind.
  EXPECT_TRUE(Json::accept(lines[0])) << lines[0];
  EXPECT_THAT(lines[0], HasSubstr("\"source\":\"snapshot\",\"handshake\":false,"));
  for (const char* kind : {"connection", "gpslock", "mccmnc", "tac", "throttle", "dgnss-start",
                           "dgnss-stop", "dgnss-nmea"}) {
    EXPECT_THAT(lines[0], HasSubstr(std::string("\"") + kind + "\":{")) << kind;
  }
  EXPECT_THAT(monitor->err(), HasSubstr("no status response within 0.3 s"));
}

TEST_F(ToolsTest, TimestampsTakeTheFormatAsked) {
  const struct {
    const char* format;
    const char* pattern;  // the start of a line
  } cases[] = {
      {"wall", "^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} tac "},
      {"iso", "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z tac "},
      {"monotonic", "^[0-9]+\\.[0-9]{3} tac "},
      // As the simulator writes its times.
      {"relative", "^@[0-9]+\\.[0-9]{3} tac "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto monitor = start(
        kMonitor, {"--watch", "tac", "--timeout", "0.1", std::string("--timestamps=") + c.format});
    EXPECT_EQ(monitor->waitExit(), 0) << monitor->err();
    ASSERT_EQ(monitor->lines().size(), 1u);
    EXPECT_THAT(monitor->lines()[0], ::testing::ContainsRegex(c.pattern));
  }
}

}  // namespace
