// The installed test helper <kivo_sysinfocache/testing/hal_simulator.h> against this build's
// simulator and library: every kind it sends reaches the cache, the requests come back as their
// bytes, a wait for a request that never comes ends at its time-out, and a simulator that cannot
// start fails start() at once with the reason.
#include <kivo_sysinfocache/kivo_sysinfocache.h>
#include <kivo_sysinfocache/testing/hal_simulator.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "support/wait_test_support.h"

namespace {

using kivo_sysinfocache::ISysInfoCache;
using kivo_sysinfocache::testing::HalSimulator;
using ::testing::HasSubstr;

// What the library's callback wakes. Never destroyed: the delivering thread may still run a
// callback while the process exits.
struct Updates {
  std::mutex mutex;
  std::condition_variable changed;
};
Updates& updates() {
  static Updates* const instance = new Updates();
  return *instance;
}

void onUpdate(kivo_sysinfocache::sysInfoType) {
  std::lock_guard<std::mutex> lock(updates().mutex);
  updates().changed.notify_all();
}

bool waitUntil(const std::function<bool()>& holds) {
  std::unique_lock<std::mutex> lock(updates().mutex);
  return updates().changed.wait_for(lock, kivo_sysinfocache::testing_support::kGenerousDeadline,
                                    holds);
}

HalSimulator::Options simulatorOptions() {
  HalSimulator::Options options;
  options.program = KIVO_HAL_SIM_PATH;
  return options;
}

TEST(HalSimulatorTest, EveryKindReachesTheCacheAndEveryRequestComesBack) {
  HalSimulator hal(simulatorOptions());
  ASSERT_TRUE(hal.start()) << hal.error();
  std::string name = hal.clientName();
  auto* channel = kivo_sysinfocache::SysInfoCacheHalChannel::getInstance();
  channel->subscribeClient(name, 0xff, &onUpdate);
  ASSERT_TRUE(hal.waitRequest("requestStatus 0 " + name)) << hal.recording();
  ISysInfoCache* cache = kivo_sysinfocache::getSysInfoCache();

  const struct {
    const char* what;
    std::function<bool()> send;
    std::function<bool()> arrived;
  } cases[] = {
      {"tac", [&] { return hal.sendTac("31001"); }, [&] { return cache->getTac() == "31001"; }},
      {"gps lock", [&] { return hal.sendGpsLock(0); }, [&] { return cache->isGpsUnlocked(); }},
      {"mcc/mnc", [&] { return hal.sendMccMnc("208|01|fr"); },
       [&] { return cache->getMccMnc() == "208|01" && cache->getCountry() == "fr"; }},
      {"throttle", [&] { return hal.sendPyraThrottle(false); },
       [&] { return !cache->getPyraThrottleStatus(); }},
      {"dgnss start", [&] { return hal.sendDgnssStart("host=caster port=2101"); },
       [&] { return cache->getNtripParams() == "startDgnssSource host=caster port=2101"; }},
      {"dgnss nmea", [&] { return hal.sendDgnssNmea("$GPGGA,1"); },
       [&] { return cache->getDgnssNmea() == "updateDgnssServerNmea $GPGGA,1"; }},
      {"dgnss stop", [&] { return hal.sendDgnssStop(); },
       [&] { return cache->isDgnssSourceStopped(); }},
      {"connection",
       [&] {
         return hal.sendConnection(2, {std::nullopt, {{200, 1}}});
       },
       [&] { return cache->isWifiConnected() && cache->getActiveHandle() == 200; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.send());
    EXPECT_TRUE(waitUntil(c.arrived)) << hal.recording();
  }

  // "halinit": the client asks for the status again, forced.
  ASSERT_TRUE(hal.sendHalinit());
  EXPECT_EQ(hal.waitRequest("requestStatus 1"), "requestStatus 1 " + name) << hal.recording();
  std::string interface = "wwan0";
  ASSERT_TRUE(channel->requestConnectBackhaul(interface));
  ASSERT_TRUE(channel->requestDisconnectBackhaul(interface));
  EXPECT_EQ(hal.waitRequest("connectBackhaul"), "connectBackhaul\n wwan0");
  EXPECT_EQ(hal.waitRequest("disconnectBackhaul"), "disconnectBackhaul\n wwan0");
  EXPECT_THAT(hal.requests(), ::testing::Contains("connectBackhaul\n wwan0"));

  // A request that never comes: nothing, at the time-out, not later.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(hal.waitRequest("neverMade", std::chrono::milliseconds(200)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            kivo_sysinfocache::testing_support::kGenerousDeadline);
  EXPECT_THAT(hal.recording(), HasSubstr("recv requestStatus 0 " + name));
  EXPECT_EQ(hal.stop(), 0) << hal.recording();
  EXPECT_FALSE(hal.step("status")) << "a step after stop() has nowhere to go";
}

TEST(HalSimulatorTest, SimulatorThatCannotStartFailsStartWithTheReason) {
  const struct {
    const char* program;
    std::vector<std::string> arguments;
    const char* reason;
  } cases[] = {
      {"/nonexistent/sysinfo-hal-sim",
       {},
       "cannot run the simulator /nonexistent/sysinfo-hal-sim: "
       "No such file or directory"},
      // It starts, and ends before it listens: a usage error.
      {KIVO_HAL_SIM_PATH, {"--no-such-option"}, "the simulator ended before it listened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    HalSimulator::Options options;
    options.program = c.program;
    options.arguments = c.arguments;
    HalSimulator hal(options);
    EXPECT_FALSE(hal.start());
    EXPECT_THAT(hal.error(), HasSubstr(c.reason));
    EXPECT_FALSE(hal.sendTac("1"));
  }
}

TEST(HalSimulatorTest, EscapeGivesTheSimulatorsWrittenForm) {
  EXPECT_EQ(HalSimulator::escape("tac 1"), "tac 1");
  EXPECT_EQ(HalSimulator::escape(" a\\b\n"), "\\x20a\\\\b\\n");
  EXPECT_EQ(HalSimulator::escape(std::string("\0\x7f\xc3", 3)), "\\x00\\x7f\\xc3");
}

}  // namespace
