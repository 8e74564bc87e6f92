// The tools' exit statuses, each run in a private socket root: a monitor's --timeout, a backhaul
// request without a simulator, a socket that cannot be made or bound, bad command lines and the
// help, standard output that cannot be written, a reader that goes away, and two monitors that
// start under one name at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kivo_fd/unique_fd.h"
#include "tools/end_to_end/tool_run.h"

namespace {

using kivo_sysinfocache::testing_support::waitUntil;
using kivo_tools_test::Child;
using kivo_tools_test::Clock;
using kivo_tools_test::kDeadline;
using kivo_tools_test::kHalSim;
using kivo_tools_test::kMonitor;
using kivo_tools_test::LiveSocket;
using kivo_tools_test::TempDir;
using kivo_tools_test::ToolsTest;
using ::testing::AllOf;
using ::testing::HasSubstr;

TEST_F(ToolsTest, TimeoutEndsTheMonitorWithItsStatus) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--timeout", "0.5"}, 0},
      {{"--timeout", "0.5", "--count", "2"}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto monitor = start(kMonitor, c.args);
    EXPECT_EQ(monitor->waitExit(), c.status) << monitor->err();
    // No HAL side: the snapshot of the cache's first values, one line per kind, and nothing more.
    EXPECT_EQ(monitor->lines().size(), 8u) << monitor->out();
    EXPECT_THAT(monitor->err(), HasSubstr("no status response within 0.5 s"));
  }
}

TEST_F(ToolsTest, BackhaulRequestWithoutASimulatorFails) {
  const std::vector<std::string> cases[] = {
      {"--connect", "wwan0", "--send-only"},
      {"--disconnect", "wwan0", "--send-only"},
      {"--connect", "wwan0", "--timeout", "20"},  // fails at once, without waiting
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    auto monitor = start(kMonitor, args);
    EXPECT_EQ(monitor->waitExit(), 1) << monitor->err();
    EXPECT_THAT(monitor->out(), AllOf(HasSubstr("name=\"wwan0\""), HasSubstr("sent=no")));
  }
}

TEST_F(ToolsTest, MonitorThatCannotCreateItsSocketSaysWhyAndExits3) {
  std::ofstream(files.path() + "/plain-file") << "x";
  LiveSocket live(socketPath("taken"));
  ASSERT_TRUE(live.bound());
  std::ofstream(socketPath("regular")) << "x";
  std::ofstream(socketPath("file-as-folder")) << "x";
  const struct {
    std::string root;
    std::string name;
    std::string reason;
  } cases[] = {
      {root.path(), "taken", "another process is receiving on it"},
      {root.path(), "regular", "a file that is not a socket is there"},
      {root.path(), "file-as-folder/x", "file-as-folder is not a folder"},
      {files.path() + "/plain-file", "sysinfo-monitor", "plain-file is not a folder"},
      {root.path(), std::string(120, 'n'), "holds at most 107"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto monitor = std::make_unique<Child>(
        std::vector<std::string>{kMonitor, "--name", c.name, "--timeout", "20"}, c.root, false);
    EXPECT_EQ(monitor->waitExit(), 3);
    EXPECT_THAT(monitor->err(), AllOf(HasSubstr("cannot receive as"), HasSubstr(c.reason)));
  }
  // A second monitor under the name of a running one.
  auto first = start(kMonitor, {"--name", "twin"});
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(socketPath("twin")); }, kDeadline));
  auto second = start(kMonitor, {"--name", "twin", "--timeout", "20"});
  EXPECT_EQ(second->waitExit(), 3);
  EXPECT_THAT(second->err(), HasSubstr("another process is receiving on it"));
  EXPECT_TRUE(first->running());
}

TEST_F(ToolsTest, SimulatorThatCannotListenSaysWhyAndExits3) {
  auto first = startSim({"--no-stdin"});
  auto second = start(kHalSim, {"--no-stdin"});
  EXPECT_EQ(second->waitExit(), 3);
  EXPECT_THAT(second->err(), AllOf(HasSubstr("cannot listen"), HasSubstr("socket_hal"),
                                   HasSubstr("another process is receiving on it")));
  EXPECT_TRUE(first->running());
}

// A receiving endpoint that cannot be made ends either tool at once, whatever --timeout says: here
// another process holds the socket file live, which the check before the bind finds; a bind that
// fails after a check that passed ends the run as soon (neither tool waits for its receiver).
TEST_F(ToolsTest, ToolsThatCannotBindExit3AtOnce) {
  LiveSocket live(socketPath("dev/socket/location/socket_hal"));
  ASSERT_TRUE(live.bound());
  const auto started = std::chrono::steady_clock::now();
  auto sim = start(kHalSim, {"--no-stdin", "--timeout", "60"});
  EXPECT_EQ(sim->waitExit(), 3);
  auto monitor = start(kMonitor, {"--name", "dev/socket/location/socket_hal", "--timeout", "60"});
  EXPECT_EQ(monitor->waitExit(), 3);
  // Well below either tool's --timeout: neither waits for its receiver.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST_F(ToolsTest, BadCommandLinesExit2AndHelpExits0) {
  const struct {
    const char* program;
    std::vector<std::string> args;
    int status;
    const char* text;  // on standard error, or on standard output for the help
  } cases[] = {
      {kMonitor, {"--watch", "tac,bogus"}, 2, "unknown kind \"bogus\""},
      {kMonitor, {"--count", "0"}, 2, "--count"},
      {kMonitor, {"--count", "-3"}, 2, "--count"},
      {kMonitor, {"--timeout", "soon"}, 2, "--timeout"},
      {kMonitor, {"--name", ""}, 2, "must not be empty"},
      {kMonitor, {"--send-only"}, 2, "needs a request"},
      {kMonitor, {"stray"}, 2, "unexpected argument"},
      {kMonitor, {"--frobnicate"}, 2, "sysinfo-monitor: unknown option --frobnicate; see"},
      {kMonitor, {"-Z"}, 2, "sysinfo-monitor: unknown option -Z; see"},
      {kMonitor, {"--count"}, 2, "sysinfo-monitor: option --count needs a value; see"},
      {kHalSim, {"-W"}, 2, "sysinfo-hal-sim: option -W needs a value; see"},
      {kHalSim, {"--no-such"}, 2, "sysinfo-hal-sim: unknown option --no-such; see"},
      {kHalSim, {"--speed", "0"}, 2, "--speed"},
      {kHalSim, {"--announce"}, 2, "--client"},
      {kHalSim, {"a", "b"}, 2, "one scenario file at most"},
      {kHalSim, {"--no-stdin", "-"}, 2, "give one of them"},
      {kMonitor, {"--timestamps=local"}, 2, "--timestamps takes wall, iso, monotonic or relative"},
      {kMonitor, {"--once", "--count", "2"}, 2, "not with --count"},
      {kMonitor, {"--once", "--no-snapshot"}, 2, "not with --no-snapshot"},
      {kMonitor, {"--version"}, 0, "sysinfo-monitor (kivo_sysinfocache) "},
      {kHalSim, {"--version"}, 0, "sysinfo-hal-sim (kivo_sysinfocache) "},
      {kMonitor, {"-V"}, 0, "sysinfo-monitor (kivo_sysinfocache) "},
      {kHalSim, {"-V"}, 0, "sysinfo-hal-sim (kivo_sysinfocache) "},
      // -n is the count, as gpspipe's; the name has -N, and a name of digits alone is refused.
      {kMonitor, {"-n", "soon"}, 2, "--count needs a whole number"},
      {kMonitor, {"-c", "0"}, 2, "--count needs a whole number"},
      {kMonitor, {"--name", "5"}, 2, "--name takes a client name, not the number \"5\""},
      {kMonitor, {"-N", "007"}, 2, "--name takes a client name"},
      {kMonitor, {"--json=loud"}, 2, "--json takes the mode short or pretty, not \"loud\""},
      {kMonitor, {"--json="}, 2, "--json takes the mode short or pretty, not \"\""},
      {kHalSim, {"/nonexistent/scenario"}, 2, "cannot read the scenario"},
      // A folder opens but cannot be read: refused before anything is played, strict or not.
      {kHalSim, {"/"}, 2, "cannot read the scenario /: Is a directory"},
      {kHalSim, {"--strict", "/"}, 2, "cannot read the scenario /: Is a directory"},
      {kMonitor, {"--help"}, 0, "Exit status:"},
      {kHalSim, {"--help"}, 0, "Exit status:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + testing::PrintToString(c.args));
    auto child = start(c.program, c.args);
    EXPECT_EQ(child->waitExit(), c.status);
    EXPECT_THAT(c.status == 0 ? child->out() : child->err(), HasSubstr(c.text));
  }
}

TEST_F(ToolsTest, OutputThatCannotBeWrittenEndsBothToolsWithStatus5) {
  auto sim = startSim({"--no-stdin"});
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{kMonitor, "--once"}, "sysinfo-monitor: cannot write to standard output: No space left"},
      {{kMonitor, "--version"}, "sysinfo-monitor: cannot write to standard output: No space left"},
      {{kHalSim, "--no-stdin", "--timeout", "20"},
       "sysinfo-hal-sim: cannot write the recording to standard output: No space left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // The second simulator listens under a socket root of its own.
    TempDir own;
    auto child = std::make_unique<Child>(c.args, c.args[0] == kHalSim ? own.path() : root.path(),
                                         false, "/dev/full");
    EXPECT_EQ(child->waitExit(), 5);
    EXPECT_THAT(child->err(), HasSubstr(c.message));
  }
}

// "sysinfo-monitor --watch throttle | head -1": the reader takes the snapshot line and goes away
// while nothing more comes. The monitor notices at once, not at a next line that never comes,
// removes its socket file and ends as a pipeline's writer does, by SIGPIPE.
TEST_F(ToolsTest, MonitorWhoseReaderGoesAwayWhileIdleEndsBySigpipe) {
  auto sim = startSim({"--no-stdin", "-q"});
  const std::string fifo = files.path() + "/head";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The read end is open before the monitor opens the write end, which then does not wait.
  kivo_fd::UniqueFd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  Child monitor({kMonitor, "-q", "--watch", "throttle"}, root.path(), false, fifo.c_str());
  std::string got;
  const auto deadline = Clock::now() + kDeadline;
  while (got.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd entry{reader.get(), POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(reader.get(), buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
  }
  ASSERT_THAT(got, HasSubstr("throttle enabled=--")) << monitor.err();
  reader.reset();  // head -1 has its line
  EXPECT_EQ(monitor.waitExit(), 128 + SIGPIPE) << monitor.err();
  EXPECT_EQ(monitor.err(), "");
  EXPECT_FALSE(std::filesystem::exists(socketPath("sysinfo-monitor")))
      << "the monitor's socket file is left behind";
}

TEST_F(ToolsTest, OfTwoMonitorsStartedAtOnceUnderOneNameTheLoserExits3) {
  // Started together, both may find the name free; only one can have it.
  constexpr int kPairs = 8;
  std::vector<std::unique_ptr<Child>> monitors;
  for (int i = 0; i < kPairs; ++i) {
    const std::string name = "twin" + std::to_string(i);
    monitors.push_back(start(kMonitor, {"--name", name, "--timeout", "3"}));
    monitors.push_back(start(kMonitor, {"--name", name, "--timeout", "3"}));
  }
  for (int i = 0; i < kPairs; ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    const std::optional<int> first = monitors[2 * i]->waitExit();
    const std::optional<int> second = monitors[2 * i + 1]->waitExit();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(std::min(*first, *second), 0);
    EXPECT_EQ(std::max(*first, *second), 3) << monitors[2 * i]->err() << monitors[2 * i + 1]->err();
  }
}

}  // namespace
