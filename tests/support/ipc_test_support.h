// What the tests and benchmarks share about the platform's IPC and timers on any platform, the
// device's included: the HAL side's endpoint name, the subscription mask of every kind, a send of
// a whole string, a listener that records what its endpoint delivers, and a wait for the timer
// expiries that are due.
#ifndef KIVO_SYSINFOCACHE_TESTS_SUPPORT_IPC_TEST_SUPPORT_H_
#define KIVO_SYSINFOCACHE_TESTS_SUPPORT_IPC_TEST_SUPPORT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/loc_ipc.h"
#include "platform/loc_timer.h"
#include "support/wait_test_support.h"

namespace kivo_sysinfocache {
namespace testing_support {

constexpr char kHalSocketName[] = "/dev/socket/location/socket_hal";

// A subscription mask of every kind of sysInfoType.
constexpr uint32_t kAllKinds = 0xff;

// Sends all of `bytes` (zero bytes included) through the platform's IPC; the send's result.
inline bool ipcSend(loc_util::LocIpcSender& sender, std::string_view bytes) {
  return loc_util::LocIpc::send(sender, reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<unsigned int>(bytes.size()), -1);
}

// Records what a receiving endpoint delivers to it, in order, and lets a test wait for the ready
// call, for a number of messages or for what the messages hold.
class RecordingListener : public loc_util::ILocIpcListener {
 public:
  struct Message {
    std::string bytes;
    bool terminated;                       // a zero byte followed (recorded on request only)
    const loc_util::LocIpcRecver* recver;  // the endpoint that delivered it
  };

  // With `recordTerminator` it also records whether a zero byte follows each message, which the
  // host platform promises; a platform that does not need not even have that byte readable.
  explicit RecordingListener(bool recordTerminator = false) : mRecordTerminator(recordTerminator) {}

  void onListenerReady() override { mReady.signal(); }
  void onReceive(const char* data, unsigned int length,
                 const loc_util::LocIpcRecver* recver) override {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      if (mReady.count() == 0) mReceivedBeforeReady = true;
      mMessages.push_back(
          Message{std::string(data, length), mRecordTerminator && data[length] == '\0', recver});
    }
    mReceived.signal();
  }

  bool waitReady(std::chrono::milliseconds timeout = kGenerousDeadline) {
    return mReady.wait(timeout);
  }
  // Waits until `count` messages in all have come; false when `timeout` has passed first.
  bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout = kGenerousDeadline) {
    return mReceived.waitFor(static_cast<int>(count), timeout);
  }
  // Waits until `done` holds for the bytes of the messages so far; false on time-out.
  bool waitForTexts(const std::function<bool(const std::vector<std::string>&)>& done,
                    std::chrono::milliseconds timeout = kGenerousDeadline) {
    return waitUntil([&] { return done(texts()); }, timeout);
  }
  // The bytes of the first message that next() has not returned yet, once it has come; nothing
  // when none comes within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout = kGenerousDeadline) {
    std::size_t wanted;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      wanted = mTaken + 1;
    }
    if (!waitForMessages(wanted, timeout)) return std::nullopt;
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages[mTaken++].bytes;
  }

  std::vector<Message> messages() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages;
  }
  std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> texts;
    for (const Message& message : mMessages) texts.push_back(message.bytes);
    return texts;
  }
  int readyCalls() const { return mReady.count(); }
  // Whether a message came before the ready call.
  bool receivedBeforeReady() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReceivedBeforeReady;
  }

 private:
  const bool mRecordTerminator;
  Event mReady;     // one signal per ready call
  Event mReceived;  // one signal per message, after it is recorded
  mutable std::mutex mMutex;
  std::vector<Message> mMessages;     // guarded by mMutex
  bool mReceivedBeforeReady = false;  // guarded by mMutex
  std::size_t mTaken = 0;             // guarded by mMutex: the messages that next() returned
};

// Waits until every timer expiry that is due within `span` from now has run: the facility runs
// expiries one at a time in deadline order, so a witness started now for `span` runs after all of
// them (the facility of the host platform does; one that runs each timer on a thread of its own
// gives no such order). Also starts the facility's thread, which comes with the first timer. False
// when the witness did not run within `span` and `timeout` more.
inline bool drainTimersDueWithin(std::chrono::milliseconds span,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  struct Witness : loc_util::LocTimer {
    Event fired;
    void timeOutCallback() override { fired.signal(); }
  } witness;
  witness.start(static_cast<unsigned int>(span.count()), false);
  return witness.fired.wait(span + timeout);  // a witness destroyed unfired never fires
}

// Waits until every timer expiry that is due now has run (see drainTimersDueWithin).
inline bool drainDueTimers(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return drainTimersDueWithin(std::chrono::milliseconds(0), timeout);
}

}  // namespace testing_support
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_SUPPORT_IPC_TEST_SUPPORT_H_
