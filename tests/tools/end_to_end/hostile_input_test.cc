// Hostile input to the tools, over real sockets in a private socket root: the hostile scenario
// leaves both running with a sane cache, a strict run stops at its first malformed line, a peer's
// bytes reach standard error escaped, a scenario that never ends still stops, a long one is read
// as it is played, the simulator's senders stay bounded and client names stay in the root.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/end_to_end/tool_run.h"

namespace {

using kivo_sysinfocache::testing_support::waitUntil;
using kivo_tools_test::Child;
using kivo_tools_test::expectNotifications;
using kivo_tools_test::kHalSim;
using kivo_tools_test::kMonitor;
using kivo_tools_test::kScenarios;
using kivo_tools_test::LiveSocket;
using kivo_tools_test::notifications;
using kivo_tools_test::sendDatagram;
using kivo_tools_test::ToolsTest;
using ::testing::HasSubstr;

TEST_F(ToolsTest, HostileScenarioLeavesBothRunningWithASaneCache) {
  auto sim = startSim({std::string(kScenarios) + "/hostile.scenario", "--speed", "4", "-"},
                      /*withStdin=*/true);
  auto monitor = start(kMonitor, {"--json"});
  ASSERT_TRUE(sim->waitForLineWith("# scenario ")) << sim->err();
  ASSERT_TRUE(monitor->waitFor([](const std::vector<std::string>& lines) {
    return Child::countWith(lines, "\"active_handle\":\"0x12c\"") == 1;
  })) << monitor->out();
  EXPECT_TRUE(sim->running());
  EXPECT_TRUE(monitor->running());

  expectNotifications(notifications(monitor->lines()),
                      {
                          // The status response cut short: what came before the cut.
                          {{"kind", "gpslock"}, {"unlocked", true}},
                          {{"kind", "tac"}, {"tac", "1234567890123456789"}},
                          {{"kind", "mccmnc"}, {"mccmnc", "310|260"}},
                          {{"kind", "tac"}, {"tac", "77"}},
                          // Bytes that are not UTF-8 reach JSON as U+FFFD.
                          {{"kind", "tac"}, {"tac", "\xef\xbf\xbd\xef\xbf\xbd\x01"}},
                          {{"kind", "tac"}, {"tac", "Z\xc3\xbcrich"}},
                          {{"kind", "dgnss-nmea"}},
                          {{"kind", "gpslock"}, {"unlocked", false}},
                          {{"kind", "connection"}, {"mobile", true}, {"wifi", true}},
                          // A GPS-lock message and a connection report back to back look like a
                          // status response to a client: the monitor shows the TAC and MCC/MNC.
                          {{"kind", "tac"}, {"source", "status"}},
                          {{"kind", "mccmnc"}, {"source", "status"}},
                          // After it all, ordinary messages are taken as ever.
                          {{"kind", "tac"}, {"tac", "4242"}},
                          {{"kind", "mccmnc"}, {"mccmnc", "234|15"}, {"country", "gb"}},
                          {{"kind", "connection"},
                           {"connected", true},
                           {"mobile", false},
                           {"wifi", true},
                           {"active_handle", "0x12c"}},
                      });
  EXPECT_GT(notifications(monitor->lines())[6]["nmea"].get<std::string>().size(), 2900u);

  // Every malformed line of the scenario was reported with its number.
  std::ifstream scenario(std::string(kScenarios) + "/hostile.scenario");
  int number = 0;
  bool inBlock = false;
  int reported = 0;
  for (std::string line; std::getline(scenario, line);) {
    ++number;
    if (line.rfind("# Malformed lines", 0) == 0) {
      inBlock = true;
    } else if (inBlock && line.empty()) {
      inBlock = false;
    } else if (inBlock) {
      EXPECT_THAT(sim->err(), HasSubstr("hostile.scenario:" + std::to_string(number) + ": "));
      ++reported;
    }
  }
  EXPECT_EQ(reported, 9);
  EXPECT_THAT(sim->err(), HasSubstr("could not send 5 bytes to \"nobody-listens-here\""));

  // Both still serve.
  sim->writeStdin("send tac 5\n");
  ASSERT_TRUE(monitor->waitForLineWith("\"tac\":\"5\"")) << monitor->out();
  sim->signal(SIGTERM);
  monitor->signal(SIGTERM);
  EXPECT_EQ(sim->waitExit(), 0) << sim->err();
  EXPECT_EQ(monitor->waitExit(), 0) << monitor->err();
}

TEST_F(ToolsTest, StrictRunStopsAtTheFirstMalformedLine) {
  auto sim =
      start(kHalSim, {std::string(kScenarios) + "/hostile.scenario", "--strict", "--no-stdin"});
  EXPECT_EQ(sim->waitExit(), 1);
  EXPECT_THAT(sim->err(),
              HasSubstr("hostile.scenario:57: unknown step \"SEND\" (stopping: --strict)"));
  EXPECT_THAT(sim->err(), ::testing::Not(HasSubstr("skipped")));
  EXPECT_THAT(sim->err(), ::testing::Not(HasSubstr("hostile.scenario:58:")));

  // A failed send stops a strict run too.
  const std::string failing = writeScenario("sendto nobody tac 1\n+5 send tac 2\n");
  auto strictSend = start(kHalSim, {failing, "--strict", "--no-stdin"});
  EXPECT_EQ(strictSend->waitExit(), 1);
  EXPECT_THAT(strictSend->err(), HasSubstr(":1: could not send"));
}

// A peer's bytes never reach the simulator's standard error raw: a status request whose client
// name holds a terminal escape and a line feed (the answer cannot be sent there) is reported with
// the name and its socket path escaped.
TEST_F(ToolsTest, SimulatorEscapesTheClientNameAndSocketOfAFailedSend) {
  auto sim = startSim({"--no-stdin"});
  const std::string hal = root.path() + "/dev/socket/location/socket_hal";
  ASSERT_TRUE(sendDatagram(hal, "requestStatus 0 absent\x1b[2J\nE/kivo_host: forged line"));
  ASSERT_TRUE(sim->waitForErr("could not send"));
  sim->signal(SIGTERM);
  EXPECT_EQ(sim->waitExit(), 0);
  for (const std::string& line : sim->errLines()) {
    if (line.rfind("sysinfo-hal-sim:", 0) != 0) continue;  // the host platform's own lines
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_THAT(line, HasSubstr("absent\\x1b[2J\\nE/kivo_host: forged line"));
  }
  EXPECT_THAT(sim->err(), HasSubstr("(socket " + root.path() + "/absent\\x1b[2J\\nE/kivo_host"));
}

// The resident memory of a running process, in KiB (0 when it cannot be read).
long residentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::size_t openDescriptors(pid_t pid) {
  std::error_code ignored;
  std::size_t count = 0;
  for (auto it =
           std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
       it != std::filesystem::directory_iterator(); ++it) {
    ++count;
  }
  return count;
}

TEST_F(ToolsTest, ScenarioThatNeverEndsStopsOnTimeoutAndOnSignals) {
  const std::string fifo = files.path() + "/never-written";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* what;
    std::string scenario;
    bool bySignal;
  } cases[] = {
      {"endless zero bytes, --timeout", "/dev/zero", false},
      {"FIFO without a writer, --timeout", fifo, false},
      {"FIFO without a writer, SIGTERM", fifo, true},
      {"endless zero bytes, SIGTERM", "/dev/zero", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {c.scenario, "--no-stdin"};
    if (!c.bySignal) args.insert(args.end(), {"--timeout", "1"});
    auto sim = startSim(args);
    if (c.bySignal) sim->signal(SIGTERM);
    EXPECT_EQ(sim->waitExit(), 0) << sim->err();
  }
}

TEST_F(ToolsTest, LongScenarioIsReadAsItIsPlayedNotLoadedWhole) {
  // Two million steps behind a wait that holds them back: read whole, they take hundreds of MB.
  const std::string path = files.path() + "/long.scenario";
  {
    std::ofstream out(path, std::ios::binary);
    out << "wait never-comes\n";
    for (int i = 0; i < 2000000; ++i) out << "set tac 1\n";
  }
  auto sim = startSim({path, "--no-stdin", "--wait-timeout", "60"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(sim->running()) << sim->err();
  EXPECT_LT(residentKib(sim->pid()), 100 * 1024) << "the scenario was loaded whole";
}

TEST_F(ToolsTest, SimulatorKeepsABoundedNumberOfSenders) {
  // Hundreds of spellings of one client's path: each would keep a connected socket.
  LiveSocket sink(socketPath("dev/socket/sink"));
  ASSERT_TRUE(sink.bound());
  // Read, so that no send waits for room.
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load()) (void)sink.receive(std::chrono::milliseconds(20));
  });
  std::string scenario;
  int spellings = 0;
  for (int a = 1; a <= 7; ++a) {
    for (int b = 1; b <= 7; ++b) {
      for (int c = 1; c <= 7; ++c, ++spellings) {
        scenario += "sendto " + std::string(a, '/') + "dev" + std::string(b, '/') + "socket" +
                    std::string(c, '/') + "sink tac 1\n";
      }
    }
  }
  scenario += "wait never-comes\n";
  auto sim = startSim({writeScenario(scenario), "--no-stdin", "--wait-timeout", "60"});
  EXPECT_TRUE(waitUntil([&] { return Child::countWith(sim->lines(), "sendto ") >= spellings; }))
      << sim->err();
  EXPECT_LT(openDescriptors(sim->pid()), 64u) << "a sender is kept for every spelling";
  reading.store(false);
  reader.join();
}

TEST_F(ToolsTest, SimulatorRefusesClientNamesOutsideTheRoot) {
  const std::string outside = std::filesystem::path(root.path()).parent_path().string();
  auto sim = startSim({writeScenario("sendto ../kivo_outside tac 1\n"), "--no-stdin"});
  ASSERT_TRUE(sim->waitForErr("leaves the socket root")) << sim->err();
  // A status request naming such a client is not answered either.
  const std::string halPath = socketPath("dev/socket/location/socket_hal");
  ASSERT_TRUE(sendDatagram(halPath, "requestStatus 0 ../../kivo_outside"));
  EXPECT_TRUE(sim->waitForErr("request not answered: the client name")) << sim->err();
  EXPECT_FALSE(std::filesystem::exists(outside + "/kivo_outside"));
  EXPECT_TRUE(sim->running());
}

}  // namespace
