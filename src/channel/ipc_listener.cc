#include "channel/ipc_listener.h"

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "channel/sys_info_cache_timer.h"
#include "channel/text_reading.h"
#include "kivo_sysinfocache/sys_info_cache.h"
#include "platform/log.h"

namespace kivo_sysinfocache {

using log::gChannelLog;

namespace {

// The single-value scans fill a 20-byte buffer: at most 19 characters and a terminator.
constexpr std::size_t kValueBufferSize = 20;
// The capacity the reused text buffer keeps after a message; a larger one is given back.
constexpr std::size_t kKeptTextCapacity = 4096;

// Lends the listener's text buffer to one onReceive when it first needs it, or a string of its own
// when another call has the buffer; gives it back (and its memory, beyond kKeptTextCapacity) at the
// end, also on an exception. A message that needs no text costs nothing.
class TextLease {
 public:
  TextLease(std::atomic<bool>& inUse, std::string& shared) : mInUse(inUse), mShared(shared) {}
  ~TextLease() {
    if (mText != &mShared) return;
    if (mShared.capacity() > kKeptTextCapacity) std::string().swap(mShared);
    mInUse.store(false, std::memory_order_release);
  }
  TextLease(const TextLease&) = delete;
  TextLease& operator=(const TextLease&) = delete;
  std::string& text() {
    if (mText == nullptr) {
      if (mInUse.exchange(true, std::memory_order_acquire)) {
        mOwn = std::make_unique<std::string>();
        mText = mOwn.get();
      } else {
        mText = &mShared;
      }
    }
    return *mText;
  }

 private:
  std::atomic<bool>& mInUse;
  std::string& mShared;
  std::string* mText = nullptr;       // the string lent, once text() has been called
  std::unique_ptr<std::string> mOwn;  // made only when the shared buffer is taken
};

// The message as a log line shows it (escaped and cut, see log::PeerText).
log::PeerText peerText(std::string_view message) {
  return log::PeerText(message.data(), message.size());
}

bool startsWith(std::string_view text, std::string_view keyword) {
  return text.size() >= keyword.size() &&
         std::memcmp(text.data(), keyword.data(), keyword.size()) == 0;
}

// "%*s %19s": the second word, cut at 19 characters, into `buffer`; empty when there is none.
void scanValueWord(std::string_view text, char (&buffer)[kValueBufferSize]) {
  std::memset(buffer, 0, sizeof buffer);
  const std::string_view word = text::firstWord(text::afterFirstWord(text));
  std::memcpy(buffer, word.data(),
              word.size() < kValueBufferSize - 1 ? word.size() : kValueBufferSize - 1);
}

// "%*s %d": the second word read as an integer. False when it does not begin with one.
bool scanValueInt(std::string_view text, int32_t* value) {
  const std::string_view rest = text::skipSpace(text::afterFirstWord(text));
  return text::readDecimal(rest, value) == text::NumberRead::kNumber;
}

}  // namespace

IpcListener::IpcListener(SysInfoCacheHalChannel* channel, std::string& clientName)
    : mChannel(channel), mClientName(clientName) {}

IpcListener::~IpcListener() = default;

void IpcListener::onListenerReady() {
  int expected = kWaiting;
  if (mHandshakeStart.compare_exchange_strong(expected, kReadyFirst, std::memory_order_acq_rel)) {
    return;  // subscribeClient starts it once it has stored the subscription
  }
  startHandshake();
}

void IpcListener::onSubscriptionStored() {
  if (mHandshakeStart.exchange(kStored, std::memory_order_acq_rel) == kReadyFirst) {
    startHandshake();
  }
}

void IpcListener::startHandshake() {
  // The Request Status timer belongs to itself: its own callback destroys it after the request.
  SysInfoCacheHalChannel* const channel = mChannel;
  auto* requestTimer = new SysInfoCacheTimer("Request Status timer");
  requestTimer->setWaitMs(0);
  requestTimer->setCallback([channel, requestTimer] {
    KIVO_LOGD(gChannelLog, "request status");
    channel->requestStatusUpdate(std::string(), false);
    delete requestTimer;
  });
  requestTimer->start();

  mChannel->armHandshakeRetry();
}

namespace {

// Counts one forced request with the flag `handshakeDone` in `pending`. True when none was
// pending before (the caller makes the timer that sends them); false also for a dropped one.
bool countForcedRequest(PendingForcedRequests& pending, bool handshakeDone) {
  const int shift = handshakeDone ? 0 : 32;
  const uint64_t one = uint64_t{1} << shift;
  uint64_t counts = pending.counts.load(std::memory_order_acquire);
  do {
    if (((counts >> shift) & 0xffffffffu) == 0xffffffffu) return false;  // full: dropped
  } while (!pending.counts.compare_exchange_weak(counts, counts + one, std::memory_order_acq_rel));
  return counts == 0;
}

}  // namespace

void IpcListener::sendForcedRequests(SysInfoCacheHalChannel* channel,
                                     PendingForcedRequests& pending) {
  for (;;) {
    const uint64_t counts = pending.counts.load(std::memory_order_acquire);
    const bool withFlag0 = (counts >> 32) != 0;
    try {
      channel->sendForcedStatusRequest(!withFlag0);
    } catch (const std::exception& e) {
      KIVO_LOGE(gChannelLog, "forced status request not sent: %s", e.what());
    } catch (...) {
      KIVO_LOGE(gChannelLog, "forced status request not sent");
    }
    const uint64_t one =
        withFlag0 ? PendingForcedRequests::kOneWithFlag0 : PendingForcedRequests::kOneWithFlag1;
    if (pending.counts.fetch_sub(one, std::memory_order_acq_rel) == one) return;
  }
}

void IpcListener::forceStatusRequestFromTimer() {
  // One timer at a time makes all the requests counted: the first "halinit" of a run makes it,
  // the others only count. Its callback makes one request per count, each carrying the subscribed
  // name and the handshake flag of its "halinit", and destroys its timer when the count is 0.
  if (!countForcedRequest(*mForcedRequests, mChannel->isHandshakeDone())) return;
  SysInfoCacheHalChannel* const channel = mChannel;
  const std::shared_ptr<PendingForcedRequests> pending = mForcedRequests;
  std::unique_ptr<SysInfoCacheTimer> made;
  try {
    made = std::make_unique<SysInfoCacheTimer>("halinit request timer");
    made->setWaitMs(0);
    SysInfoCacheTimer* const requestTimer = made.get();
    requestTimer->setCallback([channel, pending, requestTimer] {
      sendForcedRequests(channel, *pending);
      delete requestTimer;
    });
    made->start();
  } catch (...) {
    // No timer will make the requests counted: the next "halinit" must make one again.
    pending->counts.store(0, std::memory_order_release);
    throw;
  }
  (void)made.release();  // its own callback destroys it
}

void IpcListener::onReceive(const char* data, unsigned int length,
                            const loc_util::LocIpcRecver* recver) {
  (void)recver;
  if (data == nullptr) {
    data = "";
    length = 0;
  }
  // The text up to its terminator, never past the delivered bytes, whether or not the facility
  // put a terminator after them.
  const std::string_view message(data, strnlen(data, length));
  TextLease lease(mTextInUse, mText);
  // The text as a string, for the handlers that store it.
  const auto text = [&]() -> const std::string& {
    lease.text().assign(message.data(), message.size());
    return lease.text();
  };

  if (startsWith(message, "connection")) {
    mChannel->onConnectionStatusUpdateEvent(data, length);
  } else if (startsWith(message, "gpslock")) {
    int32_t gpsLock = 0;
    if (scanValueInt(message, &gpsLock)) {
      getSysInfoCache()->setGpsLock(gpsLock);
      mChannel->notify(SYSINFO_GPS_LOCK);
    } else {
      KIVO_LOGW(gChannelLog, "unknown event: %s", peerText(message).c_str());
    }
  } else if (startsWith(message, "mncmcc")) {
    char value[kValueBufferSize];
    scanValueWord(message, value);
    mChannel->onMncMccUpdateEvent(value);
  } else if (startsWith(message, "tac")) {
    char value[kValueBufferSize];
    scanValueWord(message, value);
    mChannel->onTacUpdateEvent(value);
  } else if (startsWith(message, "pyrathrottle")) {
    int32_t enabled = 0;
    if (scanValueInt(message, &enabled)) {
      mChannel->onPyraThrottleStatusUpdateEvent(enabled != 0);
    } else {
      KIVO_LOGW(gChannelLog, "unknown event: %s", peerText(message).c_str());
    }
  } else if (startsWith(message, "halinit")) {
    forceStatusRequestFromTimer();
  } else if (startsWith(message, "respondStatus")) {
    mChannel->onRespondStatusEvent(data, length);
  } else if (startsWith(message, "stopDgnssSource")) {
    mChannel->onStopDgnssSourceEvent();
  } else if (startsWith(message, "startDgnssSource")) {
    mChannel->onStartDgnssSourceEvent(text());
  } else if (startsWith(message, "updateDgnssServerNmea")) {
    mChannel->onUpdateDgnssNtripNmeaEvent(text());
  } else {
    KIVO_LOGW(gChannelLog, "unknown event: %s", peerText(message).c_str());
  }
}

}  // namespace kivo_sysinfocache
