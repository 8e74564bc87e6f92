// A GoogleTest test of a client's use of the library, with the HAL side played by the simulator.
#include <kivo_sysinfocache/kivo_sysinfocache.h>
#include <kivo_sysinfocache/testing/hal_simulator.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

using kivo_sysinfocache::testing::HalSimulator;

namespace {

std::mutex gMutex;
std::condition_variable gChanged;

// On the library's delivering thread: wakes the test, which reads the cache.
void onUpdate(kivo_sysinfocache::sysInfoType) {
  std::lock_guard<std::mutex> lock(gMutex);
  gChanged.notify_all();
}

// Waits (generously) until `holds` is true of the cache, checked at every notification.
template <typename Condition>
bool waitUntil(Condition holds) {
  std::unique_lock<std::mutex> lock(gMutex);
  return gChanged.wait_for(lock, std::chrono::seconds(20), [&] { return holds(); });
}

}  // namespace

TEST(MyClient, SeesTheTacAndTheGpsLockAndAsksForTheBackhaul) {
  HalSimulator hal;  // before the library's first use: it sets the process's socket root
  ASSERT_TRUE(hal.start()) << hal.error();
  std::string name = hal.clientName();
  auto* channel = kivo_sysinfocache::SysInfoCacheHalChannel::getInstance();
  channel->subscribeClient(
      name, kivo_sysinfocache::SYSINFO_TAC | kivo_sysinfocache::SYSINFO_GPS_LOCK, &onUpdate);
  // The library asks for the status as soon as it can receive.
  ASSERT_TRUE(hal.waitRequest("requestStatus 0 " + name)) << hal.recording();

  kivo_sysinfocache::ISysInfoCache* cache = kivo_sysinfocache::getSysInfoCache();
  ASSERT_TRUE(hal.sendTac("31001"));
  EXPECT_TRUE(waitUntil([&] { return cache->getTac() == "31001"; })) << hal.recording();
  ASSERT_TRUE(hal.sendGpsLock(0));  // 0: unlocked
  EXPECT_TRUE(waitUntil([&] { return cache->isGpsUnlocked(); })) << hal.recording();

  std::string interface = "wwan0";
  ASSERT_TRUE(channel->requestConnectBackhaul(interface));
  EXPECT_EQ(hal.waitRequest("connectBackhaul"), "connectBackhaul\n wwan0") << hal.recording();
  EXPECT_EQ(hal.stop(), 0) << hal.recording();
}
