// The two tools run against each other over real sockets, each test in a private socket root:
// the monitor must see every scenario message as the right kind with the right values, the
// simulator must record the requests exactly, hostile input must leave both alive, and both must
// fail clearly and with the documented status when they cannot do their job.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kivo_fd/unique_fd.h"
#include "support/private_folder.h"
#include "support/raw_socket.h"
#include "support/wait_test_support.h"

extern char** environ;

namespace {

// The null-terminated list that exec takes: `first`, then `rest`. The pointers are into the given
// strings, which must outlive the exec.
std::vector<char*> execList(const std::vector<std::string>& first,
                            const std::vector<std::string>& rest) {
  std::vector<char*> list;
  list.reserve(first.size() + rest.size() + 1);
  for (const std::string& a : first) list.push_back(const_cast<char*>(a.data()));
  for (const std::string& a : rest) list.push_back(const_cast<char*>(a.data()));
  list.push_back(nullptr);
  return list;
}

using kivo_sysinfocache::testing_support::RawSocket;
using kivo_sysinfocache::testing_support::waitForExit;
using kivo_sysinfocache::testing_support::waitUntil;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Deadlines for events, not measurements: generous enough for a loaded sanitizer build.
constexpr std::chrono::seconds kDeadline(30);

// The exit status of a program from its wait status: 128 + the signal for a killed one.
int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const char kMonitor[] = KIVO_MONITOR_PATH;
const char kHalSim[] = KIVO_HAL_SIM_PATH;
const char kScenarios[] = KIVO_SCENARIO_DIR;

// A private folder, removed with everything in it.
class TempDir : public kivo_sysinfocache::testing_support::PrivateFolder {
 public:
  TempDir() : PrivateFolder("kivo_tools_test") {}
};

// One program run with the socket root in its environment, its output collected by a thread of
// its own. Killed and reaped on destruction if it is still running.
class Child {
 public:
  // `stdoutPath`, if given, is opened as the program's standard output instead of the pipe.
  Child(const std::vector<std::string>& args, const std::string& socketRoot, bool withStdin,
        const char* stdoutPath = nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "KIVO_HOST_SOCKET_ROOT=", 22) != 0) env.emplace_back(*e);
    }
    env.push_back("KIVO_HOST_SOCKET_ROOT=" + socketRoot);
    // Everything the child needs is made before fork: after it, only exec-safe calls. A cross
    // build runs the program under the emulator (KIVO_TOOL_LAUNCHER, empty in a native build).
    const std::vector<std::string> launcher = {KIVO_TOOL_LAUNCHER};
    std::vector<char*> argv = execList(launcher, args);
    std::vector<char*> envp = execList(env, {});

    kivo_fd::Pipe out = kivo_fd::makePipe();
    kivo_fd::Pipe err = kivo_fd::makePipe();
    kivo_fd::Pipe in;
    if (withStdin) in = kivo_fd::makePipe();
    if (!out.readEnd.valid() || !err.readEnd.valid() || (withStdin && !in.readEnd.valid())) {
      std::abort();
    }
    mPid = fork();
    if (mPid == 0) {
      // Only exec-safe calls until the exec, which replaces this image: no owner is needed here.
      const int stdinFd = withStdin ? in.readEnd.get() : open("/dev/null", O_RDONLY);
      dup2(stdinFd, 0);
      dup2(stdoutPath != nullptr ? open(stdoutPath, O_WRONLY) : out.writeEnd.get(), 1);
      dup2(err.writeEnd.get(), 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    out.writeEnd.reset();
    err.writeEnd.reset();
    in.readEnd.reset();
    mStdin = std::move(in.writeEnd);
    mReader = std::thread(
        [this, outFd = std::move(out.readEnd), errFd = std::move(err.readEnd)]() mutable {
          readOutput(std::move(outFd), std::move(errFd));
        });
  }

  ~Child() {
    if (!mStatus) {
      kill(mPid, SIGKILL);
      waitExit(kDeadline);
    }
    closeStdin();
    mReader.join();
    // A sanitizer build's report fails the test also when the program was not asked to exit.
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                               "WARNING: ThreadSanitizer", "runtime error:"}) {
      if (mErr.find(report) != std::string::npos) ADD_FAILURE() << mErr;
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return mPid; }

  // The complete lines of standard output so far.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mMutex);
    return splitLines(mOut);
  }
  std::string out() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOut;
  }
  std::string err() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mErr;
  }

  // Waits until the output lines satisfy `done`; false at the deadline or at the end of output.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::seconds timeout = kDeadline) {
    std::unique_lock<std::mutex> lock(mMutex);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (done(splitLines(mOut))) return true;
      if (mOutputEnded || mChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
        return done(splitLines(mOut));
      }
    }
  }
  bool waitForLineWith(const std::string& text, std::chrono::seconds timeout = kDeadline) {
    return waitFor(
        [&](const std::vector<std::string>& lines) { return countWith(lines, text) > 0; }, timeout);
  }
  bool waitForErr(const std::string& text) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mChanged.wait_until(lock, Clock::now() + kDeadline, [&] {
      return mErr.find(text) != std::string::npos || mOutputEnded;
    }) && mErr.find(text) != std::string::npos;
  }

  static int countWith(const std::vector<std::string>& lines, const std::string& text) {
    int count = 0;
    for (const std::string& line : lines) count += line.find(text) != std::string::npos;
    return count;
  }

  // The exit status (128 + the signal for a killed program), or nothing at the deadline.
  std::optional<int> waitExit(std::chrono::seconds timeout = kDeadline) {
    const auto deadline = Clock::now() + timeout;
    if (!mStatus) {
      const std::optional<int> status = waitForExit(mPid, timeout);
      if (!status) return std::nullopt;
      mStatus = exitCode(*status);
    }
    // All it wrote is read once its pipes have ended, which follows its exit.
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait_until(lock, deadline, [this] { return mOutputEnded; });
    return mStatus;
  }

  bool running() {
    if (mStatus) return false;
    int status = 0;
    const pid_t done = waitpid(mPid, &status, WNOHANG);
    if (done != mPid) return true;
    mStatus = exitCode(status);
    return false;
  }

  void signal(int sig) { kill(mPid, sig); }
  std::vector<std::string> errLines() { return splitLines(err()); }

  void writeStdin(const std::string& text) {
    ASSERT_TRUE(mStdin.valid());
    ASSERT_EQ(write(mStdin.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void closeStdin() { mStdin.reset(); }

 private:
  static std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::string::size_type start = 0;
    for (std::string::size_type end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  void readOutput(kivo_fd::UniqueFd outFd, kivo_fd::UniqueFd errFd) {
    kivo_fd::UniqueFd* const ends[2] = {&outFd, &errFd};
    pollfd fds[2] = {{outFd.get(), POLLIN, 0}, {errFd.get(), POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (poll(fds, 2, -1) < 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[8192];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        // An interrupted read is no end of output: closing the pipe then would give the
        // program SIGPIPE at its next line.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          ends[i]->reset();
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        (i == 0 ? mOut : mErr).append(buffer, static_cast<std::size_t>(n));
        mChanged.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mOutputEnded = true;
    mChanged.notify_all();
  }

  pid_t mPid = -1;
  kivo_fd::UniqueFd mStdin;  // the write end of the program's standard input, if it has one
  std::optional<int> mStatus;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::string mOut;
  std::string mErr;
  bool mOutputEnded = false;
  std::thread mReader;
};

// The monitor's --json lines with a kind whose source is (or, with `exclude`, is not) `source`.
std::vector<Json> kindLines(const std::vector<std::string>& lines, const std::string& source,
                            bool exclude) {
  std::vector<Json> result;
  for (const std::string& line : lines) {
    const Json json = Json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.contains("kind")) continue;
    const auto found = json.find("source");
    const bool matches = found != json.end() && *found == source;
    if (matches != exclude) result.push_back(json);
  }
  return result;
}
// Its update lines: notifications, and the values a status response brought.
std::vector<Json> notifications(const std::vector<std::string>& lines) {
  return kindLines(lines, "snapshot", /*exclude=*/true);
}
// Its snapshot lines (watch mode).
std::vector<Json> snapshotLines(const std::vector<std::string>& lines) {
  return kindLines(lines, "snapshot", /*exclude=*/false);
}

// Whether `actual` holds every field of `expected` with the same value.
::testing::AssertionResult hasFields(const Json& actual, const Json& expected) {
  for (const auto& [key, value] : expected.items()) {
    if (!actual.contains(key) || actual[key] != value) {
      return ::testing::AssertionFailure() << actual.dump() << " lacks " << key << "=" << value;
    }
  }
  return ::testing::AssertionSuccess();
}

void expectNotifications(const std::vector<Json>& seen, const std::vector<Json>& expected) {
  ASSERT_EQ(seen.size(), expected.size()) << "seen: " << Json(seen).dump(1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(hasFields(seen[i], expected[i])) << "notification " << i;
  }
}

class ToolsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Child> start(const char* program, std::vector<std::string> args,
                               bool withStdin = false) {
    args.insert(args.begin(), program);
    return std::make_unique<Child>(args, root.path(), withStdin);
  }
  // A simulator that is listening.
  std::unique_ptr<Child> startSim(std::vector<std::string> args, bool withStdin = false) {
    auto sim = start(kHalSim, std::move(args), withStdin);
    EXPECT_TRUE(sim->waitForLineWith("# sysinfo-hal-sim listening at")) << sim->err();
    return sim;
  }
  std::string writeScenario(const std::string& text) {
    std::string path = files.path() + "/scenario" + std::to_string(++scenarios);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string socketPath(const std::string& name) const { return root.path() + "/" + name; }

  TempDir root;   // the socket root
  TempDir files;  // scenarios and the like, apart from the sockets
  int scenarios = 0;
};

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

// Sends one datagram to the socket file `path` from an unbound socket.
bool sendDatagram(const std::string& path, const std::string& bytes) {
  return RawSocket().sendToPath(path, bytes);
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

// A datagram socket bound by this process: a live endpoint of someone else.
using LiveSocket = RawSocket;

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

// Sets an environment variable for the programs started while it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : mName(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(mName); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* mName;
};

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
    std::optional<ScopedEnv> level;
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
  // Well below either tool's --timeout, and below the 5 s they once waited.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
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

// A simulator run on a terminal of its own (a pseudo-terminal whose session leader is a child of
// the test), in the terminal's foreground job or, like "sysinfo-hal-sim ... &" in a shell, in a
// background job. What the simulator prints goes to the terminal; the test types and reads there.
class TerminalRun {
 public:
  TerminalRun(const std::vector<std::string>& args, const std::string& socketRoot,
              bool foreground) {
    mMaster.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!mMaster.valid() || grantpt(mMaster.get()) != 0 || unlockpt(mMaster.get()) != 0) {
      std::abort();
    }
    const std::string slaveName = ptsname(mMaster.get());
    std::vector<std::string> env = {"KIVO_HOST_SOCKET_ROOT=" + socketRoot, "PATH=/usr/bin:/bin"};
    // A cross build runs the program under the emulator, as Child does.
    const std::vector<std::string> launcher = {KIVO_TOOL_LAUNCHER};
    std::vector<char*> argv = execList(launcher, args);
    std::vector<char*> envp = execList(env, {});
    kivo_fd::Pipe pidPipe = kivo_fd::makePipe();
    if (!pidPipe.readEnd.valid()) std::abort();
    mSession = fork();
    if (mSession == 0) {
      // The session leader, like a shell: the terminal becomes its controlling terminal.
      setsid();
      const int slave = open(slaveName.c_str(), O_RDWR);
      if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) _exit(120);
      const pid_t sim = fork();
      if (sim == 0) {
        if (!foreground) setpgid(0, 0);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
      }
      if (!foreground) setpgid(sim, sim);
      (void)!write(pidPipe.writeEnd.get(), &sim, sizeof sim);
      int status = 0;
      waitpid(sim, &status, 0);
      _exit(exitCode(status));
    }
    pidPipe.writeEnd.reset();
    if (read(pidPipe.readEnd.get(), &mSim, sizeof mSim) != static_cast<ssize_t>(sizeof mSim)) {
      mSim = -1;
    }
  }
  ~TerminalRun() {
    if (mSim > 0) kill(mSim, SIGKILL);
    kill(mSession, SIGKILL);
    waitpid(mSession, nullptr, 0);
  }
  TerminalRun(const TerminalRun&) = delete;
  TerminalRun& operator=(const TerminalRun&) = delete;

  pid_t sim() const { return mSim; }
  void type(const std::string& text) {
    ASSERT_EQ(write(mMaster.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Reads what the terminal shows until it holds `text` or `timeout` passes. A `text` that starts
  // with "@ " stands for a recorded line: "@SECONDS " and the rest at the start of a line.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (shows(text)) return true;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd fd = {mMaster.get(), POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(mMaster.get(), buffer, sizeof buffer);
      if (n <= 0) return shows(text);
      mOutput.append(buffer, static_cast<std::size_t>(n));
    }
  }
  bool shows(const std::string& text) const {
    if (text.rfind("@ ", 0) != 0) return mOutput.find(text) != std::string::npos;
    const std::string rest = text.substr(2);
    for (std::string::size_type at = mOutput.find('@'); at != std::string::npos;
         at = mOutput.find('@', at + 1)) {
      if (at != 0 && mOutput[at - 1] != '\n') continue;
      std::string::size_type end = at + 1;
      while (end < mOutput.size() &&
             (std::isdigit(static_cast<unsigned char>(mOutput[end])) != 0 || mOutput[end] == '.')) {
        ++end;
      }
      if (end > at + 1 && mOutput.compare(end, rest.size() + 1, " " + rest) == 0) return true;
    }
    return false;
  }
  const std::string& output() const { return mOutput; }
  // The process state letter of the simulator ('T' when stopped).
  char simState() const {
    char text[512] = {};
    FILE* stat = std::fopen(("/proc/" + std::to_string(mSim) + "/stat").c_str(), "r");
    if (stat == nullptr) return '?';
    const std::size_t n = std::fread(text, 1, sizeof text - 1, stat);
    std::fclose(stat);
    const char* paren = std::strrchr(text, ')');
    return paren != nullptr && paren + 2 < text + n ? paren[2] : '?';
  }
  // The simulator's exit status, through its session leader.
  std::optional<int> waitExit() {
    const std::optional<int> status = waitForExit(mSession, kDeadline);
    if (!status) return std::nullopt;
    mSim = -1;
    return exitCode(*status);
  }

 private:
  kivo_fd::UniqueFd mMaster;  // the terminal's master side
  pid_t mSession = -1;
  pid_t mSim = -1;
  std::string mOutput;
};

TEST_F(ToolsTest, SimulatorStartedWithAmpersandIsNotStoppedByItsTerminalAndEndsOnSigterm) {
  // The README's session: "sysinfo-hal-sim scenario &" in an interactive shell.
  TerminalRun run({kHalSim, std::string(kScenarios) + "/realistic.scenario"}, root.path(),
                  /*foreground=*/false);
  ASSERT_GT(run.sim(), 0);
  ASSERT_TRUE(run.waitForOutput("listening at", kDeadline)) << run.output();
  // What is typed on the terminal is the shell's, not the background simulator's.
  run.type("set tac 5\n");
  EXPECT_FALSE(run.waitForOutput("@ set tac 5", std::chrono::milliseconds(500))) << run.output();
  EXPECT_NE(run.simState(), 'T') << "stopped by its terminal";
  kill(run.sim(), SIGTERM);
  EXPECT_EQ(run.waitExit(), 0) << run.output();
  EXPECT_TRUE(run.waitForOutput("# stopped by signal 15", kDeadline)) << run.output();
}

TEST_F(ToolsTest, SimulatorInTheForegroundTakesStepsTypedOnItsTerminal) {
  TerminalRun run({kHalSim}, root.path(), /*foreground=*/true);
  ASSERT_GT(run.sim(), 0);
  ASSERT_TRUE(run.waitForOutput("listening at", kDeadline)) << run.output();
  run.type("set tac 5\n");
  EXPECT_TRUE(run.waitForOutput("@ set tac 5", kDeadline)) << run.output();
  // Stopped and continued as a shell's kill does it (SIGTERM, then SIGCONT): it ends.
  kill(run.sim(), SIGSTOP);
  EXPECT_TRUE(waitUntil([&] { return run.simState() == 'T'; }, kDeadline));
  kill(run.sim(), SIGTERM);
  kill(run.sim(), SIGCONT);
  EXPECT_EQ(run.waitExit(), 0) << run.output();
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

// ---- Hostile scenarios, names and starts ------------------------------------------------------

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
