// The two tools run against each other over real sockets, each test in a private socket root:
// every scenario message reaches the monitor as the right kind with the right values, the
// requests and "halinit" reach the simulator with their exact bytes, a recorded session plays
// back the same, and the values of the status response reach a monitor started first.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/end_to_end/tool_run.h"

namespace {

using kivo_tools_test::Child;
using kivo_tools_test::expectNotifications;
using kivo_tools_test::Json;
using kivo_tools_test::kMonitor;
using kivo_tools_test::kScenarios;
using kivo_tools_test::notifications;
using kivo_tools_test::sendDatagram;
using kivo_tools_test::snapshotLines;
using kivo_tools_test::ToolsTest;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(ToolsTest, RealisticScenarioReachesTheMonitorAsTheRightKindsAndValues) {
  auto sim =
      startSim({std::string(kScenarios) + "/realistic.scenario", "--speed", "8", "--no-stdin"});
  auto monitor = start(kMonitor, {"--json", "--count", "18", "--timeout", "60"});
  ASSERT_EQ(monitor->waitExit(), 0) << monitor->err();
  EXPECT_EQ(sim->waitExit(), 0) << sim->err();

  // The status response to the handshake, in the snapshot: every kind, once.
  expectNotifications(snapshotLines(monitor->lines()),
                      {
                          {{"kind", "connection"},
                           {"mobile", true},
                           {"wifi", false},
                           {"mobile_changed", true},
                           {"active_handle", "0x64"},
                           {"known", true}},
                          {{"kind", "gpslock"}, {"unlocked", false}},
                          {{"kind", "mccmnc"}, {"mccmnc", "262|01"}, {"country", "de"}},
                          {{"kind", "tac"}, {"tac", "4711"}},
                          // Not in a status response, not reported yet: null, not the defaults.
                          {{"kind", "throttle"}, {"enabled", nullptr}},
                          {{"kind", "dgnss-start"}, {"ntrip_params", nullptr}},
                          {{"kind", "dgnss-stop"}, {"stopped", nullptr}},
                          {{"kind", "dgnss-nmea"}, {"nmea", nullptr}},
                      });
  expectNotifications(
      notifications(monitor->lines()),
      {
          // Wifi joins, then mobile leaves, then wifi leaves and mobile returns.
          {{"kind", "connection"},
           {"mobile", true},
           {"wifi", true},
           {"wifi_changed", true},
           {"mobile_changed", false},
           {"active_handle", "0xc8"}},
          {{"kind", "gpslock"}, {"unlocked", true}},
          {{"kind", "connection"},
           {"mobile", false},
           {"wifi", true},
           {"mobile_changed", true},
           {"wifi_changed", false},
           {"active_handle", "0xc8"}},
          {{"kind", "connection"},
           {"mobile", true},
           {"wifi", false},
           {"mobile_changed", true},
           {"wifi_changed", true},
           {"active_handle", "0x65"}},
          {{"kind", "tac"}, {"tac", "4712"}},
          {{"kind", "mccmnc"}, {"mccmnc", "208|01"}, {"country", "fr"}},
          {{"kind", "tac"}, {"tac", "31001"}},
          {{"kind", "throttle"}, {"enabled", false}},
          {{"kind", "dgnss-start"},
           {"ntrip_params",
            "startDgnssSource host=caster.example.net port=2101 mount=RTCM3_EU user=demo"}},
          {{"kind", "dgnss-nmea"}},
          {{"kind", "dgnss-nmea"}},
          {{"kind", "dgnss-nmea"}},
          {{"kind", "dgnss-stop"}, {"stopped", true}},
          // The status response after "halinit" reflects the state the scenario set, the TAC and
          // MCC/MNC it brings included.
          {{"kind", "gpslock"}, {"unlocked", true}},
          {{"kind", "connection"},
           {"connected", true},
           {"mobile", true},
           {"wifi", false},
           {"mobile_changed", false},
           {"wifi_changed", false},
           {"active_handle", "0x65"}},
          {{"kind", "tac"}, {"source", "status"}, {"tac", "31001"}},
          {{"kind", "mccmnc"}, {"source", "status"}, {"mccmnc", "208|01"}, {"country", "fr"}},
          {{"kind", "throttle"}, {"enabled", true}},
      });
  const std::vector<Json> seen = notifications(monitor->lines());
  ASSERT_EQ(seen.size(), 18u);
  EXPECT_THAT(seen[9]["nmea"].get<std::string>(), StartsWith("updateDgnssServerNmea $GPGGA,"));
  for (const std::string& text : monitor->lines()) {
    // Every line starts with its class, the time, RFC 3339 in UTC, the monotonic time and the
    // boot it belongs to.
    EXPECT_THAT(text,
                ::testing::ContainsRegex(
                    "^\\{\"class\":\"value\",\"time\":\"[0-9]{4}-[0-9]{2}-"
                    "[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\","
                    "\"monotonic\":[0-9]+(\\.[0-9]+)?,\"boot_id\":(\"[0-9a-f-]{36}\"|null),"));
  }

  // The simulator recorded both status requests, the second forced by "halinit".
  const std::vector<std::string> simLines = sim->lines();
  EXPECT_EQ(Child::countWith(simLines, " recv requestStatus 0 sysinfo-monitor"), 1);
  EXPECT_EQ(Child::countWith(simLines, " recv requestStatus 1 sysinfo-monitor"), 1);
  EXPECT_EQ(Child::countWith(simLines, " sendto sysinfo-monitor respondStatus\\n"), 2);
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/dev/socket/location/socket_hal"))
      << "the simulator removes its socket when it ends";
}

TEST_F(ToolsTest, RequestsAndHalinitReachTheSimulatorWithTheirExactText) {
  auto sim = startSim({"-"}, /*withStdin=*/true);
  auto monitor = start(kMonitor, {"--name", "probe", "--json", "--request-status", "--connect",
                                  "up", "--disconnect", "down link"});
  ASSERT_TRUE(monitor->waitFor([](const std::vector<std::string>& lines) {
    return Child::countWith(lines, "\"request\":") == 3;
  })) << monitor->err();
  const std::vector<std::string> requests = monitor->lines();
  EXPECT_THAT(requests,
              Contains(AllOf(HasSubstr("\"request\":\"status\""), HasSubstr("\"sent\":null"))));
  EXPECT_THAT(requests, Contains(AllOf(HasSubstr("\"request\":\"connect-backhaul\""),
                                       HasSubstr("\"name\":\"up\""), HasSubstr("\"sent\":true"))));
  EXPECT_THAT(requests,
              Contains(AllOf(HasSubstr("\"request\":\"disconnect-backhaul\""),
                             HasSubstr("\"name\":\"down link\""), HasSubstr("\"sent\":true"))));

  ASSERT_TRUE(sim->waitForLineWith(" recv disconnectBackhaul\\n down link")) << sim->out();
  EXPECT_THAT(sim->lines(), Contains(HasSubstr(" recv connectBackhaul\\n up")));
  // The handshake's request and the forced one; the first answered ends the handshake.
  EXPECT_THAT(sim->lines(), Contains(HasSubstr(" recv requestStatus 0 probe")));
  ASSERT_TRUE(monitor->waitForLineWith("\"kind\":\"connection\"")) << monitor->err();

  // A "halinit" typed on the simulator's standard input makes the client ask again, now with
  // its handshake done.
  sim->writeStdin("send halinit\n");
  const auto forcedAfterHalinit = [](const std::vector<std::string>& lines) {
    const auto halinit = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find(" sendto probe halinit") != std::string::npos;
    });
    return std::any_of(halinit, lines.end(), [](const std::string& l) {
      return l.find(" recv requestStatus 1 probe") != std::string::npos;
    });
  };
  ASSERT_TRUE(sim->waitFor(forcedAfterHalinit)) << sim->out();

  // Standard input takes the scenario format, malformed lines included.
  sim->writeStdin("bogus step\nset tac 99\nstatus\n");
  ASSERT_TRUE(sim->waitForErr("stdin:2: unknown step \"bogus\"")) << sim->err();
  ASSERT_TRUE(sim->waitForLineWith(" sendto probe respondStatus\\n1\\n0\\n")) << sim->out();

  monitor->signal(SIGINT);
  EXPECT_EQ(monitor->waitExit(), 0);
  sim->writeStdin("end\n");
  EXPECT_EQ(sim->waitExit(), 0) << sim->err();
}

TEST_F(ToolsTest, SimulatorRecordsEveryRequestByteForByteAndAnswersOnlyWellFormedOnes) {
  auto sim = startSim({"--strict"});
  const std::string hal = root.path() + "/dev/socket/location/socket_hal";
  const struct {
    std::string bytes;
    std::string recorded;
  } cases[] = {
      {std::string("odd\0bytes \n", 11), " recv odd\\x00bytes \\n"},
      {" padded ", " recv \\x20padded\\x20"},
      {"", " recv"},
      {"requestStatus 0 ", " recv requestStatus 0\\x20"},
      {"requestStatus x y", " recv requestStatus x y"},
      {"requestStatus 1 nobody", " recv requestStatus 1 nobody"},
  };
  // Each request is recorded after those before it; the simulator may print more (an answer)
  // right after the one looked for, so search from the last match on.
  std::size_t next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorded);
    ASSERT_TRUE(sendDatagram(hal, c.bytes));
    ASSERT_TRUE(sim->waitFor([&](const std::vector<std::string>& lines) {
      for (std::size_t i = next; i < lines.size(); ++i) {
        const std::string::size_type space = lines[i].find(' ');
        if (lines[i].size() > 7 && space != std::string::npos &&
            lines[i].substr(space) == c.recorded) {
          next = i + 1;
          return true;
        }
      }
      return false;
    })) << sim->out();
  }
  // The malformed status requests are reported and not answered; the well-formed one is
  // answered, and its failed send ends the strict run.
  EXPECT_EQ(sim->waitExit(), 1);
  EXPECT_THAT(sim->err(), HasSubstr("this one is \"requestStatus 0\\x20\""));
  EXPECT_THAT(sim->err(), HasSubstr("this one is \"requestStatus x y\""));
  EXPECT_THAT(sim->lines(), Contains(HasSubstr("# not sent: sendto nobody respondStatus\\n")));
}

TEST_F(ToolsTest, RecordedSessionPlaysBackTheSame) {
  const std::string scenario = writeScenario(
      "set tac 10\nset connections 2\nset entry 3 77:1\n"
      "wait requestStatus\n"
      "+0.1 send tac 11\nsend connection\\n1\\n5:0\\n\\n\\n\\n\\n\\n\\n\\n\\n\\n\n"
      "send updateDgnssServerNmea a\\x00b\nsend \\x20odd\\tbytes\\xff\n+0.1 end\n");
  struct Session {
    std::vector<Json> seen;
    std::string recording;
    int statusResponses;
  };
  auto play = [&](const std::vector<std::string>& simArgs) {
    auto sim = startSim(simArgs);
    auto monitor = start(kMonitor, {"--json", "--count", "3", "--timeout", "60"});
    EXPECT_EQ(monitor->waitExit(), 0) << monitor->err();
    EXPECT_EQ(sim->waitExit(), 0) << sim->err();
    Session session{notifications(monitor->lines()), sim->out(),
                    Child::countWith(sim->lines(), " sendto sysinfo-monitor respondStatus\\n")};
    for (Json& line : session.seen) {
      line.erase("time");
      line.erase("monotonic");
    }
    return session;
  };
  const Session original = play({scenario, "--no-stdin"});
  ASSERT_EQ(original.seen.size(), 3u);
  // Played back without answering on its own: the recorded response is the only one.
  const Session replayed = play({writeScenario(original.recording), "--no-respond", "--no-stdin"});
  EXPECT_EQ(Json(replayed.seen), Json(original.seen));
  EXPECT_EQ(original.statusResponses, 1);
  EXPECT_EQ(replayed.statusResponses, 1);
}

// Started as the docs say one may (the monitor first, the HAL side well after the monitor has
// shown its snapshot of nothing), the monitor still shows every value the status response brings:
// the GPS lock and connection as notifications, the TAC and MCC/MNC as the response's values.
TEST_F(ToolsTest, HalSideStartedAfterTheSnapshotStillShowsTheStatusValues) {
  auto monitor = start(kMonitor, {"--json", "--watch", "tac,mccmnc,throttle,gpslock", "--count",
                                  "3", "--timeout", "60"});
  ASSERT_TRUE(monitor->waitFor([](const std::vector<std::string>& lines) {
    return snapshotLines(lines).size() == 4;
  })) << monitor->err();
  // Nothing was reported: the snapshot says so instead of showing the cache's defaults.
  expectNotifications(snapshotLines(monitor->lines()),
                      {{{"kind", "gpslock"}, {"unlocked", nullptr}},
                       {{"kind", "mccmnc"}, {"mccmnc", nullptr}, {"country", nullptr}},
                       {{"kind", "tac"}, {"tac", nullptr}},
                       {{"kind", "throttle"}, {"enabled", nullptr}}});
  const std::string scenario = writeScenario("set tac 4711\nset mccmnc 262|01|de\n");
  auto sim = startSim({scenario, "--no-stdin", "--announce", "--client", "sysinfo-monitor"});
  EXPECT_EQ(monitor->waitExit(), 0) << monitor->err();
  expectNotifications(
      notifications(monitor->lines()),
      {{{"kind", "gpslock"}, {"source", "notification"}, {"unlocked", false}},
       {{"kind", "tac"}, {"source", "status"}, {"tac", "4711"}},
       {{"kind", "mccmnc"}, {"source", "status"}, {"mccmnc", "262|01"}, {"country", "de"}}});
}

TEST_F(ToolsTest, OnceAfterTheHandshakeShowsEveryValueTheStatusBrought) {
  const std::string scenario = writeScenario(
      "set gpslock 0\nset connections 2\nset entry 4 300:1\nset tac 77\n"
      "set mccmnc 234|15|gb\n");
  auto sim = startSim({scenario, "--no-stdin"});
  auto monitor = start(kMonitor, {"--once", "--watch", "tac,mccmnc,connection"});
  EXPECT_EQ(monitor->waitExit(), 0) << monitor->err();
  const std::vector<std::string> lines = monitor->lines();
  ASSERT_EQ(lines.size(), 3u) << monitor->out();
  EXPECT_THAT(lines[0], HasSubstr(" connection connected=yes mobile=no wifi=yes"));
  EXPECT_THAT(lines[0], HasSubstr(" active_handle=0x12c known=yes"));
  EXPECT_THAT(lines[1], HasSubstr(" mccmnc mccmnc=\"234|15\" country=\"gb\""));
  EXPECT_THAT(lines[2], HasSubstr(" tac tac=\"77\""));
}

}  // namespace
