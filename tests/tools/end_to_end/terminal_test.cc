// The simulator on a terminal of its own, in a private socket root: started in the background
// with "&", it is not stopped by its terminal and ends on SIGTERM; in the foreground it takes the
// steps typed there.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kivo_fd/unique_fd.h"
#include "tools/end_to_end/tool_run.h"

namespace {

using kivo_sysinfocache::testing_support::waitForExit;
using kivo_sysinfocache::testing_support::waitUntil;
using kivo_tools_test::Clock;
using kivo_tools_test::execList;
using kivo_tools_test::exitCode;
using kivo_tools_test::kDeadline;
using kivo_tools_test::kHalSim;
using kivo_tools_test::kScenarios;
using kivo_tools_test::ToolsTest;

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

}  // namespace
