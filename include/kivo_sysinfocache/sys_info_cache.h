// The process-wide cache of system information that location software cannot observe by itself:
// connected data networks and their handles, MCC/MNC and country, tracking area code, GPS lock,
// the assistance-data throttle and the DGNSS correction-source state.
//
// Thread safety: every operation of the cache returned by getSysInfoCache() may be called from any
// thread at any time. Each operation is atomic with respect to every other one; there is no
// snapshot across operations, so two getters called one after the other may see values of
// different updates. String getters return a copy made under the cache's lock.
#ifndef KIVO_SYSINFOCACHE_SYS_INFO_CACHE_H_
#define KIVO_SYSINFOCACHE_SYS_INFO_CACHE_H_

#include <cstdint>
#include <string>

#include "kivo_sysinfocache/export.h"

namespace kivo_sysinfocache {

// The kind of information that an update changed. A subscription mask is the OR of the kinds a
// client wants; a notification callback receives exactly one of these bits.
enum sysInfoType : uint32_t {
  SYSINFO_CONNECTION_STATUS = 0x01,
  SYSINFO_GPS_LOCK = 0x02,
  SYSINFO_MCC_MNC = 0x04,
  SYSINFO_TAC = 0x08,
  SYSINFO_PYRA_THROTTLE = 0x10,
  SYSINFO_DGNSS_START = 0x20,
  SYSINFO_DGNSS_STOP = 0x40,
  SYSINFO_DGNSS_NMEA = 0x80,
};

// Network type numbers of the network table.
constexpr int kNetworkTypeMobile = 0;
constexpr int kNetworkTypeWifi = 1;
constexpr int kNetworkTypeNone = 10;

// All 64 bits set: no network handle.
constexpr uint64_t kNoNetworkHandle = UINT64_MAX;

// One entry of the network table: a network handle and its network type.
struct NetworkHandleEntry {
  uint64_t networkHandle;
  int32_t networkType;
};

// The cache interface. Clients are built against the declaration order of these operations:
// reordering, removing or adding one changes the ABI and needs a new SONAME.
class KIVO_SYSINFOCACHE_EXPORT ISysInfoCache {
 public:
  // Records the set of connected network types (bit n: type n; bit 0 mobile, bit 1 wifi), sets
  // both change flags from the previous set, clears the wifi and mobile handles and marks the
  // connection status as known. Every 64-bit value is accepted.
  virtual void updateConnectionStatus(uint64_t connections) = 0;
  // Whether the mobile bit differed between the two most recent connection sets.
  virtual bool isMobileStatusChanged() = 0;
  // Whether the wifi bit differed between the two most recent connection sets.
  virtual bool isWifiStatusChanged() = 0;
  // Stores entry `index` (0 to 9) of the network table; a type 1 entry sets the wifi handle, a
  // type 0 entry the mobile handle. An index above 9 is ignored.
  virtual void updateNetworkHandle(uint8_t index, uint64_t networkHandle, int networkType) = 0;
  // The handle of the connected wifi network, else of the connected mobile network, else
  // kNoNetworkHandle. Only the connection set decides which kind is picked.
  virtual uint64_t getActiveHandle() = 0;
  // Whether any network type is connected.
  virtual bool isConnected() = 0;
  // Records a GPS lock value: 0 means unlocked, every other value locked.
  virtual void setGpsLock(int gpsLock) = 0;
  // True when the last GPS lock value received was 0.
  virtual bool isGpsUnlocked() = 0;
  // Whether wifi (bit 1 of the connection set) is connected.
  virtual bool isWifiConnected() = 0;
  // Whether mobile (bit 0 of the connection set) is connected.
  virtual bool isMobileConnected() = 0;
  // Takes an MCC/MNC text of the form "MCC|MNC|country" and stores its MCC/MNC part and, when it
  // has one, its country part. The spurious value "000|00|" is refused with a warning.
  virtual void updatePyraMccmnc(const std::string& mccmnc) = 0;
  // The MCC/MNC text, "MCC|MNC"; "-" until the first update.
  virtual std::string getMccMnc() = 0;
  // The country text; "cn" until an update carries one.
  virtual std::string getCountry() = 0;
  // Stores the tracking area code as given, an empty text included.
  virtual void updateTac(const std::string& tac) = 0;
  // The tracking area code; "-" until the first update.
  virtual std::string getTac() = 0;
  // Records the throttle state of the assistance-data download service.
  virtual void setPyraThrottleStatus(bool enabled) = 0;
  // The throttle state of the assistance-data download service; true until set.
  virtual bool getPyraThrottleStatus() = 0;
  // Marks the connection status as known (it already counts as known from construction on).
  virtual void setConnectionStatusKnown() = 0;
  // Always true: the connection status counts as known from construction on.
  virtual bool isConnectionStatusKnown() = 0;
  // Stores the NTRIP parameters of a DGNSS source start.
  virtual void startDgnssSource(const std::string& ntripParams) = 0;
  // Marks the DGNSS source as stopped, for good.
  virtual void stopDgnssSource() = 0;
  // Stores the latest NMEA text for the DGNSS correction server.
  virtual void updateNmeaToDgnssServer(const std::string& nmea) = 0;
  // The NTRIP parameters of the latest DGNSS source start; empty until the first start.
  virtual std::string getNtripParams() = 0;
  // The latest NMEA text for the DGNSS correction server; empty until the first update.
  virtual std::string getDgnssNmea() = 0;
  // Whether the DGNSS source has been stopped; once true it stays true.
  virtual bool isDgnssSourceStopped() = 0;

  virtual ~ISysInfoCache() = default;
};

// The process-wide cache. Created with its defaults on the first call (once, also when the first
// calls come from several threads at the same time); every call returns the same object, which is
// never destroyed. Never returns null; the caller must not delete it.
KIVO_SYSINFOCACHE_EXPORT ISysInfoCache* getSysInfoCache();

}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_SYS_INFO_CACHE_H_
