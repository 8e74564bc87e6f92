// What the tools' end-to-end tests share: the programs of this build run as children with the
// socket root in their environment and their output collected (Child), the monitor's --json lines
// picked by kind and matched field by field, and the fixture ToolsTest, which gives each test a
// private socket root and a folder for its scenario files.
#ifndef KIVO_SYSINFOCACHE_TESTS_TOOLS_END_TO_END_TOOL_RUN_H_
#define KIVO_SYSINFOCACHE_TESTS_TOOLS_END_TO_END_TOOL_RUN_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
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

namespace kivo_tools_test {

using kivo_sysinfocache::testing_support::RawSocket;
using kivo_sysinfocache::testing_support::waitForExit;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// The null-terminated list that exec takes: `first`, then `rest`. The pointers are into the given
// strings, which must outlive the exec.
inline std::vector<char*> execList(const std::vector<std::string>& first,
                                   const std::vector<std::string>& rest) {
  std::vector<char*> list;
  list.reserve(first.size() + rest.size() + 1);
  for (const std::string& a : first) list.push_back(const_cast<char*>(a.data()));
  for (const std::string& a : rest) list.push_back(const_cast<char*>(a.data()));
  list.push_back(nullptr);
  return list;
}

// Deadlines for events, not measurements: generous enough for a loaded sanitizer build.
inline constexpr std::chrono::seconds kDeadline(30);

// The exit status of a program from its wait status: 128 + the signal for a killed one.
inline int exitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline constexpr char kMonitor[] = KIVO_MONITOR_PATH;
inline constexpr char kHalSim[] = KIVO_HAL_SIM_PATH;
inline constexpr char kScenarios[] = KIVO_SCENARIO_DIR;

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
inline std::vector<Json> kindLines(const std::vector<std::string>& lines, const std::string& source,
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
inline std::vector<Json> notifications(const std::vector<std::string>& lines) {
  return kindLines(lines, "snapshot", /*exclude=*/true);
}
// Its snapshot lines (watch mode).
inline std::vector<Json> snapshotLines(const std::vector<std::string>& lines) {
  return kindLines(lines, "snapshot", /*exclude=*/false);
}

// Whether `actual` holds every field of `expected` with the same value.
inline ::testing::AssertionResult hasFields(const Json& actual, const Json& expected) {
  for (const auto& [key, value] : expected.items()) {
    if (!actual.contains(key) || actual[key] != value) {
      return ::testing::AssertionFailure() << actual.dump() << " lacks " << key << "=" << value;
    }
  }
  return ::testing::AssertionSuccess();
}

inline void expectNotifications(const std::vector<Json>& seen, const std::vector<Json>& expected) {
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

// Sends one datagram to the socket file `path` from an unbound socket.
inline bool sendDatagram(const std::string& path, const std::string& bytes) {
  return RawSocket().sendToPath(path, bytes);
}

// A datagram socket bound by this process: a live endpoint of someone else.
using LiveSocket = RawSocket;

}  // namespace kivo_tools_test

#endif  // KIVO_SYSINFOCACHE_TESTS_TOOLS_END_TO_END_TOOL_RUN_H_
