// A HAL side for the tests of a C++ client: the simulator sysinfo-hal-sim (of the tools package)
// run as a child process on a private socket root, sending what a test asks for and recording the
// requests the client makes. Header only, C++17 and POSIX; it needs no test framework, so it
// serves a GoogleTest test and a plain main alike (docs/testing.md has both).
//
//   kivo_sysinfocache::testing::HalSimulator hal;   // before the library's first use
//   if (!hal.start()) { std::fprintf(stderr, "%s\n", hal.error().c_str()); return 1; }
//   ... subscribe as hal.clientName(), then:
//   hal.sendTac("31001");
//   std::optional<std::string> request = hal.waitRequest("connectBackhaul");
//   hal.stop();
//
// The socket root. The library reads KIVO_HOST_SOCKET_ROOT once per process, when it makes its
// first endpoint, so every simulator of a process runs under one root: the one in the environment
// if it is set, else a private folder that the first HalSimulator makes, sets in the environment
// and removes at the process's exit. Construct the first one before the library is first used
// (before subscribing), and while no other thread reads the environment.
//
// Thread safety: one thread drives a simulator; its reader thread only fills what requests(),
// waitRequest() and recording() read, under its own lock. Nothing here calls the library.
//
// Failures never hang: start() gives up after its time-out (a program that is missing, exits, or
// does not listen) and says why in error(); waitRequest() returns nothing after its time-out;
// stop() ends the simulator with an "end" step, then SIGTERM, then SIGKILL.
#ifndef KIVO_SYSINFOCACHE_TESTING_HAL_SIMULATOR_H_
#define KIVO_SYSINFOCACHE_TESTING_HAL_SIMULATOR_H_

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern "C" char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace kivo_sysinfocache {
namespace testing {

class HalSimulator {
 public:
  struct Options {
    // The simulator program: empty for $KIVO_HAL_SIM, else sysinfo-hal-sim on the PATH.
    std::string program;
    // The client name the messages go to (the name the test subscribes under).
    std::string clientName = "test-client";
    // Arguments given to the simulator besides its own (--client, --no-stdin is not given: the
    // helper writes steps to its standard input), as {"--no-respond"} or a scenario file.
    std::vector<std::string> arguments;
    // How long start() waits for the simulator to listen.
    std::chrono::milliseconds startTimeout{20000};
  };

  HalSimulator() : HalSimulator(Options()) {}
  explicit HalSimulator(Options options) : mOptions(std::move(options)) {
    mSocketRoot = processSocketRoot(&mError);
  }
  ~HalSimulator() { stop(); }
  HalSimulator(const HalSimulator&) = delete;
  HalSimulator& operator=(const HalSimulator&) = delete;

  // Starts the simulator and waits until it listens. False when it cannot, with the reason (and
  // what the simulator printed) in error(); the simulator is then stopped.
  bool start() {
    if (mPid > 0) return true;
    if (mSocketRoot.empty()) return false;  // error() says why
    const std::string program = findProgram();
    if (program.empty()) {
      mError =
          "sysinfo-hal-sim is not on the PATH and KIVO_HAL_SIM is not set (the simulator "
          "comes with the tools package)";
      return false;
    }
    std::vector<std::string> args = {program, "--client", mOptions.clientName};
    args.insert(args.end(), mOptions.arguments.begin(), mOptions.arguments.end());
    args.emplace_back("-");  // steps from standard input, which this helper writes
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "KIVO_HOST_SOCKET_ROOT=", 22) != 0) env.emplace_back(*e);
    }
    env.push_back("KIVO_HOST_SOCKET_ROOT=" + mSocketRoot);
    if (!spawn(args, env)) {
      stop();
      return false;
    }
    std::unique_lock<std::mutex> lock(mMutex);
    const bool listening = mChanged.wait_for(lock, mOptions.startTimeout, [this] {
      return mOutputEnded || mRecording.find(" listening at ") != std::string::npos;
    }) && !mOutputEnded;
    if (listening) return true;
    mError = std::string(mOutputEnded ? "the simulator ended before it listened"
                                      : "the simulator did not listen within the time-out") +
             " (" + program + "); it printed:\n" + mRecording;
    lock.unlock();
    stop();
    return false;
  }

  // Why start() failed, or the socket root could not be made.
  const std::string& error() const { return mError; }
  // The socket root of the process (KIVO_HOST_SOCKET_ROOT).
  const std::string& socketRoot() const { return mSocketRoot; }
  const std::string& clientName() const { return mOptions.clientName; }

  // Runs one scenario step (docs/tools.md, "The scenario format"), as step("set tac 4711").
  // False when the simulator does not run (any more).
  bool step(std::string_view line) {
    if (!mStdin.valid()) return false;
    std::string text(line);
    text += '\n';
    return sendAll(mStdin.get(), text);
  }
  // Sends one message to the client, its bytes as they are: send("tac 31001").
  bool send(std::string_view message) { return step("send " + escape(message)); }
  // A complete status response built from the simulator's state.
  bool sendStatus() { return step("status"); }
  // One message of each kind, as the client understands it.
  bool sendTac(std::string_view tac) { return send("tac " + std::string(tac)); }
  bool sendGpsLock(int lock) { return send("gpslock " + std::to_string(lock)); }
  bool sendMccMnc(std::string_view mccMncCountry) {  // "MCC|MNC|country"
    return send("mncmcc " + std::string(mccMncCountry));
  }
  bool sendPyraThrottle(bool enabled) {
    return send(enabled ? "pyrathrottle 1" : "pyrathrottle 0");
  }
  bool sendDgnssStart(std::string_view parameters) {
    return send("startDgnssSource " + std::string(parameters));
  }
  bool sendDgnssNmea(std::string_view nmea) {
    return send("updateDgnssServerNmea " + std::string(nmea));
  }
  bool sendDgnssStop() { return send("stopDgnssSource"); }
  bool sendHalinit() { return send("halinit"); }
  // A connection report: the set of connected types (bit 0 mobile, bit 1 wifi) and up to ten
  // entries (handle, type; type 0 mobile, 1 wifi), nullopt for an empty one.
  bool sendConnection(
      unsigned connections,
      const std::vector<std::optional<std::pair<unsigned long long, int>>>& entries) {
    if (entries.size() > 10) return false;
    std::string text = "connection\n" + std::to_string(connections) + "\n";
    for (std::size_t i = 0; i < 10; ++i) {
      if (i < entries.size() && entries[i]) {
        text += std::to_string(entries[i]->first) + ":" + std::to_string(entries[i]->second);
      }
      text += '\n';
    }
    return send(text);
  }

  // The next request not yet taken that starts with `prefix`, as its bytes; requests before it are
  // taken too. Nothing when none comes within `timeout` or the simulator has ended.
  std::optional<std::string> waitRequest(
      std::string_view prefix = {},
      std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
    std::unique_lock<std::mutex> lock(mMutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      while (mTaken < mRequests.size()) {
        const std::string& request = mRequests[mTaken++];
        if (std::string_view(request).substr(0, prefix.size()) == prefix) return request;
      }
      if (mOutputEnded || mChanged.wait_until(lock, deadline) == std::cv_status::timeout) {
        if (mTaken < mRequests.size()) continue;
        return std::nullopt;
      }
    }
  }
  // Every request received so far, in order.
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
  }
  // What the simulator printed: its recording (docs/tools.md, "Recording and playing back") and,
  // as lines starting with "stderr: ", its standard error. Show it when a test fails.
  std::string recording() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRecording;
  }

  // Stops the simulator (an "end" step, then SIGTERM, then SIGKILL, each given a few seconds) and
  // returns its exit status (128 + the signal for one that was killed); -1 if it did not run.
  int stop() {
    if (mPid <= 0) {
      joinReader();
      return -1;
    }
    (void)step("end");
    mStdin.reset();
    int status = waitExit(std::chrono::seconds(10));
    if (status < 0) {
      ::kill(mPid, SIGTERM);
      status = waitExit(std::chrono::seconds(10));
    }
    if (status < 0) {
      ::kill(mPid, SIGKILL);
      status = waitExit(std::chrono::seconds(60));
    }
    mPid = -1;
    joinReader();
    return status;
  }

  // The simulator's written form of a message (its "send TEXT"): printable ASCII as it is, a
  // backslash and every other byte escaped, a space at either end as \x20.
  static std::string escape(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto byte = static_cast<unsigned char>(bytes[i]);
      const bool atEnd = i == 0 || i + 1 == bytes.size();
      if (byte == '\\') {
        out += "\\\\";
      } else if (byte == '\n') {
        out += "\\n";
      } else if (byte >= 0x20 && byte < 0x7f && !(byte == ' ' && atEnd)) {
        out += static_cast<char>(byte);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(byte));
        out += hex;
      }
    }
    return out;
  }

 private:
  // A descriptor closed on destruction.
  class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : mFd(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
      if (this != &other) {
        reset();
        mFd = std::exchange(other.mFd, -1);
      }
      return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return mFd; }
    bool valid() const { return mFd >= 0; }
    void reset() {
      if (mFd >= 0) ::close(mFd);
      mFd = -1;
    }

   private:
    int mFd = -1;
  };

  // The socket root of the process: KIVO_HOST_SOCKET_ROOT when set; else a private folder made
  // once, set in the environment and removed at exit. Empty, with the reason, when it cannot be.
  static std::string processSocketRoot(std::string* error) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    const char* set = std::getenv("KIVO_HOST_SOCKET_ROOT");
    if (set != nullptr && set[0] != '\0') return set;
    // A socket path holds 107 bytes: under a deep TMPDIR the endpoints would not fit.
    const char* tmp = std::getenv("TMPDIR");
    const bool useTmp = tmp != nullptr && tmp[0] == '/' && std::strlen(tmp) <= 40;
    std::string folder = std::string(useTmp ? tmp : "/tmp") + "/kivo-hal-test.XXXXXX";
    if (::mkdtemp(&folder[0]) == nullptr) {
      *error = "cannot make a private socket root " + folder + ": " + std::strerror(errno);
      return std::string();
    }
    ::setenv("KIVO_HOST_SOCKET_ROOT", folder.c_str(), 1);
    createdRoot() = folder;
    std::atexit(removeCreatedRoot);
    return folder;
  }
  static std::string& createdRoot() {
    static std::string* const root = new std::string();  // never destroyed: used at exit
    return *root;
  }
  static void removeCreatedRoot() {
    const std::string& root = createdRoot();
    if (root.empty()) return;
    ::nftw(
        root.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }

  std::string findProgram() const {
    if (!mOptions.program.empty()) return mOptions.program;
    const char* named = std::getenv("KIVO_HAL_SIM");
    if (named != nullptr && named[0] != '\0') return named;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
      const std::size_t colon = dirs.find(':');
      const std::string dir(dirs.substr(0, colon));
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      std::string candidate = (dir.empty() ? "." : dir) + "/sysinfo-hal-sim";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::string();
  }

  // The simulator's standard input is a socket: a write after it has ended fails with EPIPE
  // instead of raising SIGPIPE in the test.
  static bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> list;
    list.reserve(strings.size() + 1);
    for (std::string& s : strings) list.push_back(&s[0]);
    list.push_back(nullptr);
    return list;
  }

  // Forks and executes the simulator with pipes on its standard streams; a failed exec is told
  // through a pipe closed on exec, so that a missing program fails at once with its reason.
  bool spawn(std::vector<std::string>& args, std::vector<std::string>& env) {
    int in[2];
    int out[2];
    int err[2];
    int exec[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return failed("socketpair");
    Fd inRead(in[0]), inWrite(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return failed("pipe");
    Fd outRead(out[0]), outWrite(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return failed("pipe");
    Fd errRead(err[0]), errWrite(err[1]);
    if (::pipe2(exec, O_CLOEXEC) != 0) return failed("pipe");
    Fd execRead(exec[0]), execWrite(exec[1]);
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    const pid_t pid = ::fork();
    if (pid < 0) return failed("fork");
    if (pid == 0) {
      // Only async-signal-safe calls until the exec.
      ::dup2(inRead.get(), 0);
      ::dup2(outWrite.get(), 1);
      ::dup2(errWrite.get(), 2);
      ::execve(argv[0], argv.data(), envp.data());
      const int error = errno;
      (void)!::write(execWrite.get(), &error, sizeof error);
      ::_exit(127);
    }
    mPid = pid;
    execWrite.reset();
    int execError = 0;
    ssize_t got;
    do {
      got = ::read(execRead.get(), &execError, sizeof execError);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof execError)) {
      mError = "cannot run the simulator " + args[0] + ": " + std::strerror(execError);
      return false;
    }
    mStdin = std::move(inWrite);
    outWrite.reset();
    errWrite.reset();
    mReader = std::thread([this, o = std::move(outRead), e = std::move(errRead)]() mutable {
      readOutput(std::move(o), std::move(e));
    });
    return true;
  }

  bool failed(const char* call) {
    mError =
        std::string("cannot start the simulator: ") + call + " failed: " + std::strerror(errno);
    return false;
  }

  // Reads the simulator's two streams until both end: every line into the recording, each "recv"
  // line of the standard output as a request.
  void readOutput(Fd out, Fd err) {
    std::string partial[2];
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          if (!partial[i].empty()) takeLine(i, partial[i]);
          fds[i].fd = -1;
          --open;
          continue;
        }
        partial[i].append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = partial[i].find('\n')) != std::string::npos) {
          takeLine(i, partial[i].substr(0, end));
          partial[i].erase(0, end + 1);
        }
      }
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mOutputEnded = true;
    mChanged.notify_all();
  }

  void takeLine(int stream, const std::string& line) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRecording += (stream == 1 ? "stderr: " : "") + line + "\n";
    // "@SECONDS recv TEXT" (or "@SECONDS recv" for an empty request).
    if (stream == 0 && line.size() > 1 && line[0] == '@') {
      const std::size_t space = line.find(' ');
      if (space != std::string::npos && line.compare(space + 1, 4, "recv") == 0 &&
          (line.size() == space + 5 || line[space + 5] == ' ')) {
        mRequests.push_back(unescape(line.size() > space + 6 ? line.substr(space + 6) : ""));
      }
    }
    mChanged.notify_all();
  }

  static std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\' || i + 1 >= text.size()) {
        out += text[i];
        continue;
      }
      const char code = text[++i];
      switch (code) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '0':
          out += '\0';
          break;
        case 'x':  // two hex digits follow
          if (i + 2 < text.size()) {
            out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
          }
          break;
        default:
          out += code;
          break;  // \\ and \"
      }
    }
    return out;
  }

  // The exit status within `timeout`, or -1.
  int waitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(mPid, &status, WNOHANG);
      if (done == mPid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (done < 0 && errno != EINTR) return 255;  // not a child any more
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void joinReader() {
    if (mReader.joinable()) mReader.join();
  }

  const Options mOptions;
  std::string mSocketRoot;
  std::string mError;
  pid_t mPid = -1;
  Fd mStdin;
  std::thread mReader;

  mutable std::mutex mMutex;  // guards what the reader thread fills, below
  std::condition_variable mChanged;
  std::string mRecording;
  std::vector<std::string> mRequests;
  std::size_t mTaken = 0;
  bool mOutputEnded = false;
};

}  // namespace testing
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTING_HAL_SIMULATOR_H_
