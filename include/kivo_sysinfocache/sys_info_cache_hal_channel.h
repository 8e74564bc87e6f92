// The library's one channel to the HAL-side service.
//
// A client obtains the channel with getInstance() and subscribes once with subscribeClient(). From
// then on the channel receives the HAL side's messages on a receiving endpoint named after the
// client, writes their values into the cache returned by getSysInfoCache(), and calls the client's
// callback with the kind of information updated. As soon as the endpoint is ready the channel asks
// the HAL side for its status: once at once and once more after about 1000 ms, until the first
// complete status response arrives.
//
// The client callback runs synchronously on the IPC facility's delivering thread, after the cache
// has been written, with no lock of the library held: it may read the cache and make requests. It
// should return quickly, since the next message waits for it.
//
// Thread safety: every operation may be called from any thread.
#ifndef KIVO_SYSINFOCACHE_SYS_INFO_CACHE_HAL_CHANNEL_H_
#define KIVO_SYSINFOCACHE_SYS_INFO_CACHE_HAL_CHANNEL_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kivo_sysinfocache/export.h"
#include "kivo_sysinfocache/sys_info_cache.h"

namespace loc_util {
class LocIpcSender;
class LocIpcRecver;
}  // namespace loc_util

namespace kivo_sysinfocache {

class IpcListener;
class SysInfoCacheTimer;

class SysInfoCacheHalChannel {
 public:
  // The channel, created with its handshake retry timer on the first call; the same pointer on
  // every call. Never null; never destroyed.
  KIVO_SYSINFOCACHE_EXPORT static SysInfoCacheHalChannel* getInstance();

  // Subscribes `callback` to the kinds in `mask` (an OR of sysInfoType bits) under the client name
  // `clientName`, which names the client's receiving endpoint and is carried by every status
  // request. A later call replaces the endpoints, the callback, the mask and the name. A mask of 0
  // subscribes to nothing; a null callback is never called. Always returns true.
  KIVO_SYSINFOCACHE_EXPORT bool subscribeClient(std::string& clientName, unsigned int mask,
                                                void (*callback)(sysInfoType));

  // Asks the HAL side for a full status response. While no status response has been received the
  // request always goes out; afterwards only when `force` is true. `name` is not used: the request
  // carries the subscribed client name. Sends nothing before subscribeClient.
  KIVO_SYSINFOCACHE_EXPORT void requestStatusUpdate(const std::string& name, bool force);
  // Asks the HAL side to connect the data backhaul on behalf of `name`. Returns whether the
  // request was sent; false before subscribeClient.
  KIVO_SYSINFOCACHE_EXPORT bool requestConnectBackhaul(const std::string& name);
  // Asks the HAL side to disconnect the data backhaul on behalf of `name`. Returns whether the
  // request was sent; false before subscribeClient.
  KIVO_SYSINFOCACHE_EXPORT bool requestDisconnectBackhaul(const std::string& name);

  // Inbound events: each writes its value into the cache and then notifies the client with its
  // kind. They normally run on the delivering thread; a client may call them too. A null text is
  // taken as the empty text.
  KIVO_SYSINFOCACHE_EXPORT void onMncMccUpdateEvent(const char* mccmnc);
  KIVO_SYSINFOCACHE_EXPORT void onTacUpdateEvent(const char* tac);
  KIVO_SYSINFOCACHE_EXPORT void onPyraThrottleStatusUpdateEvent(bool enabled);
  KIVO_SYSINFOCACHE_EXPORT void onStartDgnssSourceEvent(const char* ntripParams);
  KIVO_SYSINFOCACHE_EXPORT void onStopDgnssSourceEvent();
  KIVO_SYSINFOCACHE_EXPORT void onUpdateDgnssNtripNmeaEvent(const char* nmea);

  SysInfoCacheHalChannel(const SysInfoCacheHalChannel&) = delete;
  SysInfoCacheHalChannel& operator=(const SysInfoCacheHalChannel&) = delete;

 private:
  friend class IpcListener;
  friend class SysInfoCacheHalChannelTestPeer;

  SysInfoCacheHalChannel();
  ~SysInfoCacheHalChannel();

  // The multi-line reports: a "connection" report and a "respondStatus" status response.
  void onConnectionStatusUpdateEvent(const char* data, unsigned int length);
  void onRespondStatusEvent(const char* data, unsigned int length);
  // The bodies of the two handlers above, for a text that is a string already: the listener
  // passes a buffer it reuses, so that a message allocates nothing.
  void onStartDgnssSourceEvent(const std::string& ntripParams);
  void onUpdateDgnssNtripNmeaEvent(const std::string& nmea);
  // Calls the client's callback with `bit` when the mask holds it.
  void notify(sysInfoType bit);
  // Arms the handshake retry while no status response has been received.
  void armHandshakeRetry();
  // Ends the handshake for good: stops and destroys the retry timer.
  void endHandshake();
  // Does what is pending for the retry timer (arm it; stop and destroy it once retired), with
  // mStateMutex released around every call of the timer. Entered with the lock held by the one
  // thread that sets mRetryTimerInUse.
  void workRetryTimer(std::unique_lock<std::mutex>& lock);
  bool sendRequest(const std::string& text);

  // mStateMutex guards every field below. It is held only to read or write them; never while
  // sending, starting or stopping a timer, calling the cache or the client, or waiting for a
  // timer callback to finish, so it is never held with the cache mutex or the platform's locks.
  // Unlike the library's other locks it is a plain std::mutex that clang's thread-safety analysis
  // does not check: the annotated lock types (src/sync/kivo_sync/mutex.h) are internal and stay
  // out of this installed header.
  std::mutex mStateMutex;
  std::unique_ptr<SysInfoCacheTimer> mHandshakeRetryTimer;  // null: handshake done
  // The retry timer is started, stopped and destroyed by one thread at a time, the one that set
  // mRetryTimerInUse; it does the work that other threads leave while it is busy: an arm
  // (mRetryArmPending) or the retired timer of the ended handshake (mRetiredRetryTimer).
  bool mRetryTimerInUse = false;
  bool mRetryArmPending = false;
  std::unique_ptr<SysInfoCacheTimer> mRetiredRetryTimer;
  std::shared_ptr<loc_util::LocIpcSender> mSender;
  std::unique_ptr<loc_util::LocIpcRecver> mRecver;
  void (*mClientCallback)(sysInfoType) = nullptr;
  uint32_t mClientMask = 0;
  std::string mClientName;
};

}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_SYS_INFO_CACHE_HAL_CHANNEL_H_
