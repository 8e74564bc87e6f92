#include "cache/concurrent_sys_info_cache.h"

#include <cstring>
#include <utility>

#include "fork/library_fork_locks.h"
#include "platform/log.h"

namespace kivo_sysinfocache {

namespace {

using log::gCacheLog;

// The one MCC/MNC text that the HAL side reports spuriously and that is never stored.
constexpr const char kSpuriousMccMnc[] = "000|00|";

unsigned long long asULL(uint64_t value) { return static_cast<unsigned long long>(value); }

// A text from the HAL side as a line shows it: up to its first zero byte, escaped and cut as
// log::PeerText says, so that no message can forge a line or pass a terminal escape.
log::PeerText peerText(const std::string& text) {
  return log::PeerText(text.c_str(), std::strlen(text.c_str()));
}

}  // namespace

ConcurrentSysInfoCache::ConcurrentSysInfoCache() {
  for (NetworkHandleEntry& entry : mNetworkHandles) {
    entry = NetworkHandleEntry{kNoNetworkHandle, kNetworkTypeNone};
  }
  LibraryForkLocks::add(kForkRankCache, mMutex);
}

ConcurrentSysInfoCache::~ConcurrentSysInfoCache() { LibraryForkLocks::remove(&mMutex); }

void ConcurrentSysInfoCache::updateConnectionStatus(uint64_t connections) {
  // The lock is held from the first read of the previous state to the last write: an update on
  // another thread in between would otherwise be lost from the change flags. The previous state
  // and the logged values are queried through the interface, re-entering the recursive lock; the
  // new state as ownPredicates allows.
  Lock lock(mMutex);
  const bool prevConnected = isConnected();
  const bool prevMobile = isMobileConnected();
  const bool prevWifi = isWifiConnected();

  mConnections = connections;
  mWifiHandle = kNoNetworkHandle;
  mMobileHandle = kNoNetworkHandle;
  const bool own = ownPredicates();
  const bool curMobile = own ? mobileConnectedLocked() : isMobileConnected();
  const bool curWifi = own ? wifiConnectedLocked() : isWifiConnected();
  mMobileStatusChanged = prevMobile != curMobile;
  mWifiStatusChanged = prevWifi != curWifi;
  // The Cur values are queried again for each sink; the held lock keeps them equal.
  KIVO_LOGD(gCacheLog,
            "ConnectionStatus isConnectionStatusKnown:%d connections:%llx Status: "
            "Prev:[%d:%d:%d] Cur:[%d:%d:%d]",
            mIsConnectionStatusKnown, asULL(connections), prevConnected, prevMobile, prevWifi,
            isConnected(), isMobileConnected(), isWifiConnected());
  mIsConnectionStatusKnown = true;
}

bool ConcurrentSysInfoCache::isMobileStatusChanged() {
  Lock lock(mMutex);
  return mMobileStatusChanged;
}

bool ConcurrentSysInfoCache::isWifiStatusChanged() {
  Lock lock(mMutex);
  return mWifiStatusChanged;
}

void ConcurrentSysInfoCache::updateNetworkHandle(uint8_t index, uint64_t networkHandle,
                                                 int networkType) {
  Lock lock(mMutex);
  if (index >= kNetworkTableSize) {
    return;
  }
  NetworkHandleEntry& entry = mNetworkHandles[index];
  entry.networkHandle = networkHandle;
  entry.networkType = networkType;
  if (networkType == kNetworkTypeWifi) {
    mWifiHandle = networkHandle;
  } else if (networkType == kNetworkTypeMobile) {
    mMobileHandle = networkHandle;
  }
  KIVO_LOGD(gCacheLog,
            "updateNetworkHandle mNetworkHandles[%d].networkHandle:%llx "
            "mNetworkHandles[%d].networkType:%d mWifiHandle:%llx mMobileHandle:%llx",
            index, asULL(entry.networkHandle), index, entry.networkType, asULL(mWifiHandle),
            asULL(mMobileHandle));
}

uint64_t ConcurrentSysInfoCache::getActiveHandle() {
  Lock lock(mMutex);
  // Only the connection set decides, through the predicates (as ownPredicates allows): connected
  // at all, then wifi, then mobile.
  const bool own = ownPredicates();
  if (!(own ? connectedLocked() : isConnected())) {
    return kNoNetworkHandle;
  }
  if (own ? wifiConnectedLocked() : isWifiConnected()) {
    KIVO_LOGD(gCacheLog, "getActiveHandle mWifiHandle:%llx", asULL(mWifiHandle));
    return mWifiHandle;
  }
  if (own ? mobileConnectedLocked() : isMobileConnected()) {
    KIVO_LOGD(gCacheLog, "getActiveHandle mMobileHandle:%llx", asULL(mMobileHandle));
    return mMobileHandle;
  }
  return kNoNetworkHandle;
}

bool ConcurrentSysInfoCache::isConnected() {
  Lock lock(mMutex);
  return connectedLocked();
}

void ConcurrentSysInfoCache::setGpsLock(int gpsLock) {
  Lock lock(mMutex);
  mGpsUnlocked = gpsLock == 0;
}

bool ConcurrentSysInfoCache::isGpsUnlocked() {
  Lock lock(mMutex);
  return mGpsUnlocked;
}

bool ConcurrentSysInfoCache::isWifiConnected() {
  Lock lock(mMutex);
  return wifiConnectedLocked();
}

bool ConcurrentSysInfoCache::isMobileConnected() {
  Lock lock(mMutex);
  return mobileConnectedLocked();
}

void ConcurrentSysInfoCache::updatePyraMccmnc(const std::string& mccmnc) {
  KIVO_LOGD(gCacheLog, "mccmnc = %s", peerText(mccmnc).c_str());
  if (mccmnc == kSpuriousMccMnc) {
    KIVO_LOGW(gCacheLog, "spurious mnccmnc value. filtered out.");
    return;
  }

  // Split "MCC|MNC|country" outside the lock. The counter counts the '|' seen since the start or
  // the last '+'; the '|' that ends the country belongs to it, and a '+' restarts at the MCC. Past
  // the country the counter stays at 3, however many '|' follow: that text is dropped, up to the
  // next '+' (a counter that wrapped would send it back into the MCC/MNC).
  std::string mccMnc;
  std::string country;
  mccMnc.reserve(mccmnc.size());
  bool countrySeen = false;
  uint8_t field = 0;
  for (const char c : mccmnc) {
    if (c == '+') {
      field = 0;
      mccMnc.push_back(c);
    } else if (field == 2) {
      country.push_back(c);
      countrySeen = true;
      if (c == '|') {
        field = 3;
      }
    } else {
      if (c == '|' && field < 3) {
        field = static_cast<uint8_t>(field + 1);
      }
      if (field <= 1) {
        mccMnc.push_back(c);
      }
    }
  }

  // Both fields change in one hold of the lock, so no reader pairs an MCC/MNC with the country
  // of another update.
  Lock lock(mMutex);
  mMccMnc = std::move(mccMnc);
  if (countrySeen) {
    mCountry = std::move(country);
  }
  KIVO_LOGD(gCacheLog, "mCountry = %s, final MCC = %s", peerText(mCountry).c_str(),
            peerText(mMccMnc).c_str());
}

std::string ConcurrentSysInfoCache::getMccMnc() {
  Lock lock(mMutex);
  return mMccMnc;
}

std::string ConcurrentSysInfoCache::getCountry() {
  Lock lock(mMutex);
  return mCountry;
}

void ConcurrentSysInfoCache::updateTac(const std::string& tac) {
  Lock lock(mMutex);
  mTac = tac;
}

std::string ConcurrentSysInfoCache::getTac() {
  Lock lock(mMutex);
  return mTac;
}

void ConcurrentSysInfoCache::setPyraThrottleStatus(bool enabled) {
  Lock lock(mMutex);
  mPyraThrottleEnabled = enabled;
}

bool ConcurrentSysInfoCache::getPyraThrottleStatus() {
  Lock lock(mMutex);
  return mPyraThrottleEnabled;
}

void ConcurrentSysInfoCache::setConnectionStatusKnown() {
  Lock lock(mMutex);
  mIsConnectionStatusKnown = true;
}

bool ConcurrentSysInfoCache::isConnectionStatusKnown() {
  Lock lock(mMutex);
  return mIsConnectionStatusKnown;
}

void ConcurrentSysInfoCache::startDgnssSource(const std::string& ntripParams) {
  KIVO_LOGD(gCacheLog, "ntripParams %s", peerText(ntripParams).c_str());
  Lock lock(mMutex);
  mNtripParams = ntripParams;
}

void ConcurrentSysInfoCache::stopDgnssSource() {
  KIVO_LOGD(gCacheLog, "");
  Lock lock(mMutex);
  mDgnssSourceStopped = true;
}

void ConcurrentSysInfoCache::updateNmeaToDgnssServer(const std::string& nmea) {
  KIVO_LOGD(gCacheLog, "update nmea: %s", peerText(nmea).c_str());
  Lock lock(mMutex);
  mDgnssNmea = nmea;
}

std::string ConcurrentSysInfoCache::getNtripParams() {
  Lock lock(mMutex);
  return mNtripParams;
}

std::string ConcurrentSysInfoCache::getDgnssNmea() {
  Lock lock(mMutex);
  return mDgnssNmea;
}

bool ConcurrentSysInfoCache::isDgnssSourceStopped() {
  Lock lock(mMutex);
  return mDgnssSourceStopped;
}

}  // namespace kivo_sysinfocache
