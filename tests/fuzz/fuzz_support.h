// What the fuzz targets share: a cache that checks every write the library makes and keeps a
// model of what its getters must answer, the client callback, exact copies of the inputs, and the
// expectations for an inbound message computed independently of the library's own readers (with
// the C library's number conversions and the standard streams' word splitting).
//
// A failed check prints what went wrong and aborts, which libFuzzer and the replay both report
// as a crash of that input.
#ifndef KIVO_SYSINFOCACHE_TESTS_FUZZ_FUZZ_SUPPORT_H_
#define KIVO_SYSINFOCACHE_TESTS_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/concurrent_sys_info_cache.h"
#include "kivo_sysinfocache/sys_info_cache.h"
#include "kivo_sysinfocache/sys_info_cache_hal_channel.h"

namespace kivo_sysinfocache {

class IpcListener;

namespace fuzz {

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define KIVO_FUZZ_CHECK(condition, ...)                             \
  do {                                                              \
    if (!(condition)) ::kivo_sysinfocache::fuzz::fail(__VA_ARGS__); \
  } while (0)

// The longest input a target takes; longer ones are skipped. Well above the largest datagram.
constexpr std::size_t kMaxInput = 1u << 20;

// One write of the library on the cache.
struct Write {
  enum Op {
    kConnectionStatus,
    kNetworkHandle,
    kGpsLock,
    kMccMnc,
    kTac,
    kThrottle,
    kStatusKnown,
    kStartDgnss,
    kStopDgnss,
    kNmea,
  };
  Op op;
  std::string text;     // kMccMnc, kTac, kStartDgnss, kNmea
  uint64_t number = 0;  // kConnectionStatus: the set; kNetworkHandle: the handle
  int64_t value = 0;    // kGpsLock; kThrottle (0 or 1); kNetworkHandle: the type
  int index = -1;       // kNetworkHandle
};

// The MCC/MNC text split by the cache's rules, stated per segment: a '+' starts a new segment
// and itself goes to the MCC/MNC. Inside a segment, with b the number of '|' before a character,
// counted modulo 256 (the cache's counter is 8 bits wide): a character other than '|' goes to the
// MCC/MNC when b is 0 or 1 and to the country when b is 2; a '|' goes to the country when b is 2
// (it ends the country) and to the MCC/MNC when b is 0 or 255. All else is dropped. The country
// collects over all segments; an update carries a country when any character went to it.
struct MccMncParts {
  std::string mccMnc;
  std::string country;
  bool hasCountry = false;
};
MccMncParts splitMccMnc(std::string_view text);

// The cache that the library writes to during one input: records each write, checks its
// arguments, applies it to a model, and forwards it.
class CheckingCache : public ConcurrentSysInfoCache {
 public:
  void updateConnectionStatus(uint64_t connections) override;
  void updateNetworkHandle(uint8_t index, uint64_t networkHandle, int networkType) override;
  void setGpsLock(int gpsLock) override;
  void updatePyraMccmnc(const std::string& mccmnc) override;
  void updateTac(const std::string& tac) override;
  void setPyraThrottleStatus(bool enabled) override;
  void setConnectionStatusKnown() override;
  void startDgnssSource(const std::string& ntripParams) override;
  void stopDgnssSource() override;
  void updateNmeaToDgnssServer(const std::string& nmea) override;

  const std::vector<Write>& writes() const { return mWrites; }
  // Every getter against the model.
  void checkState();

 private:
  struct Model {
    uint64_t connections = 0;
    uint64_t wifiHandle = kNoNetworkHandle;
    uint64_t mobileHandle = kNoNetworkHandle;
    bool mobileChanged = false;
    bool wifiChanged = false;
    bool gpsUnlocked = false;
    bool throttle = true;
    std::string mccMnc = "-";
    std::string country = "cn";
    std::string tac = "-";
    std::string ntrip;
    std::string nmea;
    bool dgnssStopped = false;
  };
  std::vector<Write> mWrites;
  Model mModel;
};

// Starts an input: a fresh cache behind getSysInfoCache(), no notifications recorded, the log
// capture emptied. On the first call also sets the log level to 5 (every line is formatted, into
// a capture that is never printed) and subscribes the process-wide channel to every kind, with
// the recording callback and no endpoints.
CheckingCache& beginInput();
// The bits the callback received since beginInput(). The callback itself checks that each is
// exactly one of the eight kinds.
const std::vector<uint32_t>& notifications();

SysInfoCacheHalChannel* channel();
// A listener on the process-wide channel, as the receiver holds it.
IpcListener& listener();

// A heap block of exactly `size` bytes holding the input, so that AddressSanitizer reports any
// read past it (for size 0, a block of no bytes at all).
std::unique_ptr<char[]> exactCopy(const uint8_t* data, std::size_t size);
std::unique_ptr<char[]> exactCopy(std::string_view prefix, const uint8_t* data, std::size_t size);

// Checks the writes and notifications of one delivered message of `bytes` (all delivered bytes)
// against the keyword it starts with.
void checkInboundMessage(std::string_view bytes);
// The same for a "connection" report handed to its parser: `bytes` are all its delivered bytes.
void checkConnectionReport(std::string_view bytes, std::size_t firstWrite,
                           std::size_t firstNotification);

}  // namespace fuzz
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_FUZZ_FUZZ_SUPPORT_H_
