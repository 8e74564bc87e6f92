// The simulator's logic apart from its program's options and set-up: the request inbox that the
// receiver's delivering thread fills, the splitting of a byte stream into scenario lines, the
// bounded set of senders, and the Simulator that plays the tracks of the scenario file and of
// standard input and answers the status requests.
//
// One thread does all the work: the receiver's delivering thread only queues the requests in the
// RequestInbox and wakes the main thread through a pipe.
#ifndef KIVO_TOOLS_HAL_SIM_SIMULATOR_H_
#define KIVO_TOOLS_HAL_SIM_SIMULATOR_H_

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hal_sim/hal_state.h"
#include "hal_sim/scenario.h"
#include "kivo_fd/unique_fd.h"
#include "kivo_hal/hal_endpoint.h"
#include "kivo_sync/mutex.h"
#include "platform/loc_ipc.h"

namespace kivo_tools {

using SimClock = std::chrono::steady_clock;

constexpr const char kHalSimProgram[] = "sysinfo-hal-sim";
using kivo_hal::kHalSocketName;
// Requests kept for wait and recv steps that come later; the oldest go first.
constexpr std::size_t kMaxPendingRequests = 1000;
// Steps read ahead of the one being played, per source: a scenario is read as it is played, so
// that one of any length (or one that never ends) costs at most this much memory.
constexpr std::size_t kMaxQueuedSteps = 1000;
// Senders kept for the clients sent to; the one unused the longest goes first.
constexpr std::size_t kMaxSenders = 16;

enum HalSimExit : int {
  kHalSimOk = 0,
  kHalSimStrictFailure = 1,
  kHalSimUsage = 2,
  kHalSimCannotListen = 3,
  kHalSimSystem = 5,
};

// The listener of the HAL endpoint. Runs on the receiver's delivering thread: it queues each
// request and wakes the main thread, nothing more.
class RequestInbox final : public loc_util::ILocIpcListener {
 public:
  explicit RequestInbox(int wakeFd) : mWakeFd(wakeFd) {}

  void onListenerReady() override KIVO_EXCLUDES(mMutex);
  void onReceive(const char* data, unsigned int length, const loc_util::LocIpcRecver*) override
      KIVO_EXCLUDES(mMutex);

  // Whether the receiver became ready within `timeout`.
  bool waitReady(SimClock::duration timeout) KIVO_EXCLUDES(mMutex);
  // The requests received since the last call, the oldest first.
  std::deque<std::string> take() KIVO_EXCLUDES(mMutex);

 private:
  const int mWakeFd;
  kivo_sync::Mutex mMutex;
  kivo_sync::CondVar mReadyChanged;
  bool mReady KIVO_GUARDED_BY(mMutex) = false;
  std::deque<std::string> mRequests KIVO_GUARDED_BY(mMutex);
};

// Splits a byte stream into numbered lines. A line longer than kMaxScenarioLine is not kept: it
// is handed on as too long, so that a line of any length costs at most that much memory.
class LineSplitter {
 public:
  using Sink = std::function<void(int number, std::string_view line, bool tooLong)>;

  void feed(std::string_view data, const Sink& sink);
  // The end of the stream: a last line without a line feed still counts.
  void finish(const Sink& sink);

 private:
  void emit(const Sink& sink);

  std::string mPartial;
  bool mTooLong = false;
  int mNumber = 0;
};

// The senders to the clients sent to, at most kMaxSenders of them: the one unused the longest
// goes first, so that a scenario naming many clients holds a bounded number of senders.
class SenderCache {
 public:
  // The sender to `client`, made on first use.
  std::shared_ptr<loc_util::LocIpcSender> senderFor(const std::string& client);

 private:
  // The senders kept, the most recently used last.
  std::vector<std::pair<std::string, std::shared_ptr<loc_util::LocIpcSender>>> mSenders;
};

struct SimulatorOptions {
  std::string scenarioPath;
  std::string client;
  bool announce = false;
  bool respond = true;
  bool quiet = false;  // --quiet: the log levels lowered to errors
  // Steps from standard input: read when it is a terminal of which the simulator is in the
  // foreground (kAuto), always ("-" on the command line), or never (--no-stdin).
  enum class Stdin { kAuto, kAlways, kNever } stdinMode = Stdin::kAuto;
  bool strict = false;
  double speed = 1.0;
  double waitTimeoutSeconds = 30.0;
  double timeoutSeconds = -1;  // negative: none
};

// The steps of one source, played in order: the scenario file, or standard input.
struct Track {
  std::string source;
  std::deque<std::pair<int, ScenarioStep>> steps;  // read, not played yet; with line numbers
  bool ended = false;                              // the source has no more lines
  SimClock::time_point previous;  // when the previous step was due, or ended for a wait
  bool waiting = false;
  SimClock::time_point waitDeadline;
  bool doneReported = false;
  bool isFile = false;
};

class Simulator {
 public:
  // `wakeFd` is the read end of the pipe that `inbox` writes to; the recording goes to `outFd`.
  Simulator(SimulatorOptions options, std::shared_ptr<RequestInbox> inbox, int wakeFd,
            int outFd = STDOUT_FILENO)
      : mOptions(std::move(options)), mInbox(std::move(inbox)), mWakeFd(wakeFd), mOutFd(outFd) {}
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the scenario file, which is read as it is played. Returns -1 to go on, else the status
  // to exit with: the file cannot be opened.
  int load();
  // Sends the scenario messages to `client` from the start.
  void setTarget(const std::string& client) { mTarget = client; }
  // Plays the steps and answers the requests until an end step, --timeout or a stop signal
  // (`signalFd`, -1 for none). Returns the exit status.
  int run(int signalFd, bool stdinSteps);

 private:
  using Clock = SimClock;

  double elapsed() const { return std::chrono::duration<double>(Clock::now() - mStart).count(); }
  void print(const std::string& line);
  // A problem of a step or a request: on standard error with what happens next (`goingOn`, such
  // as "line skipped", or in strict mode the end of the run).
  void report(const std::string& where, const std::string& problem, const char* goingOn);
  bool send(const std::string& client, const std::string& bytes, const std::string& where);
  std::optional<std::string> target() const;
  void onRequest(std::string request);
  void addLine(Track* track, int number, std::string_view line);
  void takeLine(Track* track, int number, std::string_view line, bool tooLong);
  void readStdin();
  void readFile();
  // Whether `track` has room for more steps of its source.
  static bool wantsLines(const Track& track) { return track.steps.size() < kMaxQueuedSteps; }
  // Whether a stop signal waits: many due steps (each send may wait for a full peer queue) are
  // played one turn of the main loop, which checks for signals only between turns.
  bool signalPending() const {
    pollfd entry{mSignalFd, POLLIN, 0};
    return mSignalFd >= 0 && ::poll(&entry, 1, 0) > 0;
  }
  void runTracks();
  void runTrack(Track* track);
  // Runs one due step. False while a wait or recv step is still waiting.
  bool runStep(Track* track, const ScenarioStep& step, const std::string& where);
  bool takePending(const ScenarioStep& step);
  Clock::time_point dueTime(const Track& track, const ScenarioStep& step) const;
  std::optional<Clock::time_point> nextWakeup() const;

  const SimulatorOptions mOptions;
  const std::shared_ptr<RequestInbox> mInbox;
  const int mWakeFd;
  const int mOutFd;
  int mSignalFd = -1;  // set by run()
  Clock::time_point mStart = Clock::now();
  HalState mState;
  std::optional<std::string> mTarget;  // --client or a target step
  std::optional<std::string> mLastStatusClient;
  SenderCache mSenders;
  std::deque<std::string> mPending;  // requests no wait or recv step has taken yet
  Track mFile;
  Track mStdin;
  LineSplitter mStdinLines;
  bool mStdinOpen = false;
  kivo_fd::UniqueFd mFileFd;  // the scenario file while it has lines to read
  LineSplitter mFileLines;
  bool mOutputFailed = false;
  bool mStop = false;
  int mExit = kHalSimOk;
};

}  // namespace kivo_tools

#endif  // KIVO_TOOLS_HAL_SIM_SIMULATOR_H_
