// A client of the installed library: reads the process-wide cache through the public headers and
// reaches the HAL channel, then exits 0 when everything behaved as documented. It links only what
// the package (or pkg-config file) names, so a missing export, header or link dependency fails
// its build or its run. Built with KIVO_CONSUMER_HOST_PLATFORM it also uses the host platform
// library's own interface.
#include <kivo_sysinfocache/kivo_sysinfocache.h>
#ifdef KIVO_CONSUMER_HOST_PLATFORM
#include <kivo_host/host_platform.h>
#endif

#include <cstdio>
#include <string>

namespace {

int failures = 0;

void expect(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "consumer: %s\n", what);
    ++failures;
  }
}

// The generated version header agrees with itself.
static_assert(KIVO_SYSINFOCACHE_VERSION == KIVO_SYSINFOCACHE_VERSION_MAJOR * 10000 +
                                               KIVO_SYSINFOCACHE_VERSION_MINOR * 100 +
                                               KIVO_SYSINFOCACHE_VERSION_PATCH,
              "KIVO_SYSINFOCACHE_VERSION does not match its parts");

}  // namespace

int main() {
  using kivo_sysinfocache::ISysInfoCache;
  using kivo_sysinfocache::SysInfoCacheHalChannel;

  ISysInfoCache* cache = kivo_sysinfocache::getSysInfoCache();
  expect(cache != nullptr, "getSysInfoCache() returned null");
  if (cache == nullptr) return 1;
  expect(cache == kivo_sysinfocache::getSysInfoCache(), "getSysInfoCache() is not one object");
  expect(cache->getMccMnc() == "-", "the MCC/MNC before any update is not \"-\"");
  expect(cache->getCountry() == "cn", "the country before any update is not \"cn\"");
  cache->updatePyraMccmnc("460|01|fr");
  expect(cache->getMccMnc() == "460|01", "the MCC/MNC part of an update was not stored");
  expect(cache->getCountry() == "fr", "the country part of an update was not stored");
  cache->updateConnectionStatus(uint64_t{1} << kivo_sysinfocache::kNetworkTypeWifi);
  expect(cache->isWifiConnected() && !cache->isMobileConnected(), "wrong connection set");

  SysInfoCacheHalChannel* channel = SysInfoCacheHalChannel::getInstance();
  expect(channel != nullptr, "SysInfoCacheHalChannel::getInstance() returned null");
  if (channel == nullptr) return 1;
  expect(channel == SysInfoCacheHalChannel::getInstance(), "the channel is not one object");
  // Nothing is subscribed: there is nowhere to send a request.
  expect(!channel->requestConnectBackhaul("consumer"), "a request went out before subscribing");

#ifdef KIVO_CONSUMER_HOST_PLATFORM
  expect(!kivo_host::socketRoot().empty(), "the host platform has no socket root");
#endif

  if (failures != 0) return 1;
  std::printf("consumer: ok (kivo_sysinfocache %s)\n", KIVO_SYSINFOCACHE_VERSION_STRING);
  return 0;
}
