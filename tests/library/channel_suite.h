// The HAL channel's cases that hold whatever plays the HAL side: one typed suite, run over the
// platform's own IPC (system/channel_end_to_end_test.cc, on every platform, the device's
// included) and over raw sockets of the test's own (library/sys_info_cache_hal_channel_test.cc,
// beside this file, on the host). It needs nothing but the platform's promised interface. A file
// that includes it instantiates it with its HAL side:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(SomeName, ChannelOverHalSide, SomeHalSide, HalSideIndex);
//
// A HAL side is default-constructible and, while it lives, the HAL side of the channel's requests:
//   bool ready();  whether its receiving endpoint is there (waits for it, generously)
//   std::optional<std::string> receive(std::chrono::milliseconds timeout = kGenerousDeadline);
//                  the next request that it received, in order
//   bool sendTo(const std::string& name, const std::string& bytes);
//                  one message to the client endpoint `name`; whether it was sent
#ifndef KIVO_SYSINFOCACHE_TESTS_LIBRARY_CHANNEL_SUITE_H_
#define KIVO_SYSINFOCACHE_TESTS_LIBRARY_CHANNEL_SUITE_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivo_sysinfocache/kivo_sysinfocache.h"
#include "support/channel_test_support.h"
#include "support/ipc_test_support.h"
#include "support/wait_test_support.h"

namespace kivo_sysinfocache {

template <typename HalSide>
class ChannelOverHalSide : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hal.ready()) << "the HAL side's receiver never became ready";
    events().take();
  }
  void subscribe(std::string name, uint32_t mask = testing_support::kAllKinds) {
    EXPECT_TRUE(channel->subscribeClient(name, mask, &recordingCallback));
  }

  HalSide hal;
  OwnedChannel channel = makeChannel();  // destroyed before the HAL side
};

// The macro defines the suite's registry, a static object of GoogleTest's with a destructor that
// runs at exit, after every test: the one exit-time destructor allowed here.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wexit-time-destructors"
#endif
TYPED_TEST_SUITE_P(ChannelOverHalSide);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// Names an instance by its index, as GoogleTest does by default (given explicitly: the macro's
// variadic argument may not be left out under -Wpedantic).
struct HalSideIndex {
  template <typename HalSide>
  static std::string GetName(int index) {
    return std::to_string(index);
  }
};

TYPED_TEST_P(ChannelOverHalSide, HandshakeRequestsAtOnceAndOnceMoreAfterASecond) {
  using ::testing::Optional;
  this->subscribe("client_a");
  EXPECT_THAT(this->hal.receive(), Optional(std::string("requestStatus 0 client_a")));
  const auto first = std::chrono::steady_clock::now();
  EXPECT_THAT(this->hal.receive(), Optional(std::string("requestStatus 0 client_a")));
  EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::milliseconds(900))
      << "the retry waits a second";
  // No third request of its own: the next one is the one that "halinit" forces.
  ASSERT_TRUE(this->hal.sendTo("client_a", "halinit"));
  EXPECT_THAT(this->hal.receive(), Optional(std::string("requestStatus 0 client_a")));
  EXPECT_TRUE(SysInfoCacheHalChannelTestPeer::handshakePending(this->channel.get()));
}

TYPED_TEST_P(ChannelOverHalSide, CompleteStatusResponseFillsTheCacheAndEndsTheHandshakeForGood) {
  using Peer = SysInfoCacheHalChannelTestPeer;
  using ::testing::ElementsAre;
  using ::testing::Optional;
  SysInfoCacheHalChannel* const subscribed = this->channel.get();
  this->subscribe("client_b");
  ASSERT_THAT(this->hal.receive(), Optional(std::string("requestStatus 0 client_b")));
  ASSERT_TRUE(this->hal.sendTo("client_b", completeStatusResponse()));
  ASSERT_TRUE(events().waitForCount(2));
  EXPECT_THAT(events().take(), ElementsAre("callback(2)", "callback(1)"));
  ASSERT_TRUE(Peer::waitForHandshakeDone(subscribed));
  // The retry timer is stopped and destroyed, and a destroyed timer never fires: no retry of the
  // handshake can come any more, and the next request is the forced one, with the flag 1.
  EXPECT_TRUE(testing_support::waitUntil([subscribed] {
    return Peer::retiredRetryTimerGone(subscribed);
  })) << "the ended handshake's retry timer is still there";
  ASSERT_TRUE(this->hal.sendTo("client_b", "halinit"));
  EXPECT_THAT(this->hal.receive(), Optional(std::string("requestStatus 1 client_b")));

  ISysInfoCache* cache = getSysInfoCache();
  EXPECT_EQ(cache->getTac(), "4711");
  EXPECT_EQ(cache->getMccMnc(), "262|01");
  EXPECT_EQ(cache->getCountry(), "de");
  EXPECT_EQ(cache->getActiveHandle(), 109u) << "wifi (set 3): the last type 1 entry";
  EXPECT_FALSE(cache->isGpsUnlocked());
}

TYPED_TEST_P(ChannelOverHalSide, EveryInboundKindReachesTheCacheAndTheCallback) {
  this->subscribe("client_c");
  ASSERT_TRUE(this->hal.receive().has_value());
  const std::vector<std::string> messages = everyInboundKindMessages();
  for (const auto& message : messages) ASSERT_TRUE(this->hal.sendTo("client_c", message));
  ASSERT_TRUE(events().waitForCount(messages.size()));
  EXPECT_EQ(events().take(), everyInboundKindCallbacks());
  expectEveryInboundKindStored(getSysInfoCache());
}

REGISTER_TYPED_TEST_SUITE_P(ChannelOverHalSide, HandshakeRequestsAtOnceAndOnceMoreAfterASecond,
                            CompleteStatusResponseFillsTheCacheAndEndsTheHandshakeForGood,
                            EveryInboundKindReachesTheCacheAndTheCallback);

}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_LIBRARY_CHANNEL_SUITE_H_
