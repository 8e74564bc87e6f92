// The one implementation of ISysInfoCache: every value in a plain field, all of them guarded by
// one recursive mutex. The mutex is recursive because getActiveHandle and updateConnectionStatus
// call the connection predicates of the same object, through the interface, while they hold it.
// While holding the mutex the cache calls only its own operations and the log emission, so it is
// the innermost lock of every thread.
#ifndef KIVO_SYSINFOCACHE_CACHE_CONCURRENT_SYS_INFO_CACHE_H_
#define KIVO_SYSINFOCACHE_CACHE_CONCURRENT_SYS_INFO_CACHE_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <typeinfo>

#include "kivo_sysinfocache/sys_info_cache.h"

namespace kivo_sysinfocache {

class ConcurrentSysInfoCache : public ISysInfoCache {
 public:
  ConcurrentSysInfoCache();
  ~ConcurrentSysInfoCache() override;
  ConcurrentSysInfoCache(const ConcurrentSysInfoCache&) = delete;
  ConcurrentSysInfoCache& operator=(const ConcurrentSysInfoCache&) = delete;

  void updateConnectionStatus(uint64_t connections) override;
  bool isMobileStatusChanged() override;
  bool isWifiStatusChanged() override;
  void updateNetworkHandle(uint8_t index, uint64_t networkHandle, int networkType) override;
  uint64_t getActiveHandle() override;
  bool isConnected() override;
  void setGpsLock(int gpsLock) override;
  bool isGpsUnlocked() override;
  bool isWifiConnected() override;
  bool isMobileConnected() override;
  void updatePyraMccmnc(const std::string& mccmnc) override;
  std::string getMccMnc() override;
  std::string getCountry() override;
  void updateTac(const std::string& tac) override;
  std::string getTac() override;
  void setPyraThrottleStatus(bool enabled) override;
  bool getPyraThrottleStatus() override;
  void setConnectionStatusKnown() override;
  bool isConnectionStatusKnown() override;
  void startDgnssSource(const std::string& ntripParams) override;
  void stopDgnssSource() override;
  void updateNmeaToDgnssServer(const std::string& nmea) override;
  std::string getNtripParams() override;
  std::string getDgnssNmea() override;
  bool isDgnssSourceStopped() override;

  static constexpr int kNetworkTableSize = 10;

 private:
  using Lock = std::lock_guard<std::recursive_mutex>;

  // Whether the connection predicates are this class's own: the dynamic type is this class, so no
  // override can change their answers. An operation that holds mMutex may then read the connection
  // set itself instead of re-entering the mutex through the interface, with the same answers.
  bool ownPredicates() const { return typeid(*this) == typeid(ConcurrentSysInfoCache); }
  // The connection predicates on the connection set, for callers that hold mMutex.
  bool connectedLocked() const { return mConnections != 0; }
  bool wifiConnectedLocked() const {
    return (mConnections & (uint64_t{1} << kNetworkTypeWifi)) != 0;
  }
  bool mobileConnectedLocked() const {
    return (mConnections & (uint64_t{1} << kNetworkTypeMobile)) != 0;
  }

  // State below is protected by mMutex.
  uint64_t mConnections = 0;
  uint64_t mWifiHandle = kNoNetworkHandle;
  uint64_t mMobileHandle = kNoNetworkHandle;
  NetworkHandleEntry mNetworkHandles[kNetworkTableSize];
  bool mMobileStatusChanged = false;
  bool mWifiStatusChanged = false;
  bool mGpsUnlocked = false;
  bool mPyraThrottleEnabled = true;
  std::string mMccMnc = "-";
  std::string mTac = "-";
  bool mIsConnectionStatusKnown = true;
  std::string mNtripParams;
  std::string mDgnssNmea;
  bool mDgnssSourceStopped = false;
  std::string mCountry = "cn";

  std::recursive_mutex mMutex;
};

}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_CACHE_CONCURRENT_SYS_INFO_CACHE_H_
