// The one implementation of ISysInfoCache: every value in a plain field, all of them guarded by
// one recursive mutex. The mutex is recursive because getActiveHandle and updateConnectionStatus
// call the connection predicates of the same object, through the interface, while they hold it.
// While holding the mutex the cache calls only its own operations and the log emission, so it is
// the innermost lock of every thread.
#ifndef KIVO_SYSINFOCACHE_CACHE_CONCURRENT_SYS_INFO_CACHE_H_
#define KIVO_SYSINFOCACHE_CACHE_CONCURRENT_SYS_INFO_CACHE_H_

#include <cstdint>
#include <string>
#include <typeinfo>

#include "kivo_sync/mutex.h"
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
  using Lock = kivo_sync::MutexLock<kivo_sync::RecursiveMutex>;

  // Whether the connection predicates are this class's own: the dynamic type is this class, so no
  // override can change their answers. An operation that holds mMutex may then read the connection
  // set itself instead of re-entering the mutex through the interface, with the same answers.
  bool ownPredicates() const { return typeid(*this) == typeid(ConcurrentSysInfoCache); }
  // The connection predicates on the connection set, for callers that hold mMutex.
  bool connectedLocked() const KIVO_REQUIRES(mMutex) { return mConnections != 0; }
  bool wifiConnectedLocked() const KIVO_REQUIRES(mMutex) {
    return (mConnections & (uint64_t{1} << kNetworkTypeWifi)) != 0;
  }
  bool mobileConnectedLocked() const KIVO_REQUIRES(mMutex) {
    return (mConnections & (uint64_t{1} << kNetworkTypeMobile)) != 0;
  }

  // State below is protected by mMutex.
  uint64_t mConnections KIVO_GUARDED_BY(mMutex) = 0;
  uint64_t mWifiHandle KIVO_GUARDED_BY(mMutex) = kNoNetworkHandle;
  uint64_t mMobileHandle KIVO_GUARDED_BY(mMutex) = kNoNetworkHandle;
  NetworkHandleEntry mNetworkHandles[kNetworkTableSize] KIVO_GUARDED_BY(mMutex);
  bool mMobileStatusChanged KIVO_GUARDED_BY(mMutex) = false;
  bool mWifiStatusChanged KIVO_GUARDED_BY(mMutex) = false;
  bool mGpsUnlocked KIVO_GUARDED_BY(mMutex) = false;
  bool mPyraThrottleEnabled KIVO_GUARDED_BY(mMutex) = true;
  std::string mMccMnc KIVO_GUARDED_BY(mMutex) = "-";
  std::string mTac KIVO_GUARDED_BY(mMutex) = "-";
  bool mIsConnectionStatusKnown KIVO_GUARDED_BY(mMutex) = true;
  std::string mNtripParams KIVO_GUARDED_BY(mMutex);
  std::string mDgnssNmea KIVO_GUARDED_BY(mMutex);
  bool mDgnssSourceStopped KIVO_GUARDED_BY(mMutex) = false;
  std::string mCountry KIVO_GUARDED_BY(mMutex) = "cn";

  kivo_sync::RecursiveMutex mMutex;
};

}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_CACHE_CONCURRENT_SYS_INFO_CACHE_H_
