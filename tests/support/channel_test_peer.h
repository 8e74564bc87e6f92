// Access to a HAL channel of the caller's own, through the class that the channel names as a
// friend: the one such class of the tests, the fuzz targets and the benchmarks. It needs nothing
// but the platform's promised interface and no test framework.
#ifndef KIVO_SYSINFOCACHE_TESTS_SUPPORT_CHANNEL_TEST_PEER_H_
#define KIVO_SYSINFOCACHE_TESTS_SUPPORT_CHANNEL_TEST_PEER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "channel/sys_info_cache_timer.h"
#include "kivo_sync/mutex.h"
#include "kivo_sysinfocache/sys_info_cache_hal_channel.h"
#include "platform/loc_ipc.h"
#include "platform/loc_timer.h"
#include "support/ipc_test_support.h"

namespace kivo_sysinfocache {

class SysInfoCacheHalChannelTestPeer {
  using StateLock = kivo_sync::MutexLock<kivo_sync::StdMutex>;

 public:
  // A channel outside the process-wide one, owned by the caller: destroy() ends it (tests hold it
  // in an OwnedChannel of channel_test_support.h; the benchmarks never destroy theirs).
  static SysInfoCacheHalChannel* make() { return new SysInfoCacheHalChannel(); }
  // A Request Status timer still pending would reach a destroyed channel: ends delivery first,
  // then lets the due timers run, then destroys. False when the timers did not drain: the channel
  // is then leaked, which is safer than destroying it under them.
  static bool destroy(SysInfoCacheHalChannel* channel) {
    destroyRecver(channel);
    if (!testing_support::drainDueTimers()) return false;
    delete channel;
    return true;
  }
  // Destroys the channel without letting due timers run first: for a test of a destruction while
  // a timer expiry of the channel runs.
  static void destroyAtOnce(SysInfoCacheHalChannel* channel) {
    destroyRecver(channel);
    delete channel;
  }
  // Ends delivery to the channel's receiver, if it has one, and removes its socket file.
  static void destroyRecver(SysInfoCacheHalChannel* channel) {
    std::unique_ptr<loc_util::LocIpcRecver> recver;
    {
      StateLock lock(channel->mStateMutex);
      recver = std::move(channel->mRecver);
    }
    recver.reset();  // outside the lock: waits for a delivery that may be notifying right now
  }

  // A subscription without endpoints.
  static void setSubscription(SysInfoCacheHalChannel* channel, void (*callback)(sysInfoType),
                              uint32_t mask, const std::string& name) {
    StateLock lock(channel->mStateMutex);
    channel->storeSubscription(callback, mask);
    channel->mClientName = name;
  }
  // The subscription as the channel holds it now.
  struct Subscription {
    void (*callback)(sysInfoType);
    uint32_t mask;
    std::string name;
  };
  static Subscription subscription(SysInfoCacheHalChannel* channel) {
    StateLock lock(channel->mStateMutex);
    return Subscription{channel->mClientCallback.load(), channel->mClientMask.load(),
                        channel->mClientName};
  }
  static void setSender(SysInfoCacheHalChannel* channel,
                        std::shared_ptr<loc_util::LocIpcSender> sender) {
    StateLock lock(channel->mStateMutex);
    channel->mSender = std::move(sender);
  }

  static bool handshakePending(SysInfoCacheHalChannel* channel) {
    StateLock lock(channel->mStateMutex);
    return channel->mHandshakeRetryTimer != nullptr;
  }
  // Waits (generously) until the handshake has ended; false on time-out.
  static bool waitForHandshakeDone(SysInfoCacheHalChannel* channel) {
    return testing_support::waitUntil([channel] { return !handshakePending(channel); });
  }
  // Ends the handshake, so that a status response costs what it costs once the handshake is done.
  static void endHandshake(SysInfoCacheHalChannel* channel) { channel->endHandshake(); }
  static void armRetry(SysInfoCacheHalChannel* channel) { channel->armHandshakeRetry(); }
  static bool retryTimerStarted(SysInfoCacheHalChannel* channel) {
    StateLock lock(channel->mStateMutex);
    return channel->mHandshakeRetryTimer != nullptr && channel->mHandshakeRetryTimer->isStarted();
  }
  // Whether the retry timer of an ended handshake is gone for good: stopped and destroyed by the
  // thread that worked it last, with no work on it left pending or running.
  static bool retiredRetryTimerGone(SysInfoCacheHalChannel* channel) {
    StateLock lock(channel->mStateMutex);
    return channel->mHandshakeRetryTimer == nullptr && channel->mRetiredRetryTimer == nullptr &&
           !channel->mRetryTimerInUse && !channel->mRetryArmPending;
  }

  static void onConnection(SysInfoCacheHalChannel* channel, const std::string& message) {
    channel->onConnectionStatusUpdateEvent(message.data(),
                                           static_cast<unsigned int>(message.size()));
  }
  static void onConnectionBytes(SysInfoCacheHalChannel* channel, const char* data,
                                unsigned int length) {
    channel->onConnectionStatusUpdateEvent(data, length);
  }
  static void onRespondStatus(SysInfoCacheHalChannel* channel, const std::string& message) {
    channel->onRespondStatusEvent(message.c_str(), static_cast<unsigned int>(message.size()));
  }
};

}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_SUPPORT_CHANNEL_TEST_PEER_H_
