// sysinfo-hal-sim: the HAL side of kivo_sysinfocache's channel, for a desktop without a modem.
//
// It receives on the HAL endpoint through the host platform's local IPC, answers every status
// request with a complete status response built from its state, and plays scenario steps from a
// file and from standard input (the format is described in scenario.h). Everything it sends and
// receives is printed on standard output as scenario lines; problems go to standard error.
//
// One thread does all the work: the receiver's delivering thread only queues the requests and
// wakes the main thread through a pipe.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cli_support.h"
#include "common/endpoint_check.h"
#include "common/text_escape.h"
#include "hal_sim/scenario.h"
#include "kivo_host/host_platform.h"
#include "platform/loc_ipc.h"

namespace {

using kivo_tools::ParsedLine;
using kivo_tools::ScenarioStep;
using kivo_tools::Step;
using kivo_tools::When;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "sysinfo-hal-sim";
constexpr const char kHalSocketName[] = "/dev/socket/location/socket_hal";
// Requests kept for wait and recv steps that come later; the oldest go first.
constexpr std::size_t kMaxPendingRequests = 1000;
// Steps read ahead of the one being played, per source: a scenario is read as it is played, so
// that one of any length (or one that never ends) costs at most this much memory.
constexpr std::size_t kMaxQueuedSteps = 1000;
// Senders kept for the clients sent to; the one unused the longest goes first.
constexpr std::size_t kMaxSenders = 16;

enum ExitStatus : int {
  kExitOk = 0,
  kExitStrictFailure = 1,
  kExitUsage = 2,
  kExitCannotListen = 3,
  kExitSystem = 5,
};

Clock::duration toDuration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The listener of the HAL endpoint. Runs on the receiver's delivering thread: it queues each
// request and wakes the main thread, nothing more.
class RequestInbox final : public loc_util::ILocIpcListener {
 public:
  explicit RequestInbox(int wakeFd) : mWakeFd(wakeFd) {}

  void onListenerReady() override {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mReady = true;
    }
    mReadyChanged.notify_all();
  }

  void onReceive(const char* data, unsigned int length, const loc_util::LocIpcRecver*) override {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mRequests.emplace_back(data != nullptr ? data : "", data != nullptr ? length : 0);
    }
    const char byte = 1;
    // A full pipe already holds a wake-up: nothing is lost when this write fails.
    (void)!::write(mWakeFd, &byte, 1);
  }

  bool waitReady(Clock::duration timeout) {
    std::unique_lock<std::mutex> lock(mMutex);
    return mReadyChanged.wait_for(lock, timeout, [this] { return mReady; });
  }

  std::deque<std::string> take() {
    std::lock_guard<std::mutex> lock(mMutex);
    return std::exchange(mRequests, std::deque<std::string>());
  }

 private:
  const int mWakeFd;
  std::mutex mMutex;
  std::condition_variable mReadyChanged;
  bool mReady = false;
  std::deque<std::string> mRequests;
};

// Splits a byte stream into numbered lines. A line longer than kMaxScenarioLine is not kept: it
// is handed on as too long, so that a line of any length costs at most that much memory.
class LineSplitter {
 public:
  using Sink = std::function<void(int number, std::string_view line, bool tooLong)>;

  void feed(std::string_view data, const Sink& sink) {
    while (!data.empty()) {
      const std::string_view::size_type feed = data.find('\n');
      const std::string_view piece = data.substr(0, feed);
      if (!mTooLong) {
        mPartial.append(piece.data(), piece.size());
        if (mPartial.size() > kivo_tools::kMaxScenarioLine + 1) {  // + 1: a final '\r'
          mTooLong = true;
          mPartial.clear();
        }
      }
      if (feed == std::string_view::npos) return;
      emit(sink);
      data.remove_prefix(feed + 1);
    }
  }
  // The end of the stream: a last line without a line feed still counts.
  void finish(const Sink& sink) {
    if (!mPartial.empty() || mTooLong) emit(sink);
  }

 private:
  void emit(const Sink& sink) {
    sink(++mNumber, mPartial, mTooLong);
    mPartial.clear();
    mTooLong = false;
  }

  std::string mPartial;
  bool mTooLong = false;
  int mNumber = 0;
};

struct Options {
  std::string scenarioPath;
  std::string client;
  bool announce = false;
  bool respond = true;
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
  Clock::time_point previous;  // when the previous step was due, or ended for a wait
  bool waiting = false;
  Clock::time_point waitDeadline;
  bool doneReported = false;
  bool isFile = false;
};

class Simulator {
 public:
  Simulator(Options options, std::shared_ptr<RequestInbox> inbox, int wakeFd)
      : mOptions(std::move(options)), mInbox(std::move(inbox)), mWakeFd(wakeFd) {}

  // Opens the scenario file, which is read as it is played. Returns -1 to go on, else the status
  // to exit with: the file cannot be opened.
  int load();
  // Sends the scenario messages to `client` from the start.
  void setTarget(const std::string& client) { mTarget = client; }
  // Plays the steps and answers the requests until an end step, --timeout or a stop signal.
  // Returns the exit status.
  int run(int signalFd, bool stdinSteps);

 private:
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
  std::shared_ptr<loc_util::LocIpcSender> senderFor(const std::string& client);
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

  const Options mOptions;
  const std::shared_ptr<RequestInbox> mInbox;
  const int mWakeFd;
  int mSignalFd = -1;  // set by run()
  Clock::time_point mStart = Clock::now();
  kivo_tools::HalState mState;
  std::optional<std::string> mTarget;  // --client or a target step
  std::optional<std::string> mLastStatusClient;
  // The senders kept, the most recently used last.
  std::vector<std::pair<std::string, std::shared_ptr<loc_util::LocIpcSender>>> mSenders;
  std::deque<std::string> mPending;  // requests no wait or recv step has taken yet
  Track mFile;
  Track mStdin;
  LineSplitter mStdinLines;
  bool mStdinOpen = false;
  int mFileFd = -1;  // the scenario file while it has lines to read
  LineSplitter mFileLines;
  bool mOutputFailed = false;
  bool mStop = false;
  int mExit = kExitOk;
};

void Simulator::print(const std::string& line) {
  if (mOutputFailed) return;
  if (!kivo_tools::writeAll(STDOUT_FILENO, kivo_tools::formatTime(elapsed()) + " " + line + "\n")) {
    // The recording is incomplete from here on: that is the end of the run.
    std::fprintf(stderr, "%s: cannot write the recording to standard output: %s\n", kProgram,
                 std::strerror(errno != 0 ? errno : EIO));
    mOutputFailed = true;
    mStop = true;
    mExit = kExitSystem;
  }
}

void Simulator::report(const std::string& where, const std::string& problem, const char* goingOn) {
  if (!mOptions.strict) {
    std::fprintf(stderr, "%s: %s: %s (%s)\n", kProgram, where.c_str(), problem.c_str(), goingOn);
    return;
  }
  std::fprintf(stderr, "%s: %s: %s (stopping: --strict)\n", kProgram, where.c_str(),
               problem.c_str());
  if (mExit == kExitOk) mExit = kExitStrictFailure;
  mStop = true;
}

std::shared_ptr<loc_util::LocIpcSender> Simulator::senderFor(const std::string& client) {
  for (auto it = mSenders.begin(); it != mSenders.end(); ++it) {
    if (it->first != client) continue;
    std::rotate(it, it + 1, mSenders.end());  // now the most recently used
    return mSenders.back().second;
  }
  if (mSenders.size() >= kMaxSenders) mSenders.erase(mSenders.begin());
  mSenders.emplace_back(client, loc_util::LocIpc::getLocIpcLocalSender(client.c_str()));
  return mSenders.back().second;
}

bool Simulator::send(const std::string& client, const std::string& bytes,
                     const std::string& where) {
  if (!kivo_host::endpointNameStaysInRoot(client)) {
    print("# not sent: " + kivo_tools::formatSendTo(client, bytes.substr(0, 200)));
    report(where,
           "the client name \"" + kivo_tools::escapeText(client) +
               "\" leaves the socket root: nothing is sent there",
           "going on");
    return false;
  }
  const std::shared_ptr<loc_util::LocIpcSender> sender = senderFor(client);
  const bool sent =
      loc_util::LocIpc::send(*sender, reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<unsigned int>(bytes.size()), -1);
  if (sent) {
    print(kivo_tools::formatSendTo(client, bytes));
  } else {
    print("# not sent: " + kivo_tools::formatSendTo(client, bytes.substr(0, 200)));
    report(where,
           "could not send " + std::to_string(bytes.size()) + " bytes to \"" +
               kivo_tools::escapeText(client) + "\" (socket " +
               kivo_host::socketPathForName(client) + ")",
           "going on");
  }
  return sent;
}

std::optional<std::string> Simulator::target() const {
  return mTarget ? mTarget : mLastStatusClient;
}

void Simulator::onRequest(std::string request) {
  print(kivo_tools::formatRecv(request));
  constexpr std::string_view kStatus = "requestStatus";
  if (std::string_view(request).substr(0, kStatus.size()) == kStatus) {
    // "requestStatus <0|1> <client name>"; the name is everything after the second space.
    const bool wellFormed =
        request.size() >= kStatus.size() + 3 && request[kStatus.size()] == ' ' &&
        (request[kStatus.size() + 1] == '0' || request[kStatus.size() + 1] == '1') &&
        request[kStatus.size() + 2] == ' ';
    const std::string client = wellFormed ? request.substr(kStatus.size() + 3) : std::string();
    if (wellFormed && !client.empty() && !kivo_host::endpointNameStaysInRoot(client)) {
      std::fprintf(stderr,
                   "%s: request not answered: the client name \"%s\" leaves the socket root\n",
                   kProgram, kivo_tools::escapeText(client).c_str());
    } else if (!wellFormed || client.empty()) {
      // The client's fault, not the scenario's: reported, also in a strict run, and not fatal.
      std::fprintf(stderr,
                   "%s: request not answered: a status request has the form \"requestStatus "
                   "<0|1> <client name>\", this one is \"%s\"\n",
                   kProgram, kivo_tools::escapeText(request).c_str());
    } else {
      mLastStatusClient = client;
      if (mOptions.respond) send(client, mState.statusMessage(), "status response");
    }
  }
  mPending.push_back(std::move(request));
  if (mPending.size() > kMaxPendingRequests) mPending.pop_front();
}

void Simulator::addLine(Track* track, int number, std::string_view line) {
  const ParsedLine parsed = kivo_tools::parseScenarioLine(line);
  const std::string where = track->source + ":" + std::to_string(number);
  if (parsed.kind == ParsedLine::kError) {
    report(where, parsed.error, "line skipped");
    return;
  }
  if (parsed.kind != ParsedLine::kStep) return;
  if (track->steps.empty() && !track->waiting) track->previous = Clock::now();
  track->steps.emplace_back(number, parsed.step);
}

void Simulator::takeLine(Track* track, int number, std::string_view line, bool tooLong) {
  if (mStop) return;  // a strict run that has failed takes nothing more
  if (tooLong) {
    report(track->source + ":" + std::to_string(number),
           "line longer than " + std::to_string(kivo_tools::kMaxScenarioLine) + " bytes",
           "line skipped");
    return;
  }
  addLine(track, number, line);
}

int Simulator::load() {
  mFile.source = mOptions.scenarioPath;
  mFile.isFile = !mOptions.scenarioPath.empty();
  mFile.ended = mOptions.scenarioPath.empty();
  mStdin.source = "stdin";
  if (mOptions.scenarioPath.empty()) return -1;
  // Not blocking: a FIFO without a writer yet must not hold up the start, and a read never waits
  // past a stop signal or --timeout.
  mFileFd = ::open(mOptions.scenarioPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (mFileFd < 0) {
    std::fprintf(stderr, "%s: cannot read the scenario %s: %s\n", kProgram,
                 mOptions.scenarioPath.c_str(), std::strerror(errno));
    return kExitUsage;
  }
  return -1;
}

void Simulator::readFile() {
  char buffer[65536];
  const ssize_t n = ::read(mFileFd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  const LineSplitter::Sink sink = [this](int number, std::string_view line, bool tooLong) {
    takeLine(&mFile, number, line, tooLong);
  };
  if (n <= 0) {  // the end of the scenario, or an error: no more steps from there
    if (n < 0) {
      std::fprintf(stderr, "%s: error reading the scenario %s: %s\n", kProgram,
                   mOptions.scenarioPath.c_str(), std::strerror(errno));
    }
    mFileLines.finish(sink);
    ::close(mFileFd);
    mFileFd = -1;
    mFile.ended = true;
    return;
  }
  mFileLines.feed({buffer, static_cast<std::size_t>(n)}, sink);
}

void Simulator::readStdin() {
  char buffer[65536];
  const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n < 0 && errno == EIO) {
    // A terminal read from the background (SIGTTIN is ignored, so it fails instead of stopping
    // the simulator): the terminal belongs to another job now.
    std::fprintf(stderr,
                 "%s: standard input is no longer read: the simulator runs in the background "
                 "of its terminal\n",
                 kProgram);
  }
  const LineSplitter::Sink sink = [this](int number, std::string_view line, bool tooLong) {
    takeLine(&mStdin, number, line, tooLong);
  };
  if (n <= 0) {  // the end of standard input, or an error: no more steps from there
    mStdinLines.finish(sink);
    mStdinOpen = false;
    mStdin.ended = true;
    return;
  }
  mStdinLines.feed({buffer, static_cast<std::size_t>(n)}, sink);
}

Clock::time_point Simulator::dueTime(const Track& track, const ScenarioStep& step) const {
  const Clock::duration offset = toDuration(step.seconds / mOptions.speed);
  switch (step.when) {
    case When::kAfter:
      return track.previous + offset;
    case When::kAt:
      return mStart + offset;
    case When::kNext:
      break;
  }
  return track.previous;
}

bool Simulator::takePending(const ScenarioStep& step) {
  for (auto it = mPending.begin(); it != mPending.end(); ++it) {
    const bool matches = step.step == Step::kRecv
                             ? *it == step.text
                             : std::string_view(*it).substr(0, step.text.size()) == step.text;
    if (matches) {
      mPending.erase(it);
      return true;
    }
  }
  return false;
}

bool Simulator::runStep(Track* track, const ScenarioStep& step, const std::string& where) {
  switch (step.step) {
    case Step::kSend:
    case Step::kSendTo:
    case Step::kStatus:
    case Step::kConnection: {
      std::optional<std::string> client = step.client.empty() ? target() : step.client;
      if (!client) {
        report(where,
               "no client to send to yet: no status request has come, and neither "
               "--client nor a target step named one",
               "step skipped");
        break;
      }
      const std::string bytes = step.step == Step::kStatus       ? mState.statusMessage()
                                : step.step == Step::kConnection ? mState.connectionMessage()
                                                                 : step.text;
      send(*client, bytes, where);
      break;
    }
    case Step::kSet:
      mState.set(step.key, step.entryIndex, step.text);
      print(kivo_tools::formatSet(step.key, step.entryIndex, step.text));
      break;
    case Step::kTarget:
      mTarget = step.client;
      print(kivo_tools::formatTarget(step.client));
      break;
    case Step::kWait:
    case Step::kRecv: {
      const Clock::time_point now = Clock::now();
      if (takePending(step)) {
        track->waiting = false;
        track->previous = now;
        return true;
      }
      if (!track->waiting) {
        track->waiting = true;
        track->waitDeadline = now + toDuration(mOptions.waitTimeoutSeconds);
        return false;
      }
      if (now < track->waitDeadline) return false;
      track->waiting = false;
      track->previous = now;
      report(where,
             std::string("no request ") + (step.step == Step::kRecv ? "\"" : "starting with \"") +
                 kivo_tools::escapeText(step.text) + "\" came within " +
                 std::to_string(mOptions.waitTimeoutSeconds) + " s",
             "going on");
      return true;
    }
    case Step::kEnd:
      print("end");
      mStop = true;
      break;
  }
  return true;
}

void Simulator::runTrack(Track* track) {
  while (!mStop && !track->steps.empty() && !signalPending()) {
    const auto& [number, step] = track->steps.front();
    const Clock::time_point due = dueTime(*track, step);
    if (!track->waiting && due > Clock::now()) break;
    const std::string where = track->source + ":" + std::to_string(number);
    const bool isWait = step.step == Step::kWait || step.step == Step::kRecv;
    if (!runStep(track, step, where)) break;
    if (!isWait) track->previous = std::max(track->previous, due);
    track->steps.pop_front();
  }
  if (track->isFile && !track->doneReported && track->ended && track->steps.empty() && !mStop) {
    track->doneReported = true;
    print("# scenario " + kivo_tools::escapeText(track->source) + " done");
  }
}

void Simulator::runTracks() {
  // A step of one track (a send, say) never makes a step of the other due, so one pass each is
  // enough; a wait that a request satisfies is seen in the next pass after that request.
  runTrack(&mFile);
  runTrack(&mStdin);
}

std::optional<Clock::time_point> Simulator::nextWakeup() const {
  std::optional<Clock::time_point> wakeup;
  for (const Track* track : {&mFile, &mStdin}) {
    if (track->steps.empty()) continue;
    const Clock::time_point at =
        track->waiting ? track->waitDeadline : dueTime(*track, track->steps.front().second);
    if (!wakeup || at < *wakeup) wakeup = at;
  }
  return wakeup;
}

int Simulator::run(int signalFd, bool stdinSteps) {
  mStdinOpen = stdinSteps;
  mSignalFd = signalFd;
  mStart = Clock::now();
  mFile.previous = mStart;
  mStdin.previous = mStart;
  const std::optional<Clock::time_point> deadline =
      mOptions.timeoutSeconds >= 0
          ? std::optional<Clock::time_point>(mStart + toDuration(mOptions.timeoutSeconds))
          : std::nullopt;

  print("# " + std::string(kProgram) + " listening at " +
        kivo_tools::escapeText(kivo_host::socketPathForName(kHalSocketName)));
  if (mOptions.announce) send(mOptions.client, "halinit", "--announce");

  for (;;) {
    runTracks();
    if (mStop) return mExit;
    const Clock::time_point now = Clock::now();
    if (deadline && now >= *deadline) {
      print("# stopped: --timeout passed");
      return mExit;
    }
    std::optional<Clock::time_point> wakeup = nextWakeup();
    if (deadline && (!wakeup || *deadline < *wakeup)) wakeup = deadline;
    int waitMs = -1;
    if (wakeup) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeup - now).count();
      waitMs = left <= 0 ? 0 : (left > 60000 ? 60000 : static_cast<int>(left));
    }
    // A source is read only while its track has room for more steps, and never with a blocking
    // read: the loop sees a stop signal and --timeout whatever the scenario is (a FIFO nobody
    // writes to, /dev/zero, millions of lines).
    const bool stdinLines = mStdinOpen && wantsLines(mStdin);
    const bool fileLines = mFileFd >= 0 && wantsLines(mFile);
    pollfd fds[4] = {{signalFd, POLLIN, 0},
                     {mWakeFd, POLLIN, 0},
                     {stdinLines ? STDIN_FILENO : -1, POLLIN, 0},
                     {fileLines ? mFileFd : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 4, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "%s: poll failed: %s\n", kProgram, std::strerror(errno));
      return kExitSystem;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      (void)!::read(signalFd, &info, sizeof info);
      print("# stopped by signal " + std::to_string(info.ssi_signo));
      return mExit;
    }
    if (fds[1].revents != 0) {
      char drain[256];
      while (::read(mWakeFd, drain, sizeof drain) > 0) {
      }
    }
    // Steps come before requests: the steps read now that are due (the leading set steps of a
    // scenario, say) are played before a request that arrived meanwhile is answered, so that the
    // first status response reports the scenario's state, not the empty one.
    if (stdinLines && fds[2].revents != 0) readStdin();
    if (fileLines && fds[3].revents != 0) readFile();
    runTracks();
    if (mStop) return mExit;
    // Requests are taken at every turn: the wake-up byte may have been drained at an earlier one.
    for (std::string& request : mInbox->take()) {
      onRequest(std::move(request));
      if (mStop) return mExit;
    }
  }
}

void printUsage(FILE* out) {
  std::fprintf(
      out,
      "Usage: %s [OPTION]... [SCENARIO] [-]\n"
      "Plays the HAL side of kivo_sysinfocache. Receives on the endpoint\n"
      "%s (under the socket root), answers every status request with a\n"
      "complete status response built from its state, and plays the steps of SCENARIO and of\n"
      "standard input (read when it is a terminal and the simulator its foreground job, or when\n"
      "\"-\" is given). Prints what it sends and receives as scenario lines, so that a recorded\n"
      "session can be played again (with --no-respond).\n"
      "\n"
      "  -c, --client NAME       send scenario messages to NAME (default: the client of the\n"
      "                          last status request)\n"
      "  -a, --announce          send \"halinit\" to the --client at start\n"
      "      --no-respond        do not answer status requests\n"
      "      --no-stdin          do not read steps from standard input\n"
      "  -s, --strict            stop with status 1 at the first malformed line, failed send or\n"
      "                          wait that times out (otherwise they are reported and skipped)\n"
      "  -x, --speed FACTOR      play the scenario's times FACTOR times faster (default 1)\n"
      "  -W, --wait-timeout SECS how long a wait or recv step waits (default 30)\n"
      "  -t, --timeout SECS      stop after SECS seconds\n"
      "  -h, --help              show this help\n"
      "      --version           show the version\n"
      "\n"
      "Scenario lines ([WHEN] STEP; WHEN is @SECONDS from the start or +SECONDS after the\n"
      "previous step; TEXT uses the escapes \\n \\t \\r \\\\ \\\" \\0 \\xHH):\n"
      "  send TEXT | sendto NAME TEXT | status [NAME] | connection [NAME]\n"
      "  set gpslock|connections|tac|mccmnc|known VALUE | set entry 0-9 [HANDLE:TYPE]\n"
      "  target NAME | wait [PREFIX] | recv TEXT | end | # comment\n"
      "\n"
      "Environment: KIVO_HOST_SOCKET_ROOT (socket root; default a private folder of the user,\n"
      "$XDG_RUNTIME_DIR/kivo_sysinfocache), KIVO_HOST_LOG_LEVEL.\n"
      "\n"
      "Exit status:\n"
      "  0  stopped by an end step, --timeout, SIGINT, SIGTERM or SIGHUP\n"
      "  1  --strict and a malformed line, a failed send or a wait that timed out\n"
      "  2  usage error, or the scenario cannot be read\n"
      "  3  the HAL endpoint cannot be created (or the socket root is unusable)\n"
      "  5  a system call that the simulator needs failed (signals, pipe, poll), or\n"
      "     standard output (the recording) cannot be written\n",
      kProgram, kHalSocketName);
}

bool parseFactor(const char* text, double* value) {
  double parsed = 0;
  if (!kivo_tools::parseSeconds(text, &parsed) || parsed < 0.001) return false;
  *value = parsed;
  return true;
}

// Parses the command line; returns -1 to go on, else the status to exit with.
int parseOptions(int argc, char** argv, Options* options) {
  enum { kNoRespond = 256, kNoStdin, kVersion };
  static const option kLongOptions[] = {
      {"client", required_argument, nullptr, 'c'},
      {"announce", no_argument, nullptr, 'a'},
      {"no-respond", no_argument, nullptr, kNoRespond},
      {"no-stdin", no_argument, nullptr, kNoStdin},
      {"strict", no_argument, nullptr, 's'},
      {"speed", required_argument, nullptr, 'x'},
      {"wait-timeout", required_argument, nullptr, 'W'},
      {"timeout", required_argument, nullptr, 't'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  for (;;) {
    const int opt = getopt_long(argc, argv, ":c:asx:W:t:h", kLongOptions, nullptr);
    if (opt == -1) break;
    switch (opt) {
      case 'c':
        options->client = optarg;
        break;
      case 'a':
        options->announce = true;
        break;
      case kNoRespond:
        options->respond = false;
        break;
      case kNoStdin:
        options->stdinMode = Options::Stdin::kNever;
        break;
      case 's':
        options->strict = true;
        break;
      case 'x':
        if (!parseFactor(optarg, &options->speed)) {
          std::fprintf(stderr, "%s: --speed needs a factor from 0.001 on, not \"%s\"\n", kProgram,
                       optarg);
          return kExitUsage;
        }
        break;
      case 'W':
      case 't': {
        double* target = opt == 'W' ? &options->waitTimeoutSeconds : &options->timeoutSeconds;
        if (!kivo_tools::parseSeconds(optarg, target)) {
          std::fprintf(stderr, "%s: %s needs seconds (0 to 86400), not \"%s\"\n", kProgram,
                       opt == 'W' ? "--wait-timeout" : "--timeout", optarg);
          return kExitUsage;
        }
        break;
      }
      case 'h':
        printUsage(stdout);
        return kivo_tools::finishOutput(kProgram) ? kExitOk : kExitSystem;
      case kVersion:
        kivo_tools::printVersion(kProgram);
        return kivo_tools::finishOutput(kProgram) ? kExitOk : kExitSystem;
      default:  // '?' or ':' (the leading ':' of the option string keeps getopt quiet)
        kivo_tools::reportBadOption(kProgram, opt, argv);
        return kExitUsage;
    }
  }
  for (int i = optind; i < argc; ++i) {
    if (std::strcmp(argv[i], "-") == 0) {
      if (options->stdinMode == Options::Stdin::kNever) {
        std::fprintf(stderr,
                     "%s: \"-\" reads steps from standard input, --no-stdin reads none: "
                     "give one of them\n",
                     kProgram);
        return kExitUsage;
      }
      options->stdinMode = Options::Stdin::kAlways;
    } else if (options->scenarioPath.empty()) {
      options->scenarioPath = argv[i];
    } else {
      std::fprintf(stderr,
                   "%s: one scenario file at most (and \"-\" for standard input); try "
                   "'%s --help'.\n",
                   kProgram, kProgram);
      return kExitUsage;
    }
  }
  if (options->announce && options->client.empty()) {
    std::fprintf(stderr, "%s: --announce needs --client NAME to send to\n", kProgram);
    return kExitUsage;
  }
  return -1;
}

// Whether the steps of standard input are read.
bool readsStdin(Options::Stdin mode, bool stdinOpen) {
  switch (mode) {
    case Options::Stdin::kAlways:
      return stdinOpen;
    case Options::Stdin::kNever:
      return false;
    case Options::Stdin::kAuto:
      break;
  }
  // Only a terminal, and only while the simulator is its foreground job: a simulator started with
  // "&" leaves the terminal to the shell (and to the monitor started next).
  return stdinOpen && ::isatty(STDIN_FILENO) == 1 && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

}  // namespace

int main(int argc, char** argv) {
  const bool stdinOpen = kivo_tools::ensureStandardFds();
  // A read of the terminal from the background fails (EIO) instead of stopping the process, which
  // would then stay stopped, SIGTERM and all, until continued; a write goes out whatever the
  // terminal's tostop setting.
  ::signal(SIGTTIN, SIG_IGN);
  ::signal(SIGTTOU, SIG_IGN);
  // Before the receiver starts its thread: the stop signals then reach only the signalfd.
  const int signalFd = kivo_tools::blockStopSignalsToFd();
  if (signalFd < 0) {
    std::fprintf(stderr, "%s: cannot set up signal handling: %s\n", kProgram, std::strerror(errno));
    return kExitSystem;
  }

  Options options;
  const int parsed = parseOptions(argc, argv, &options);
  if (parsed >= 0) return parsed;

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::fprintf(stderr, "%s: cannot make a pipe: %s\n", kProgram, std::strerror(errno));
    return kExitSystem;
  }
  auto inbox = std::make_shared<RequestInbox>(wake[1]);
  Simulator simulator(options, inbox, wake[0]);
  const int loaded = simulator.load();
  if (loaded >= 0) return loaded;
  if (!options.client.empty()) {
    // A --client is the target from the start.
    simulator.setTarget(options.client);
  }

  const std::string rootProblem = kivo_host::socketRootProblem();
  if (!rootProblem.empty()) {
    std::fprintf(stderr,
                 "%s: cannot listen: %s; set KIVO_HOST_SOCKET_ROOT to a folder of your own\n",
                 kProgram, rootProblem.c_str());
    return kExitCannotListen;
  }
  const std::string path = kivo_host::socketPathForName(kHalSocketName);
  const kivo_tools::EndpointCheck check = kivo_tools::checkEndpointPath(path);
  if (!check.usable) {
    std::fprintf(stderr, "%s: cannot listen: %s (socket root %s, KIVO_HOST_SOCKET_ROOT)\n",
                 kProgram, check.problem.c_str(), kivo_host::socketRoot().c_str());
    return kExitCannotListen;
  }
  std::unique_ptr<loc_util::LocIpcRecver> recver =
      loc_util::LocIpc::getLocIpcLocalRecver(inbox, kHalSocketName);
  // The receiver logs why it cannot bind and never becomes ready.
  if (!inbox->waitReady(std::chrono::seconds(5))) {
    std::fprintf(stderr, "%s: cannot listen at %s (see the log above)\n", kProgram, path.c_str());
    return kExitCannotListen;
  }
  const int status = simulator.run(signalFd, readsStdin(options.stdinMode, stdinOpen));
  // Destroying the receiver ends its thread and removes its socket file.
  recver.reset();
  return status;
}
