#include "kivo_sysinfocache/sys_info_cache_hal_channel.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "channel/ipc_listener.h"
#include "channel/sys_info_cache_timer.h"
#include "fork/library_fork_locks.h"
#include "kivo_hal/hal_endpoint.h"
#include "kivo_sync/mutex.h"
#include "platform/loc_ipc.h"
#include "platform/log.h"

namespace kivo_sysinfocache {

using log::gChannelLog;

namespace {

// The channel's state lock, held for a scope and let go of for a scope.
using StateLock = kivo_sync::MutexLock<kivo_sync::StdMutex>;
using StateUnlock = kivo_sync::MutexUnlock<kivo_sync::StdMutex>;

using kivo_hal::kHalSocketName;
constexpr int32_t kHandshakeRetryMs = 1000;

// Why `name` cannot name the client's receiving endpoint, or null. The endpoint's name goes to the
// platform as a C string, which a NUL would cut: another name than the one given would be bound.
// And the client's endpoint must never take the socket that the channel sends its requests to
// (a client of that name would get them while the HAL side is absent).
const char* clientNameProblem(const std::string& name) {
  if (name.find('\0') != std::string::npos) return "it holds a NUL byte";
  if (kivo_hal::namesHalSocket(name)) {
    return "it names the HAL side's socket";
  }
  return nullptr;
}

// The text of a name up to its first zero character, as the requests carry it.
void appendName(std::string* text, const std::string& name) { text->append(name.c_str()); }

// Makes concurrent subscribeClient calls take effect one after the other, each whole: held while
// the new endpoints are made and stored, so that the receiver stored last is the one that took
// its name last. Never held while a receiver is destroyed (which waits for its running callback,
// and a callback may subscribe). The fork does not take it, since making a receiver may wait for
// the platform's threads; a child gets it fresh (fork/library_fork_locks.h). Shared by every
// channel: there is one in a process, besides those of the tests. Constant-initialised and
// trivially destroyed, so it is usable until exit.
kivo_sync::Mutex gSubscriptionMutex;

// Listed when the library is loaded, which makes the library's registry of fork locks then too:
// one made at a first use in a running program could be left half made by a fork.
const bool gSubscriptionLockListed = [] {
  LibraryForkLocks::addFreshInChild(gSubscriptionMutex);
  return true;
}();

std::atomic<SysInfoCacheHalChannel*> gChannel{nullptr};

}  // namespace

SysInfoCacheHalChannel* SysInfoCacheHalChannel::getInstance() {
  // Created once, on the first call, also when the first calls race; never destroyed.
  return LibraryForkLocks::madeOnFirstUse(gChannel, [] { return new SysInfoCacheHalChannel(); });
}

SysInfoCacheHalChannel::SysInfoCacheHalChannel()
    : mHandshakeRetryTimer(new SysInfoCacheTimer("handshake_retry_timer")) {
  LibraryForkLocks::add(kForkRankChannelState, mStateMutex);
}

// Only the tests' own channels are ever destroyed. A running retry expiry reads the channel's
// fields (its request takes the name): ending the handshake first stops the retry timer and waits
// for that expiry while every field is still there.
SysInfoCacheHalChannel::~SysInfoCacheHalChannel() {
  endHandshake();
  LibraryForkLocks::remove(&mStateMutex);
}

bool SysInfoCacheHalChannel::subscribeClient(std::string& clientName, unsigned int mask,
                                             void (*callback)(sysInfoType)) {
  if (const char* problem = clientNameProblem(clientName)) {
    KIVO_LOGE(gChannelLog, "client name %s refused: %s",
              log::PeerText(clientName.data(), clientName.size()).c_str(), problem);
    return false;
  }
  std::string name = clientName;  // copied first: once the store below begins, nothing throws
  std::shared_ptr<IpcListener> listener;
  std::unique_ptr<loc_util::LocIpcRecver> previousRecver;
  {
    // One call at a time from here until its receiver is stored, so that the name, mask,
    // callback, sender and receiver all come from the same call.
    kivo_sync::MutexLock<kivo_sync::Mutex> subscribing(gSubscriptionMutex);
    std::shared_ptr<loc_util::LocIpcSender> sender =
        loc_util::LocIpc::getLocIpcLocalSender(kHalSocketName);
    listener = std::make_shared<IpcListener>(this, clientName);
    std::unique_ptr<loc_util::LocIpcRecver> recver =
        loc_util::LocIpc::getLocIpcLocalRecver(listener, clientName.c_str());
    if (recver == nullptr) {
      // The platform refused the endpoint (its own line says why): the current subscription
      // stays whole.
      KIVO_LOGE(gChannelLog, "client name %s refused: the platform made no receiving endpoint",
                log::PeerText(clientName.data(), clientName.size()).c_str());
      return false;
    }
    // The whole subscription in one hold, so that a notification never pairs a mask bit with
    // another call's callback and a fork never finds half of one. The endpoint's deliveries until
    // then reach the subscription it replaces; its handshake waits for the store (below).
    std::shared_ptr<loc_util::LocIpcSender> previousSender;
    {
      StateLock lock(mStateMutex);
      previousSender = std::exchange(mSender, std::move(sender));
      storeSubscription(callback, mask);
      mClientName.swap(name);
      previousRecver = std::exchange(mRecver, std::move(recver));
    }
  }
  // Destroying the previous receiver (at the end) waits for its delivering thread, which may be
  // notifying right now, and its callback may subscribe: outside every lock. Checked before the
  // handshake's start too, which this thread makes when the endpoint was ready before the store,
  // so that a lock held across the call is reported at one place, whichever thread starts it.
  kivo_sync::fork_rule::checkNoListedLockHeld("the destruction of a receiver");
  // The handshake's first request carries the name just stored, also when the endpoint was ready
  // before the store.
  listener->onSubscriptionStored();
  previousRecver.reset();
  return true;
}

bool SysInfoCacheHalChannel::subscribeClient(const std::string& clientName, unsigned int mask,
                                             void (*callback)(sysInfoType)) {
  std::string name = clientName;  // the listener keeps a copy of its own
  return subscribeClient(name, mask, callback);
}

bool SysInfoCacheHalChannel::sendRequest(const std::string& text) {
  std::shared_ptr<loc_util::LocIpcSender> sender;
  {
    StateLock lock(mStateMutex);
    sender = mSender;
  }
  if (!sender) {
    return false;  // not subscribed yet: there is nowhere to send
  }
  kivo_sync::fork_rule::checkNoListedLockHeld("a send");
  return loc_util::LocIpc::send(*sender, reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<unsigned int>(text.size()), -1);
}

std::string SysInfoCacheHalChannel::statusRequestText(bool handshakeDone) {
  std::string text;
  text.reserve(16 + mClientName.size());
  text.append("requestStatus ");
  text.append(handshakeDone ? "1" : "0");
  text.append(" ");
  appendName(&text, mClientName);
  return text;
}

void SysInfoCacheHalChannel::requestStatusUpdate(const std::string& name, bool force) {
  (void)name;  // the request always carries the subscribed client name
  std::string text;
  {
    StateLock lock(mStateMutex);
    const bool handshakeDone = mHandshakeRetryTimer == nullptr;
    if (handshakeDone && !force) {
      return;
    }
    text = statusRequestText(handshakeDone);
  }
  sendRequest(text);
}

bool SysInfoCacheHalChannel::isHandshakeDone() {
  StateLock lock(mStateMutex);
  return mHandshakeRetryTimer == nullptr;
}

void SysInfoCacheHalChannel::sendForcedStatusRequest(bool handshakeDone) {
  std::string text;
  {
    StateLock lock(mStateMutex);
    text = statusRequestText(handshakeDone);
  }
  sendRequest(text);
}

bool SysInfoCacheHalChannel::requestConnectBackhaul(const std::string& name) {
  std::string text("connectBackhaul\n ");
  appendName(&text, name);
  return sendRequest(text);
}

bool SysInfoCacheHalChannel::requestDisconnectBackhaul(const std::string& name) {
  std::string text("disconnectBackhaul\n ");
  appendName(&text, name);
  return sendRequest(text);
}

// A reader that reads either new field (acquire, against the field's release) reads at least the
// odd count stored before it the second time it reads the count, and one that reads the final
// count (acquire, against its release) reads the fields stored before it.
void SysInfoCacheHalChannel::storeSubscription(void (*callback)(sysInfoType), uint32_t mask) {
  const uint32_t version = mSubscriptionVersion.load(std::memory_order_relaxed);
  mSubscriptionVersion.store(version + 1, std::memory_order_relaxed);
  mClientCallback.store(callback, std::memory_order_release);
  mClientMask.store(mask, std::memory_order_release);
  mSubscriptionVersion.store(version + 2, std::memory_order_release);
}

void SysInfoCacheHalChannel::readSubscription(void (*&callback)(sysInfoType), uint32_t& mask) {
  for (;;) {
    const uint32_t version = mSubscriptionVersion.load(std::memory_order_acquire);
    callback = mClientCallback.load(std::memory_order_acquire);
    mask = mClientMask.load(std::memory_order_acquire);
    if ((version & 1) == 0 && mSubscriptionVersion.load(std::memory_order_relaxed) == version) {
      return;
    }
    // A store runs right now, under the lock, on another thread: let it finish.
    std::this_thread::yield();
  }
}

void SysInfoCacheHalChannel::notify(sysInfoType bit) {
  void (*callback)(sysInfoType);
  uint32_t mask;
  readSubscription(callback, mask);
  if ((mask & bit) == 0 || callback == nullptr) {
    return;
  }
  // A throwing callback must not cut the message short: the rest of a report is still applied
  // and a status response still ends the handshake.
  kivo_sync::fork_rule::checkNoListedLockHeld("the client callback");
  try {
    callback(bit);
  } catch (const std::exception& e) {
    KIVO_LOGE(gChannelLog, "client callback threw for kind 0x%x: %s", static_cast<unsigned>(bit),
              e.what());
  } catch (...) {
    KIVO_LOGE(gChannelLog, "client callback threw for kind 0x%x", static_cast<unsigned>(bit));
  }
}

void SysInfoCacheHalChannel::armHandshakeRetry() {
  StateLock lock(mStateMutex);
  if (mHandshakeRetryTimer == nullptr) {
    return;
  }
  mRetryArmPending = true;
  if (mRetryTimerInUse) {
    return;  // the thread using the timer arms it once more before it lets go
  }
  workRetryTimer();
}

void SysInfoCacheHalChannel::endHandshake() {
  StateLock lock(mStateMutex);
  if (mHandshakeRetryTimer == nullptr) {
    return;
  }
  // From here on every status request sees the handshake done; the timer itself is stopped and
  // destroyed by the thread that uses it (this one, unless another is arming it right now).
  mRetiredRetryTimer = std::move(mHandshakeRetryTimer);
  mRetryArmPending = false;
  if (mRetryTimerInUse) {
    return;
  }
  workRetryTimer();
}

void SysInfoCacheHalChannel::workRetryTimer() {
  mRetryTimerInUse = true;
  for (;;) {
    if (mRetiredRetryTimer != nullptr) {
      std::unique_ptr<SysInfoCacheTimer> timer = std::move(mRetiredRetryTimer);
      StateUnlock unlocked(mStateMutex);
      // Stopping and destroying wait for a retry expiry that may be running right now, and that
      // expiry's request takes the lock.
      timer->stop();
      timer.reset();
    } else if (mRetryArmPending && mHandshakeRetryTimer != nullptr) {
      mRetryArmPending = false;
      // Stays alive while mRetryTimerInUse is set: only this thread destroys the timer.
      SysInfoCacheTimer* const timer = mHandshakeRetryTimer.get();
      StateUnlock unlocked(mStateMutex);
      timer->setWaitMs(kHandshakeRetryMs);
      // The callback reaches the channel directly, never through a listener that a later
      // subscription may have destroyed.
      SysInfoCacheHalChannel* const channel = this;
      timer->setCallback([channel] { channel->requestStatusUpdate(std::string(), false); });
      timer->start();
    } else {
      break;
    }
  }
  mRetryTimerInUse = false;
}

namespace {
const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }
}  // namespace

void SysInfoCacheHalChannel::onMncMccUpdateEvent(const char* mccmnc) {
  ISysInfoCache* cache = getSysInfoCache();
  cache->updatePyraMccmnc(std::string(orEmpty(mccmnc)));
  notify(SYSINFO_MCC_MNC);
}

void SysInfoCacheHalChannel::onTacUpdateEvent(const char* tac) {
  ISysInfoCache* cache = getSysInfoCache();
  tac = orEmpty(tac);
  KIVO_LOGD(gChannelLog, "onTacUpdateEvent tac is  %s ",
            log::PeerText(tac, std::strlen(tac)).c_str());
  cache->updateTac(std::string(tac));
  notify(SYSINFO_TAC);
}

void SysInfoCacheHalChannel::onPyraThrottleStatusUpdateEvent(bool enabled) {
  ISysInfoCache* cache = getSysInfoCache();
  KIVO_LOGD(gChannelLog, "PyraThrottleStatusUpdateEvent  %d ", enabled ? 1 : 0);
  cache->setPyraThrottleStatus(enabled);
  notify(SYSINFO_PYRA_THROTTLE);
}

void SysInfoCacheHalChannel::onStartDgnssSourceEvent(const char* ntripParams) {
  onStartDgnssSourceEvent(std::string(orEmpty(ntripParams)));
}

void SysInfoCacheHalChannel::onStartDgnssSourceEvent(const std::string& ntripParams) {
  ISysInfoCache* cache = getSysInfoCache();
  KIVO_LOGV(gChannelLog, "");
  cache->startDgnssSource(ntripParams);
  notify(SYSINFO_DGNSS_START);
}

void SysInfoCacheHalChannel::onStopDgnssSourceEvent() {
  ISysInfoCache* cache = getSysInfoCache();
  KIVO_LOGV(gChannelLog, "");
  cache->stopDgnssSource();
  notify(SYSINFO_DGNSS_STOP);
}

void SysInfoCacheHalChannel::onUpdateDgnssNtripNmeaEvent(const char* nmea) {
  onUpdateDgnssNtripNmeaEvent(std::string(orEmpty(nmea)));
}

void SysInfoCacheHalChannel::onUpdateDgnssNtripNmeaEvent(const std::string& nmea) {
  ISysInfoCache* cache = getSysInfoCache();
  KIVO_LOGV(gChannelLog, "");
  cache->updateNmeaToDgnssServer(nmea);
  notify(SYSINFO_DGNSS_NMEA);
}

}  // namespace kivo_sysinfocache
