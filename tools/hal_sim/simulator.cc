// The simulator's logic: see simulator.h.
#include "hal_sim/simulator.h"

#include <fcntl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/cli_support.h"
#include "common/main_loop.h"
#include "common/text_escape.h"
#include "kivo_host/host_platform.h"

namespace kivo_tools {
namespace {

using Clock = SimClock;

// Seconds as a user writes them: "1", "0.2", "2.5".
std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

// Sets the flag under the mutex that waitReady holds while testing it, so the notification cannot
// fall unnoticed between its test and its wait. The lock is released first, so that the woken
// thread need not wait for it.
void RequestInbox::onListenerReady() {
  {
    kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
    mReady = true;
  }
  mReadyChanged.notifyAll();
}

// Copies the message into the queue, then wakes the main loop. The request must be queued before
// the wake-up: the other way round, the loop could wake, find nothing and go back to sleep. Null
// data is stored as an empty request.
void RequestInbox::onReceive(const char* data, unsigned int length, const loc_util::LocIpcRecver*) {
  {
    kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
    mRequests.emplace_back(data != nullptr ? data : "", data != nullptr ? length : 0);
  }
  wakeMainThread(mWakeFd);
}

// Waits against one fixed deadline, so wake-ups that come before the flag is set do not lengthen
// the total wait. After a timed-out wait the flag itself is returned, which still gives true if it
// was set at the last moment.
bool RequestInbox::waitReady(SimClock::duration timeout) {
  const SimClock::time_point deadline = SimClock::now() + timeout;
  kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
  while (!mReady) {
    if (!mReadyChanged.waitUntil(mMutex, deadline)) return mReady;
  }
  return true;
}

// Empties the whole queue in one exchange, so the caller handles the requests without holding the
// mutex and the receiver can go on queueing meanwhile.
std::deque<std::string> RequestInbox::take() {
  kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
  return std::exchange(mRequests, std::deque<std::string>());
}

void LineSplitter::feed(std::string_view data, const Sink& sink) {
  while (!data.empty()) {
    const std::string_view::size_type feed = data.find('\n');
    const std::string_view piece = data.substr(0, feed);
    if (!mTooLong) {
      mPartial.append(piece.data(), piece.size());
      if (mPartial.size() > kMaxScenarioLine + 1) {  // + 1: a final '\r'
        // From here to the next line feed the bytes are dropped, so an endless line cannot fill
        // the memory. The flag survives further calls of feed until emit clears it.
        mTooLong = true;
        mPartial.clear();
      }
    }
    if (feed == std::string_view::npos) return;
    emit(sink);
    data.remove_prefix(feed + 1);
  }
}

// Hands over a last line that has no line feed. Input that ended with a line feed leaves nothing
// behind, so no extra empty line is counted.
void LineSplitter::finish(const Sink& sink) {
  if (!mPartial.empty() || mTooLong) emit(sink);
}

void LineSplitter::emit(const Sink& sink) {
  // Overlong lines are counted as well, so the numbers in later reports still match the source.
  // The sink gets a view of mPartial, which is cleared right after; it must copy what it wants to
  // keep.
  sink(++mNumber, mPartial, mTooLong);
  mPartial.clear();
  mTooLong = false;
}

// Keeps senders in order of use, the least recently used at the front. Asking for A in [A, B, C]
// rotates the list to [B, C, A] and returns its last element.
std::shared_ptr<loc_util::LocIpcSender> SenderCache::senderFor(const std::string& client) {
  for (auto it = mSenders.begin(); it != mSenders.end(); ++it) {
    if (it->first != client) continue;
    std::rotate(it, it + 1, mSenders.end());  // now the most recently used
    return mSenders.back().second;
  }
  // Makes room before adding, so the list never exceeds kMaxSenders. A caller that still holds the
  // shared pointer of the dropped sender keeps that sender alive.
  if (mSenders.size() >= kMaxSenders) mSenders.erase(mSenders.begin());
  mSenders.emplace_back(client, loc_util::LocIpc::getLocIpcLocalSender(client.c_str()));
  return mSenders.back().second;
}

void Simulator::print(const std::string& line) {
  // After one failed write nothing more is recorded, which keeps the error message to a single one
  // and the recording free of gaps in its middle.
  if (mOutputFailed) return;
  if (!writeAll(mOutFd, formatTime(elapsed()) + " " + line + "\n")) {
    // The recording is incomplete from here on: that is the end of the run.
    std::fprintf(stderr, "%s: cannot write the recording to standard output: %s\n", kHalSimProgram,
                 std::strerror(errno != 0 ? errno : EIO));
    mOutputFailed = true;
    mStop = true;
    mExit = kHalSimSystem;
  }
}

// Decides what a problem means for the run: without --strict it is reported and the caller goes
// on, with it the run is marked to stop. Callers must still return or skip by themselves, as this
// function only sets flags.
void Simulator::report(const std::string& where, const std::string& problem, const char* goingOn) {
  if (!mOptions.strict) {
    std::fprintf(stderr, "%s: %s: %s (%s)\n", kHalSimProgram, where.c_str(), problem.c_str(),
                 goingOn);
    return;
  }
  std::fprintf(stderr, "%s: %s: %s (stopping: --strict)\n", kHalSimProgram, where.c_str(),
               problem.c_str());
  // A status set earlier is kept, such as kHalSimSystem from a failed write of the recording.
  if (mExit == kHalSimOk) mExit = kHalSimStrictFailure;
  mStop = true;
}

bool Simulator::send(const std::string& client, const std::string& bytes,
                     const std::string& where) {
  // The name is checked before a sender is made for it, so a name that leads out of the socket
  // root never reaches the cache or the socket.
  if (!kivo_host::endpointNameStaysInRoot(client)) {
    print("# not sent: " + formatSendTo(client, bytes.substr(0, 200)));
    report(where,
           "the client name \"" + escapeText(client) +
               "\" leaves the socket root: nothing is sent there",
           "going on");
    return false;
  }
  const std::shared_ptr<loc_util::LocIpcSender> sender = mSenders.senderFor(client);
  const bool sent =
      loc_util::LocIpc::send(*sender, reinterpret_cast<const unsigned char*>(bytes.data()),
                             static_cast<unsigned int>(bytes.size()), -1);
  if (sent) {
    print(formatSendTo(client, bytes));
  } else {
    // A failed send is recorded as a comment, so a replay skips it instead of sending it. At most
    // 200 bytes of the message are shown.
    print("# not sent: " + formatSendTo(client, bytes.substr(0, 200)));
    report(where,
           "could not send " + std::to_string(bytes.size()) + " bytes to \"" + escapeText(client) +
               "\" (socket " + escapeText(kivo_host::socketPathForName(client)) + ")",
           "going on");
  }
  return sent;
}

std::optional<std::string> Simulator::target() const {
  // A target chosen by --client or a target step wins over the client of the last status request,
  // also when that request comes later.
  return mTarget ? mTarget : mLastStatusClient;
}

void Simulator::onRequest(std::string request) {
  print(formatRecv(request));
  constexpr std::string_view kStatus = "requestStatus";
  if (std::string_view(request).substr(0, kStatus.size()) == kStatus) {
    // "requestStatus <0|1> <client name>"; the name is everything after the second space.
    const bool wellFormed =
        request.size() >= kStatus.size() + 3 && request[kStatus.size()] == ' ' &&
        (request[kStatus.size() + 1] == '0' || request[kStatus.size() + 1] == '1') &&
        request[kStatus.size() + 2] == ' ';
    // The prefix is 13 bytes long. In "requestStatus 1 mon" the spaces are at 13 and 15, the flag
    // is at 14 and the name starts at 16. The size test comes first in the condition above, so the
    // indexing stays within the request.
    const std::string client = wellFormed ? request.substr(kStatus.size() + 3) : std::string();
    if (wellFormed && !client.empty() && !kivo_host::endpointNameStaysInRoot(client)) {
      std::fprintf(stderr,
                   "%s: request not answered: the client name \"%s\" leaves the socket root\n",
                   kHalSimProgram, escapeText(client).c_str());
    } else if (!wellFormed || client.empty()) {
      // The client's fault, not the scenario's: reported, also in a strict run, and not fatal.
      std::fprintf(stderr,
                   "%s: request not answered: a status request has the form \"requestStatus "
                   "<0|1> <client name>\", this one is \"%s\"\n",
                   kHalSimProgram, escapeText(request).c_str());
    } else {
      // Remembered even with --no-respond, so that send and status steps without a name can still
      // reach this client.
      mLastStatusClient = client;
      if (mOptions.respond) send(client, mState.statusMessage(), "status response");
    }
  }
  // Every request is queued for wait and recv steps, whether or not it was answered. If no step
  // takes them, the oldest are dropped beyond kMaxPendingRequests.
  mPending.push_back(std::move(request));
  if (mPending.size() > kMaxPendingRequests) mPending.pop_front();
}

void Simulator::addLine(Track* track, int number, std::string_view line) {
  const ParsedLine parsed = parseScenarioLine(line);
  const std::string where = track->source + ":" + std::to_string(number);
  if (parsed.kind == ParsedLine::kError) {
    report(where, parsed.error, "line skipped");
    return;
  }
  if (parsed.kind != ParsedLine::kStep) return;
  // An idle track starts its clock anew. A "+2" typed a minute after the last step ran is thus due
  // two seconds after it was read, not at once.
  if (track->steps.empty() && !track->waiting) track->previous = Clock::now();
  track->steps.emplace_back(number, parsed.step);
}

void Simulator::takeLine(Track* track, int number, std::string_view line, bool tooLong) {
  if (mStop) return;  // a strict run that has failed takes nothing more
  if (tooLong) {
    report(track->source + ":" + std::to_string(number),
           "line longer than " + std::to_string(kMaxScenarioLine) + " bytes", "line skipped");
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
  mFileFd.reset(::open(mOptions.scenarioPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (mFileFd.valid() && ::fstat(mFileFd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // A folder opens, but every read of it fails: it is a scenario that cannot be read.
    mFileFd.reset();
    errno = EISDIR;
  }
  if (!mFileFd.valid()) {
    std::fprintf(stderr, "%s: cannot read the scenario %s: %s\n", kHalSimProgram,
                 escapeText(mOptions.scenarioPath).c_str(), std::strerror(errno));
    return kHalSimUsage;
  }
  return -1;
}

void Simulator::readFile() {
  char buffer[65536];
  const ssize_t n = ::read(mFileFd.get(), buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  const LineSplitter::Sink sink = [this](int number, std::string_view line, bool tooLong) {
    takeLine(&mFile, number, line, tooLong);
  };
  if (n <= 0) {  // the end of the scenario, or an error: no more steps from there
    if (n < 0) {
      // The steps read so far are played; --strict stops the run with the status of a scenario
      // that cannot be read.
      const int error = errno;
      std::fprintf(stderr, "%s: error reading the scenario %s: %s%s\n", kHalSimProgram,
                   escapeText(mOptions.scenarioPath).c_str(), std::strerror(error),
                   mOptions.strict ? " (stopping: --strict)" : " (no more steps from it)");
      if (mOptions.strict) {
        if (mExit == kHalSimOk) mExit = kHalSimUsage;
        mStop = true;
      }
    }
    mFileLines.finish(sink);
    mFileFd.reset();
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
                 kHalSimProgram);
  }
  const LineSplitter::Sink sink = [this](int number, std::string_view line, bool tooLong) {
    takeLine(&mStdin, number, line, tooLong);
  };
  if (n <= 0) {  // the end of standard input, or an error: no more steps from there
    mStdinLines.finish(sink);
    // Descriptor 0 itself stays open; clearing the flag is what keeps run from polling it again.
    mStdinOpen = false;
    mStdin.ended = true;
    return;
  }
  mStdinLines.feed({buffer, static_cast<std::size_t>(n)}, sink);
}

Clock::time_point Simulator::dueTime(const Track& track, const ScenarioStep& step) const {
  const Clock::duration offset = secondsToDuration(step.seconds / mOptions.speed);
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

// Removes the oldest request that matches and leaves the others, even older ones, for later steps.
// An empty wait prefix matches any request, while an empty recv matches only an empty one.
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
      print(formatSet(step.key, step.entryIndex, step.text));
      break;
    case Step::kTarget:
      mTarget = step.client;
      print(formatTarget(step.client));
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
        track->waitDeadline = now + secondsToDuration(mOptions.waitTimeoutSeconds);
        return false;
      }
      if (now < track->waitDeadline) return false;
      track->waiting = false;
      track->previous = now;
      report(where,
             std::string("no request ") + (step.step == Step::kRecv ? "\"" : "starting with \"") +
                 escapeText(step.text) + "\" came within " +
                 secondsText(mOptions.waitTimeoutSeconds) + " s",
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

// Plays the steps that are due, in order, until one lies in the future, a wait is unfulfilled, or
// the run is to stop. The signal test in the condition lets a long row of due steps be
// interrupted.
void Simulator::runTrack(Track* track) {
  while (!mStop && !track->steps.empty() && !signalPending()) {
    // These are references into the front element, so it may be popped only after their last use.
    const auto& [number, step] = track->steps.front();
    const Clock::time_point due = dueTime(*track, step);
    // A wait that has begun is past its due time and must be looked at on each pass, so the test
    // is left out for it.
    if (!track->waiting && due > Clock::now()) break;
    const std::string where = track->source + ":" + std::to_string(number);
    const bool isWait = step.step == Step::kWait || step.step == Step::kRecv;
    if (!runStep(track, step, where)) break;
    // The next step counts from when this one was due, not from when it ran, so small delays do
    // not add up. With previous at 10.0, a "+0.5" that runs at 10.52 sets 10.5, and the next
    // "+0.5" is due at 11.0. max keeps an "@" time already past from moving the clock back.
    if (!isWait) track->previous = std::max(track->previous, due);
    track->steps.pop_front();
  }
  // ended is needed too: an empty queue may just mean that the next lines have not been read yet.
  if (track->isFile && !track->doneReported && track->ended && track->steps.empty() && !mStop) {
    track->doneReported = true;
    print("# scenario " + escapeText(track->source) + " done");
  }
}

void Simulator::runTracks() {
  // A step of one track (a send, say) never makes a step of the other due, so one pass each is
  // enough; a wait that a request satisfies is seen in the next pass after that request.
  runTrack(&mFile);
  runTrack(&mStdin);
}

// Gives the earliest moment at which either track needs attention, or nothing when both are empty.
// Only the front step matters, as later steps of a track cannot overtake it.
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
          ? std::optional<Clock::time_point>(mStart + secondsToDuration(mOptions.timeoutSeconds))
          : std::nullopt;

  print("# " + std::string(kHalSimProgram) + " listening at " +
        escapeText(kivo_host::socketPathForName(kHalSocketName)));
  // The greeting goes out before any step is played. In a strict run a failed send sets mStop,
  // which the loop sees at its first turn.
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
    const int waitMs = pollTimeoutMs(wakeup, now);
    // A source is read only while its track has room for more steps, and never with a blocking
    // read: the loop sees a stop signal and --timeout whatever the scenario is (a FIFO nobody
    // writes to, /dev/zero, millions of lines).
    const bool stdinLines = mStdinOpen && wantsLines(mStdin);
    const bool fileLines = mFileFd.valid() && wantsLines(mFile);
    // poll ignores an entry whose descriptor is -1 and sets its revents to 0, so the array keeps
    // fixed positions while sources come and go.
    pollfd fds[4] = {{signalFd, POLLIN, 0},
                     {mWakeFd, POLLIN, 0},
                     {stdinLines ? STDIN_FILENO : -1, POLLIN, 0},
                     {fileLines ? mFileFd.get() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 4, waitMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "%s: poll failed: %s\n", kHalSimProgram, std::strerror(errno));
      return kHalSimSystem;
    }
    // The stop signal is looked at first, so no further input is read and no further step is
    // played once it has come.
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      (void)!::read(signalFd, &info, sizeof info);
      print("# stopped by signal " + std::to_string(info.ssi_signo));
      return mExit;
    }
    if (fds[1].revents != 0) {
      // Drained before the inbox is emptied below. A request that arrives after take writes a new
      // byte and wakes the next poll; draining after take could swallow that byte and leave the
      // request lying.
      drainWakePipe(mWakeFd);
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
      // A failed answer in a strict run or a failed write ends the run here, and the remaining
      // requests are neither recorded nor answered.
      if (mStop) return mExit;
    }
  }
}

}  // namespace kivo_tools
