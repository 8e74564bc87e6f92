// The simulator's logic without its program: the request inbox that the receiver's thread fills,
// the splitting of scenario bytes into lines however they arrive, the bounded set of senders, the
// tracks of the scenario file and of standard input (due times, waits, the bounds on what is kept
// and read ahead), and the refusal of client names that leave the socket root.
#include "hal_sim/simulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/main_loop.h"
#include "kivo_fd/unique_fd.h"
#include "support/socket_test_support.h"

namespace kivo_tools {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A line as the splitter hands it on.
using SplitLine = std::tuple<int, std::string, bool>;

std::vector<SplitLine> splitInPieces(const std::string& bytes, std::size_t pieceSize) {
  std::vector<SplitLine> lines;
  const LineSplitter::Sink sink = [&lines](int number, std::string_view line, bool tooLong) {
    lines.emplace_back(number, std::string(line), tooLong);
  };
  LineSplitter splitter;
  for (std::size_t at = 0; at < bytes.size(); at += pieceSize) {
    splitter.feed(std::string_view(bytes).substr(at, pieceSize), sink);
  }
  splitter.finish(sink);
  return lines;
}

TEST(LineSplitter, LinesAreTheSameWhereverTheReadsEnd) {
  // Blank lines, a carriage return (left for the parser), a zero byte and a last line without a
  // line feed, read whole, a byte at a time and in pieces that end inside lines.
  const std::string bytes = std::string("set tac 1\r\n\nsend a\0b\n", 21) + "end";
  for (const std::size_t pieceSize :
       {bytes.size(), std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
    SCOPED_TRACE(pieceSize);
    EXPECT_THAT(
        splitInPieces(bytes, pieceSize),
        ElementsAre(SplitLine{1, "set tac 1\r", false}, SplitLine{2, "", false},
                    SplitLine{3, std::string("send a\0b", 8), false}, SplitLine{4, "end", false}));
  }
}

TEST(LineSplitter, OverlongLineIsHandedOnAsTooLongAndTheNextLineKeepsItsNumber) {
  const std::string longest(kMaxScenarioLine, 'x');
  const std::string bytes = longest + "\r\n" + longest + "xx\n" + "end\n";
  for (const std::size_t pieceSize : {bytes.size(), std::size_t{4096}, std::size_t{5}}) {
    SCOPED_TRACE(pieceSize);
    const std::vector<SplitLine> lines = splitInPieces(bytes, pieceSize);
    ASSERT_EQ(lines.size(), 3u);
    // At the limit (with a final '\r') the line is kept whole.
    EXPECT_EQ(lines[0], (SplitLine{1, longest + "\r", false}));
    // Past it nothing of the line is kept.
    EXPECT_EQ(lines[1], (SplitLine{2, "", true}));
    EXPECT_EQ(lines[2], (SplitLine{3, "end", false}));
  }
  // An overlong last line without a line feed is reported at the end of the stream.
  EXPECT_THAT(splitInPieces(longest + "xx", 1000), ElementsAre(SplitLine{1, "", true}));
}

class WakePipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(makeWakePipe("test", &mPipe)); }
  bool woken() {
    char byte = 0;
    const bool any = ::read(mPipe.readEnd.get(), &byte, 1) == 1;
    drainWakePipe(mPipe.readEnd.get());
    return any;
  }

  WakePipe mPipe;
};

using RequestInboxTest = WakePipeTest;

TEST_F(RequestInboxTest, KeepsEveryRequestWholeInOrderAndWakesTheMainThread) {
  RequestInbox inbox(mPipe.writeEnd.get());
  EXPECT_FALSE(woken());
  inbox.onReceive("requestStatus 1 a", 17, nullptr);
  inbox.onReceive("zero\0byte and more", 9, nullptr);  // the length counts, not the zero byte
  inbox.onReceive(nullptr, 5, nullptr);                // no data: an empty request
  EXPECT_TRUE(woken());
  EXPECT_THAT(inbox.take(),
              ElementsAre("requestStatus 1 a", std::string("zero\0byte", 9), std::string()));
  // Taken once: the next take holds only what came since.
  EXPECT_TRUE(inbox.take().empty());
  inbox.onReceive("later", 5, nullptr);
  EXPECT_TRUE(woken());
  EXPECT_THAT(inbox.take(), ElementsAre("later"));
}

TEST_F(RequestInboxTest, IsReadyOnlyOnceTheReceiverSaysSo) {
  RequestInbox inbox(mPipe.writeEnd.get());
  EXPECT_FALSE(inbox.waitReady(std::chrono::milliseconds(20)));
  inbox.onListenerReady();
  EXPECT_TRUE(inbox.waitReady(std::chrono::seconds(10)));
}

TEST(SenderCache, KeepsAtMostTheBoundAndDropsTheOneUnusedTheLongest) {
  kivo_sysinfocache::testing_support::ScopedSocketRoot root("kivo_sim_senders");
  SenderCache cache;
  const std::shared_ptr<loc_util::LocIpcSender> first = cache.senderFor("client-0");
  const std::shared_ptr<loc_util::LocIpcSender> second = cache.senderFor("client-1");
  EXPECT_EQ(cache.senderFor("client-0"), first);  // reused, and now the most recently used
  for (std::size_t i = 2; i < kMaxSenders + 1; ++i) cache.senderFor("client-" + std::to_string(i));
  // kMaxSenders + 1 clients: client-1, unused the longest, went; client-0 stayed.
  EXPECT_EQ(cache.senderFor("client-0"), first);
  EXPECT_NE(cache.senderFor("client-1"), second);
}

// A run of the simulator without signals: the scenario file, the requests received before it
// starts, standard input's steps if any, and the options that differ from the defaults.
struct SimulatorSetup {
  std::string scenario;
  std::vector<std::string> requests;
  std::optional<std::string> stdinSteps;  // none: standard input is not read
  bool strict = false;
  double speed = 1.0;
  double waitTimeoutSeconds = 30;
  double timeoutSeconds = 60;  // a fault that hangs the run fails the test instead
};

// Its exit status, its recording and its standard error.
struct SimulatorRun {
  int status = -1;
  std::string recording;
  std::string errors;
};

// Standard input replaced by a pipe holding `text`, until the end of the scope.
class ScopedStdin {
 public:
  explicit ScopedStdin(const std::string& text) : mSaved(::dup(STDIN_FILENO)) {
    kivo_fd::Pipe pipe = kivo_fd::makePipe();
    EXPECT_TRUE(pipe.readEnd.valid());
    // Small steps only: the whole text fits in the pipe.
    EXPECT_EQ(::write(pipe.writeEnd.get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
    EXPECT_EQ(::dup2(pipe.readEnd.get(), STDIN_FILENO), STDIN_FILENO);
  }
  ~ScopedStdin() { ::dup2(mSaved.get(), STDIN_FILENO); }
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;

 private:
  const kivo_fd::UniqueFd mSaved;
};

SimulatorRun runSimulator(const std::string& folder, const SimulatorSetup& setup) {
  const std::string scenarioPath = folder + "/scenario.txt";
  const std::string recordingPath = folder + "/recording.txt";
  std::ofstream(scenarioPath) << setup.scenario;
  WakePipe wake;
  EXPECT_TRUE(makeWakePipe("test", &wake));
  kivo_fd::UniqueFd out(
      ::open(recordingPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(out.valid());
  SimulatorRun run;
  {
    SimulatorOptions options;
    options.scenarioPath = scenarioPath;
    options.strict = setup.strict;
    options.speed = setup.speed;
    options.waitTimeoutSeconds = setup.waitTimeoutSeconds;
    options.timeoutSeconds = setup.timeoutSeconds;
    auto inbox = std::make_shared<RequestInbox>(wake.writeEnd.get());
    for (const std::string& request : setup.requests) {
      inbox->onReceive(request.data(), static_cast<unsigned int>(request.size()), nullptr);
    }
    Simulator simulator(options, inbox, wake.readEnd.get(), out.get());
    EXPECT_EQ(simulator.load(), -1);
    std::optional<ScopedStdin> input;
    if (setup.stdinSteps) input.emplace(*setup.stdinSteps);
    ::testing::internal::CaptureStderr();
    run.status = simulator.run(-1, setup.stdinSteps.has_value());
    run.errors = ::testing::internal::GetCapturedStderr();
  }
  out.reset();
  std::ifstream in(recordingPath);
  std::ostringstream recording;
  recording << in.rdbuf();
  run.recording = recording.str();
  return run;
}

SimulatorRun runSimulator(const std::string& folder, const std::string& scenario,
                          const std::vector<std::string>& requests, bool strict) {
  SimulatorSetup setup;
  setup.scenario = scenario;
  setup.requests = requests;
  setup.strict = strict;
  return runSimulator(folder, setup);
}

// The recorded lines that are not comments, each as its time in seconds and the rest.
std::vector<std::pair<double, std::string>> playedSteps(const std::string& recording) {
  std::vector<std::pair<double, std::string>> steps;
  std::istringstream lines(recording);
  for (std::string line; std::getline(lines, line);) {
    const std::string::size_type space = line.find(' ');
    if (line.empty() || line[0] != '@' || space == std::string::npos) continue;
    if (line.compare(space + 1, 1, "#") == 0) continue;
    steps.emplace_back(std::stod(line.substr(1, space - 1)), line.substr(space + 1));
  }
  return steps;
}

// The recorded steps without their times.
std::vector<std::string> stepTexts(const std::string& recording) {
  std::vector<std::string> texts;
  for (const auto& step : playedSteps(recording)) texts.push_back(step.second);
  return texts;
}

// "@" is from the start, "+" from when the previous step was due (or its wait ended), both
// divided by --speed. A step is never played before it is due; how late it is depends on the
// machine, so only the run's end bounds that.
TEST(SimulatorTracks, StepsArePlayedInOrderNoSoonerThanTheirScaledDueTimes) {
  kivo_sysinfocache::testing_support::ScopedSocketRoot root("kivo_sim_due");
  const struct {
    const char* name;
    std::string scenario;
    double speed;
    double waitTimeout;
    std::vector<double> due;  // of each step played, in seconds of the run
  } kCases[] = {
      {"at and after",
       "@0.2 set tac a\n+0.3 set tac b\n@0.1 set tac c\nend\n",
       1,
       30,
       {0.2, 0.5, 0.5, 0.5}},
      // Ignoring the factor would take 20 s per step: the run's --timeout comes first.
      {"speed", "@20 set tac a\n+20 set tac b\nend\n", 100, 30, {0.2, 0.4, 0.4}},
      // After a wait that timed out, "+" counts from when it ended.
      {"after a wait", "wait nothing-comes\n+0.3 set tac a\nend\n", 1, 0.3, {0.6, 0.6}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SimulatorSetup setup;
    setup.scenario = c.scenario;
    setup.speed = c.speed;
    setup.waitTimeoutSeconds = c.waitTimeout;
    setup.timeoutSeconds = 10;
    const SimulatorRun run = runSimulator(root.path(), setup);
    EXPECT_EQ(run.status, kHalSimOk) << run.errors;
    const auto steps = playedSteps(run.recording);
    ASSERT_EQ(steps.size(), c.due.size()) << run.recording;
    EXPECT_EQ(steps.back().second, "end");
    for (std::size_t i = 0; i < steps.size(); ++i) {
      // The recording rounds to the millisecond.
      EXPECT_GE(steps[i].first, c.due[i] - 0.0015) << steps[i].second;
      if (i > 0) {
        EXPECT_GE(steps[i].first, steps[i - 1].first);
      }
    }
  }
}

TEST(SimulatorTracks, WaitTakesARequestByPrefixRecvOnlyTheExactOneOtherwiseBothTimeOut) {
  kivo_sysinfocache::testing_support::ScopedSocketRoot root("kivo_sim_waits");
  const struct {
    std::string step;
    bool satisfied;
  } kCases[] = {
      {"wait", true},  // any request
      {"wait connectBack", true},
      {"recv connectBackhaul x", true},
      {"recv connectBackhaul", false},  // a prefix is not the request
      {"wait disconnect", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.step);
    for (const bool strict : {false, true}) {
      SCOPED_TRACE(strict);
      SimulatorSetup setup;
      setup.scenario = c.step + "\nset tac after\nend\n";
      setup.requests = {"connectBackhaul x"};
      setup.strict = strict;
      setup.waitTimeoutSeconds = c.satisfied ? 30 : 0.2;
      const SimulatorRun run = runSimulator(root.path(), setup);
      const bool goesOn = c.satisfied || !strict;
      EXPECT_EQ(run.status, goesOn ? kHalSimOk : kHalSimStrictFailure) << run.errors;
      const std::vector<std::string> played =
          goesOn ? std::vector<std::string>{"recv connectBackhaul x", "set tac after", "end"}
                 : std::vector<std::string>{"recv connectBackhaul x"};
      EXPECT_EQ(stepTexts(run.recording), played);
      if (c.satisfied) {
        EXPECT_THAT(run.errors, Not(HasSubstr("came within")));
      } else {
        EXPECT_THAT(run.errors, HasSubstr("came within 0.2"));
      }
    }
  }
}

TEST(SimulatorTracks, KeepsOnlyTheNewestPendingRequestsForLaterWaits) {
  kivo_sysinfocache::testing_support::ScopedSocketRoot root("kivo_sim_pending");
  SimulatorSetup setup;
  for (std::size_t i = 0; i <= kMaxPendingRequests; ++i) {
    setup.requests.push_back("r" + std::to_string(i));
  }
  const std::string newest = setup.requests.back();
  // r0, the oldest of one too many, is gone; r1 and the newest are kept.
  setup.scenario = "recv r1\nrecv " + newest + "\nrecv r0\nend\n";
  setup.waitTimeoutSeconds = 0.2;
  const SimulatorRun run = runSimulator(root.path(), setup);
  EXPECT_EQ(run.status, kHalSimOk) << run.errors;
  EXPECT_THAT(run.errors, HasSubstr("no request \"r0\" came within"));
  EXPECT_THAT(run.errors, Not(HasSubstr("no request \"r1\"")));
  EXPECT_THAT(run.errors, Not(HasSubstr("no request \"" + newest + "\"")));
}

// While a step waits, the scenario is read no further than kMaxQueuedSteps steps ahead (give or
// take one read): a malformed line far behind them is reported only once the wait is over.
TEST(SimulatorTracks, ReadsTheScenarioOnlyAsFarAheadAsTheBoundWhileAStepWaits) {
  kivo_sysinfocache::testing_support::ScopedSocketRoot root("kivo_sim_ahead");
  // Far more than the bound and one read of the file together (a read takes at most 64 KiB, some
  // 6,500 of these lines).
  const std::size_t steps = kMaxQueuedSteps + 20000;
  std::string scenario = "wait nothing-comes\n";
  for (std::size_t i = 0; i < steps; ++i) scenario += "set tac 1\n";
  scenario += "not a step\nend\n";
  const std::string badLine = ":" + std::to_string(steps + 2) + ":";
  for (const bool waitEnds : {false, true}) {
    SCOPED_TRACE(waitEnds);
    SimulatorSetup setup;
    setup.scenario = scenario;
    setup.waitTimeoutSeconds = waitEnds ? 0.2 : 60;
    setup.timeoutSeconds = waitEnds ? 60 : 0.5;
    const SimulatorRun run = runSimulator(root.path(), setup);
    EXPECT_EQ(run.status, kHalSimOk) << run.errors;
    if (waitEnds) {
      EXPECT_THAT(run.errors, HasSubstr(badLine));
      EXPECT_EQ(stepTexts(run.recording).size(), steps + 1);  // every set, and the end
    } else {
      EXPECT_THAT(run.errors, Not(HasSubstr(badLine)));
      EXPECT_THAT(run.recording, HasSubstr("# stopped: --timeout passed"));
    }
  }
}

// The scenario file and standard input are two tracks: each keeps its own times, and a wait on
// one holds up only that one.
TEST(SimulatorTracks, FileAndStandardInputTracksInterleaveByTheirOwnTimes) {
  kivo_sysinfocache::testing_support::ScopedSocketRoot root("kivo_sim_tracks");
  SimulatorSetup setup;
  // Due at 0.1, 0.5, 0.9, 1.3 and 1.7 s: "+" counts from the track's own previous step.
  setup.scenario = "@0.1 set tac file-1\n+0.8 set tac file-2\n@1.7 end\n";
  setup.stdinSteps = "@0.5 set tac stdin-1\n+0.8 set tac stdin-2\n";
  const SimulatorRun run = runSimulator(root.path(), setup);
  EXPECT_EQ(run.status, kHalSimOk) << run.errors;
  EXPECT_THAT(stepTexts(run.recording), ElementsAre("set tac file-1", "set tac stdin-1",
                                                    "set tac file-2", "set tac stdin-2", "end"));

  setup.scenario = "wait nothing-comes\nset tac file\n";
  setup.stdinSteps = "+0.2 set tac stdin\nend\n";
  const SimulatorRun waiting = runSimulator(root.path(), setup);
  EXPECT_EQ(waiting.status, kHalSimOk) << waiting.errors;
  EXPECT_THAT(stepTexts(waiting.recording), ElementsAre("set tac stdin", "end"));
}

TEST(Simulator, StatusRequestFromNameOutsideTheRootIsRecordedButNotAnswered) {
  kivo_sysinfocache::testing_support::ScopedSocketRoot root("kivo_sim_requests");
  for (const std::string client : {"../outside", "a/../../outside", ".."}) {
    SCOPED_TRACE(client);
    const SimulatorRun run =
        runSimulator(root.path(), "wait requestStatus\nend\n", {"requestStatus 1 " + client},
                     /*strict=*/true);
    // The client's fault, not the scenario's: even a strict run goes on.
    EXPECT_EQ(run.status, kHalSimOk) << run.errors;
    EXPECT_THAT(run.recording, HasSubstr("recv requestStatus 1 " + client));
    EXPECT_THAT(run.recording, HasSubstr(" end\n"));
    EXPECT_THAT(run.recording, Not(HasSubstr("sendto")));
    EXPECT_THAT(run.errors, HasSubstr("request not answered: the client name \"" + client +
                                      "\" leaves the socket root"));
  }
}

TEST(Simulator, SendStepToNameOutsideTheRootSendsNothingAndFailsAStrictRun) {
  kivo_sysinfocache::testing_support::ScopedSocketRoot root("kivo_sim_sends");
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict);
    const SimulatorRun run =
        runSimulator(root.path(), "sendto ../outside hello\nend\n", {}, strict);
    EXPECT_EQ(run.status, strict ? kHalSimStrictFailure : kHalSimOk) << run.errors;
    EXPECT_THAT(run.recording, HasSubstr("# not sent: sendto ../outside hello"));
    EXPECT_THAT(run.errors, HasSubstr("leaves the socket root: nothing is sent there"));
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::path(root.path()).parent_path() / "outside"));
  }
}

}  // namespace
}  // namespace kivo_tools
