// The simulator's logic without its program: the request inbox that the receiver's thread fills,
// the splitting of scenario bytes into lines however they arrive, the bounded set of senders, and
// the refusal of client names that leave the socket root.
#include "hal_sim/simulator.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "common/tool_setup.h"
#include "kivo_fd/unique_fd.h"
#include "socket_test_support.h"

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

// Runs the simulator on `scenario` without standard input or signals, with `requests` received
// before it starts; returns its exit status, its recording and its standard error.
struct SimulatorRun {
  int status = -1;
  std::string recording;
  std::string errors;
};

SimulatorRun runSimulator(const std::string& folder, const std::string& scenario,
                          const std::vector<std::string>& requests, bool strict) {
  const std::string scenarioPath = folder + "/scenario.txt";
  const std::string recordingPath = folder + "/recording.txt";
  std::ofstream(scenarioPath) << scenario;
  WakePipe wake;
  EXPECT_TRUE(makeWakePipe("test", &wake));
  kivo_fd::UniqueFd out(
      ::open(recordingPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(out.valid());
  SimulatorRun run;
  {
    SimulatorOptions options;
    options.scenarioPath = scenarioPath;
    options.strict = strict;
    options.waitTimeoutSeconds = 30;
    options.timeoutSeconds = 60;  // a fault that hangs the run fails the test instead
    auto inbox = std::make_shared<RequestInbox>(wake.writeEnd.get());
    for (const std::string& request : requests) {
      inbox->onReceive(request.data(), static_cast<unsigned int>(request.size()), nullptr);
    }
    Simulator simulator(options, inbox, wake.readEnd.get(), out.get());
    EXPECT_EQ(simulator.load(), -1);
    ::testing::internal::CaptureStderr();
    run.status = simulator.run(-1, false);
    run.errors = ::testing::internal::GetCapturedStderr();
  }
  out.reset();
  std::ifstream in(recordingPath);
  std::ostringstream recording;
  recording << in.rdbuf();
  run.recording = recording.str();
  return run;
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
