// Test support for the HAL channel: a cache that records the writes made on it, a recorder for
// the client callback, a subscription played through its handshake, and channels of the test's
// own.
#ifndef KIVO_SYSINFOCACHE_TESTS_SUPPORT_CHANNEL_TEST_SUPPORT_H_
#define KIVO_SYSINFOCACHE_TESTS_SUPPORT_CHANNEL_TEST_SUPPORT_H_

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/concurrent_sys_info_cache.h"
#include "kivo_sysinfocache/sys_info_cache_hal_channel.h"
#include "support/channel_test_peer.h"
#include "support/ipc_test_support.h"
#include "support/wait_test_support.h"

namespace kivo_sysinfocache {

// One sequence of events shared by the cache writes and the client callback, so that tests see
// their order.
class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEvents.push_back(std::move(event));
  }
  // Waits (generously) until at least `count` events are there, counted since the last take();
  // false on time-out.
  bool waitForCount(std::size_t count,
                    std::chrono::milliseconds timeout = testing_support::kGenerousDeadline) {
    return testing_support::waitUntil([&] { return size() >= count; }, timeout);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::string> events;
    events.swap(mEvents);
    return events;
  }

 private:
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEvents.size();
  }

  mutable std::mutex mMutex;
  std::vector<std::string> mEvents;  // guarded by mMutex
};

inline EventLog& events() {
  static EventLog* const log = new EventLog();
  return *log;
}

inline std::string hex(uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRIx64, value);
  return text;
}

// Records every write, then applies it.
class RecordingCache : public ConcurrentSysInfoCache {
 public:
  void updateConnectionStatus(uint64_t connections) override {
    events().add("updateConnectionStatus(" + hex(connections) + ")");
    ConcurrentSysInfoCache::updateConnectionStatus(connections);
  }
  void updateNetworkHandle(uint8_t index, uint64_t handle, int type) override {
    events().add("updateNetworkHandle(" + std::to_string(index) + "," + hex(handle) + "," +
                 std::to_string(type) + ")");
    ConcurrentSysInfoCache::updateNetworkHandle(index, handle, type);
  }
  void setGpsLock(int gpsLock) override {
    events().add("setGpsLock(" + std::to_string(gpsLock) + ")");
    ConcurrentSysInfoCache::setGpsLock(gpsLock);
  }
  void updatePyraMccmnc(const std::string& mccmnc) override {
    events().add("updatePyraMccmnc(" + mccmnc + ")");
    ConcurrentSysInfoCache::updatePyraMccmnc(mccmnc);
  }
  void updateTac(const std::string& tac) override {
    events().add("updateTac(" + tac + ")");
    ConcurrentSysInfoCache::updateTac(tac);
  }
  void setPyraThrottleStatus(bool enabled) override {
    events().add(std::string("setPyraThrottleStatus(") + (enabled ? "1" : "0") + ")");
    ConcurrentSysInfoCache::setPyraThrottleStatus(enabled);
  }
  void setConnectionStatusKnown() override {
    events().add("setConnectionStatusKnown()");
    ConcurrentSysInfoCache::setConnectionStatusKnown();
  }
  void startDgnssSource(const std::string& ntripParams) override {
    events().add("startDgnssSource(" + ntripParams + ")");
    ConcurrentSysInfoCache::startDgnssSource(ntripParams);
  }
  void stopDgnssSource() override {
    events().add("stopDgnssSource()");
    ConcurrentSysInfoCache::stopDgnssSource();
  }
  void updateNmeaToDgnssServer(const std::string& nmea) override {
    events().add("updateNmeaToDgnssServer(" + nmea + ")");
    ConcurrentSysInfoCache::updateNmeaToDgnssServer(nmea);
  }
};

// The client callback of the tests: records the bit it receives.
inline void recordingCallback(sysInfoType bit) { events().add("callback(" + hex(bit) + ")"); }

// A complete status response: GPS lock 1, connection set 3, entries 100..109 alternating mobile
// and wifi, TAC 4711, MCC/MNC 262|01 with country de, known flag 1.
inline std::string completeStatusResponse() {
  std::string text = "respondStatus\n1\n3\n";
  for (int i = 0; i < 10; ++i) text += std::to_string(100 + i) + ":" + std::to_string(i % 2) + "\n";
  return text + "4711\n262|01|de\n1";
}

// One message of every inbound kind (the connection report followed by zero bytes, which end the
// text), the callbacks they give in that order, and what they leave in the cache.
inline std::vector<std::string> everyInboundKindMessages() {
  return {"tac 77",
          "mncmcc 310|260|us",
          "gpslock 0",
          "pyrathrottle 0",
          "startDgnssSource caster:2101",
          "updateDgnssServerNmea $GPGGA,123",
          "stopDgnssSource",
          std::string("connection\n1\n\n55:0\n\n\n\n\n\n\n\n\n") + std::string("\0tail", 5)};
}
inline std::vector<std::string> everyInboundKindCallbacks() {
  return {"callback(8)",  "callback(4)",  "callback(2)",  "callback(10)",
          "callback(20)", "callback(80)", "callback(40)", "callback(1)"};
}
inline void expectEveryInboundKindStored(ISysInfoCache* cache) {
  EXPECT_EQ(cache->getTac(), "77");
  EXPECT_EQ(cache->getMccMnc(), "310|260");
  EXPECT_EQ(cache->getCountry(), "us");
  EXPECT_TRUE(cache->isGpsUnlocked());
  EXPECT_FALSE(cache->getPyraThrottleStatus());
  EXPECT_EQ(cache->getNtripParams(), "startDgnssSource caster:2101");
  EXPECT_EQ(cache->getDgnssNmea(), "updateDgnssServerNmea $GPGGA,123");
  EXPECT_TRUE(cache->isDgnssSourceStopped());
  EXPECT_TRUE(cache->isMobileConnected());
  EXPECT_EQ(cache->getActiveHandle(), 55u);
}

// The end of a subscription's handshake, played by the HAL side `hal`: a complete status response
// to the client `name`, the handshake ended, and the events it gave taken. `hal` is anything with
// sendTo(name, bytes), as the RawEndpoint of socket_test_support.h and the HAL sides of
// channel_suite.h are. A failure says which step failed.
template <typename HalSide>
::testing::AssertionResult completeHandshake(SysInfoCacheHalChannel& channel, HalSide& hal,
                                             const std::string& name) {
  if (!hal.sendTo(name, completeStatusResponse())) {
    return ::testing::AssertionFailure() << "the status response to " << name << " was not sent";
  }
  if (!SysInfoCacheHalChannelTestPeer::waitForHandshakeDone(&channel)) {
    return ::testing::AssertionFailure() << "the status response did not end the handshake";
  }
  events().take();
  return ::testing::AssertionSuccess();
}

// A subscription of `name` with `mask` and `callback` through its handshake: subscribed, its first
// status request received by `hal` ("requestStatus 0 <name>"), then completeHandshake. `hal` also
// has receive(), as completeHandshake's HAL sides do.
template <typename HalSide>
::testing::AssertionResult subscribeThroughHandshake(
    SysInfoCacheHalChannel& channel, HalSide& hal, const std::string& name,
    uint32_t mask = testing_support::kAllKinds,
    void (*callback)(sysInfoType) = &recordingCallback) {
  std::string subscribed = name;
  if (!channel.subscribeClient(subscribed, mask, callback)) {
    return ::testing::AssertionFailure() << "the subscription of " << name << " was refused";
  }
  const std::optional<std::string> request = hal.receive();
  if (request != "requestStatus 0 " + name) {
    return ::testing::AssertionFailure()
           << "the handshake's first request is " << request.value_or("(none)");
  }
  return completeHandshake(channel, hal, name);
}

// A channel of the test's own, destroyed as SysInfoCacheHalChannelTestPeer::destroy says; a
// failure of the test when its timers did not drain (the channel is then leaked).
struct ChannelDeleter {
  void operator()(SysInfoCacheHalChannel* channel) const {
    if (!SysInfoCacheHalChannelTestPeer::destroy(channel)) {
      ADD_FAILURE() << "timer expiries did not drain; the channel is leaked";
    }
  }
};
using OwnedChannel = std::unique_ptr<SysInfoCacheHalChannel, ChannelDeleter>;
inline OwnedChannel makeChannel() { return OwnedChannel(SysInfoCacheHalChannelTestPeer::make()); }

}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_SUPPORT_CHANNEL_TEST_SUPPORT_H_
