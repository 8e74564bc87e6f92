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
// has been written, with no lock of the library held: it may read the cache, make requests and
// subscribe again. It should return quickly, since the next message waits for it. An exception
// that it throws is caught where the library calls it and logged as an error; the message is
// still applied in full (the rest of a report is written, a status response ends the handshake).
// A multi-line report notifies in the middle of its writes: a status response writes the GPS lock
// and calls back with SYSINFO_GPS_LOCK, then writes the connection set and the ten network entries
// and calls back with SYSINFO_CONNECTION_STATUS, and only then writes the TAC, the MCC/MNC and the
// known flag (with no callback of their own); so inside its SYSINFO_CONNECTION_STATUS callback the
// TAC and the MCC/MNC are still those from before the response. A "connection" report writes the
// connection set and the entries, then calls back with SYSINFO_CONNECTION_STATUS.
//
// Re-subscription and the callback: while a subscribeClient call replaces the endpoints, the old
// endpoint's thread may still be running the old callback when the new endpoint's thread calls the
// new one, so for that moment the callback can run on two threads at once. Until the call has
// stored the new subscription, a message that already reaches the new endpoint is delivered to the
// old callback and mask. Once subscribeClient has returned, the old endpoint delivers nothing more
// and its callback has returned, except when subscribeClient was called from inside that very
// callback: then only that call itself is still running on the old thread. Messages that the HAL
// side had sent to the old endpoint and that it had not delivered yet are lost with it (on the host
// platform, what waits in its socket's queue); a client that must not miss one asks for the status
// again after subscribing (requestStatusUpdate with `force`).
//
// fork: a process may fork at any moment, from any thread, whatever the library's threads (or the
// client's, inside a call of the library: subscribing, requesting, running the callback) are
// doing. The fork never waits for long: no lock that it takes is held while its thread waits for
// another thread. The library and the host platform hold those locks across the fork, so the
// child finds every one of them free, and what they guard whole. A callback
// that was running in the parent at the fork does not run on in the child, and nothing there
// waits for it. In the child, on its one thread, a client may read the cache, make requests
// (through the sender inherited from the parent), call the inbound handlers, subscribe under a
// name of its own and end with _exit or exit. The child receives nothing on the endpoint it
// inherited; the parent's endpoint and its delivery are left alone. To receive in the child,
// subscribe there under a name of its own (the parent's name stays the parent's while the parent
// lives); the new endpoint and the handshake's timers then work in the child, on threads of its
// own. Beyond the library, the rules of fork in a process with threads still hold (a lock of the
// client's own, or of another library, held by another thread at the fork stays held).
//
// Thread safety: every operation may be called from any thread.
#ifndef KIVO_SYSINFOCACHE_SYS_INFO_CACHE_HAL_CHANNEL_H_
#define KIVO_SYSINFOCACHE_SYS_INFO_CACHE_HAL_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kivo_sysinfocache/export.h"
#include "kivo_sysinfocache/sys_info_cache.h"

// Clang's thread-safety attributes on the channel's lock and the fields it guards, so that the
// project's own clang builds check them: they define KIVO_SYSINFOCACHE_THREAD_SAFETY_ANALYSIS
// together with -Wthread-safety (cmake/KivoThreadSafety.cmake). Everywhere else, a client's build
// included, they expand to nothing.
#if defined(__clang__) && defined(KIVO_SYSINFOCACHE_THREAD_SAFETY_ANALYSIS)
#define KIVO_SYSINFOCACHE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIVO_SYSINFOCACHE_THREAD_ANNOTATION(x)
#endif
#define KIVO_SYSINFOCACHE_CAPABILITY(kind) KIVO_SYSINFOCACHE_THREAD_ANNOTATION(capability(kind))
#define KIVO_SYSINFOCACHE_GUARDED_BY(lock) KIVO_SYSINFOCACHE_THREAD_ANNOTATION(guarded_by(lock))
#define KIVO_SYSINFOCACHE_REQUIRES(...) \
  KIVO_SYSINFOCACHE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KIVO_SYSINFOCACHE_EXCLUDES(...) \
  KIVO_SYSINFOCACHE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KIVO_SYSINFOCACHE_NO_THREAD_SAFETY_ANALYSIS \
  KIVO_SYSINFOCACHE_THREAD_ANNOTATION(no_thread_safety_analysis)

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
  // subscribes to nothing; a null callback is never called.
  //
  // Returns true once the new subscription is in place. Returns false for a refused name, with an
  // error line, changing nothing of the current subscription: one that holds a NUL byte (the
  // endpoint would get the name cut at it), one that names the HAL side's socket
  // "/dev/socket/location/socket_hal" (with or without the leading '/'), or one for which the
  // platform makes no receiving endpoint (a null receiver; on the host platform every name its
  // rules refuse, a folder it does not trust, a socket file that another live endpoint holds or a
  // bind that fails, each with a line of its own: kivo_host::checkEndpoint gives the same answer
  // beforehand). An endpoint that fails after the call has returned (on the host a receive that
  // fails, "receiver ... stops: ..."; on a platform that binds later, its bind) is told by the
  // platform's log lines only.
  //
  // Concurrent calls take effect one after the other, each whole: afterwards the name, mask,
  // callback and both endpoints are those of one of the calls.
  KIVO_SYSINFOCACHE_EXPORT bool subscribeClient(std::string& clientName, unsigned int mask,
                                                void (*callback)(sysInfoType))
      KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  // The same for a name that is const or a temporary (a string literal, say); since 1.2.
  KIVO_SYSINFOCACHE_EXPORT bool subscribeClient(const std::string& clientName, unsigned int mask,
                                                void (*callback)(sysInfoType))
      KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);

  // Asks the HAL side for a full status response. While no status response has been received the
  // request always goes out; afterwards only when `force` is true. `name` is not used: the request
  // carries the subscribed client name. Sends nothing before subscribeClient.
  KIVO_SYSINFOCACHE_EXPORT void requestStatusUpdate(const std::string& name, bool force)
      KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  // Asks the HAL side to connect the data backhaul on behalf of `name`. Returns whether the
  // request was sent; false before subscribeClient.
  KIVO_SYSINFOCACHE_EXPORT bool requestConnectBackhaul(const std::string& name)
      KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  // Asks the HAL side to disconnect the data backhaul on behalf of `name`. Returns whether the
  // request was sent; false before subscribeClient.
  KIVO_SYSINFOCACHE_EXPORT bool requestDisconnectBackhaul(const std::string& name)
      KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);

  // Inbound events: each writes its value into the cache and then notifies the client with its
  // kind. They normally run on the delivering thread; a client may call them too. A null text is
  // taken as the empty text.
  KIVO_SYSINFOCACHE_EXPORT void onMncMccUpdateEvent(const char* mccmnc)
      KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  KIVO_SYSINFOCACHE_EXPORT void onTacUpdateEvent(const char* tac)
      KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  KIVO_SYSINFOCACHE_EXPORT void onPyraThrottleStatusUpdateEvent(bool enabled)
      KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  KIVO_SYSINFOCACHE_EXPORT void onStartDgnssSourceEvent(const char* ntripParams)
      KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  KIVO_SYSINFOCACHE_EXPORT void onStopDgnssSourceEvent() KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  KIVO_SYSINFOCACHE_EXPORT void onUpdateDgnssNtripNmeaEvent(const char* nmea)
      KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);

  SysInfoCacheHalChannel(const SysInfoCacheHalChannel&) = delete;
  SysInfoCacheHalChannel& operator=(const SysInfoCacheHalChannel&) = delete;

 private:
  friend class IpcListener;
  friend class SysInfoCacheHalChannelTestPeer;

  SysInfoCacheHalChannel();
  ~SysInfoCacheHalChannel();

  // The multi-line reports: a "connection" report and a "respondStatus" status response.
  void onConnectionStatusUpdateEvent(const char* data, unsigned int length)
      KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  void onRespondStatusEvent(const char* data, unsigned int length)
      KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  // The bodies of the public onStartDgnssSourceEvent and onUpdateDgnssNtripNmeaEvent, for a text
  // that is a string already: the listener passes a buffer it reuses, so that a message allocates
  // nothing.
  void onStartDgnssSourceEvent(const std::string& ntripParams)
      KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  void onUpdateDgnssNtripNmeaEvent(const std::string& nmea) KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  // Calls the client's callback with `bit` when the mask holds it.
  void notify(sysInfoType bit) KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  // Stores the subscription's callback and mask for notify, which reads them without the lock.
  void storeSubscription(void (*callback)(sysInfoType), uint32_t mask)
      KIVO_SYSINFOCACHE_REQUIRES(mStateMutex);
  // The callback and the mask of one stored subscription, read without the lock: never a mask
  // bit with another subscription's callback.
  void readSubscription(void (*&callback)(sysInfoType),
                        uint32_t& mask) KIVO_SYSINFOCACHE_NO_THREAD_SAFETY_ANALYSIS;
  // Arms the handshake retry while no status response has been received.
  void armHandshakeRetry() KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  // Ends the handshake for good: stops and destroys the retry timer.
  void endHandshake() KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  // Does what is pending for the retry timer (arm it; stop and destroy it once retired), with
  // mStateMutex released around every call of the timer. Entered and left with the lock held, by
  // the one thread that sets mRetryTimerInUse.
  void workRetryTimer() KIVO_SYSINFOCACHE_REQUIRES(mStateMutex);
  bool sendRequest(const std::string& text) KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  // The status request's text with the handshake-done flag `handshakeDone` and the subscribed name.
  std::string statusRequestText(bool handshakeDone) KIVO_SYSINFOCACHE_REQUIRES(mStateMutex);
  // Whether the first complete status response has ended the handshake.
  bool isHandshakeDone() KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);
  // Sends a forced status request that carries `handshakeDone` as its flag (that of the moment its
  // "halinit" was handled) and the subscribed name.
  void sendForcedStatusRequest(bool handshakeDone) KIVO_SYSINFOCACHE_EXCLUDES(mStateMutex);

  // A std::mutex under a name that clang's thread-safety analysis knows as a lock.
  typedef std::mutex StateMutex KIVO_SYSINFOCACHE_CAPABILITY("mutex");

  // mStateMutex guards every field below. It is held only to read or write them; never while
  // sending, starting or stopping a timer, calling the cache or the client, or waiting for a
  // timer callback to finish, so it is never held with the cache mutex or the platform's locks.
  // The callback and the mask are written under it (storeSubscription) and read by each
  // notification without it (readSubscription), through mSubscriptionVersion.
  StateMutex mStateMutex;
  // null: handshake done
  std::unique_ptr<SysInfoCacheTimer> mHandshakeRetryTimer KIVO_SYSINFOCACHE_GUARDED_BY(mStateMutex);
  // The retry timer is started, stopped and destroyed by one thread at a time, the one that set
  // mRetryTimerInUse; it does the work that other threads leave while it is busy: an arm
  // (mRetryArmPending) or the retired timer of the ended handshake (mRetiredRetryTimer).
  bool mRetryTimerInUse KIVO_SYSINFOCACHE_GUARDED_BY(mStateMutex) = false;
  bool mRetryArmPending KIVO_SYSINFOCACHE_GUARDED_BY(mStateMutex) = false;
  std::unique_ptr<SysInfoCacheTimer> mRetiredRetryTimer KIVO_SYSINFOCACHE_GUARDED_BY(mStateMutex);
  std::shared_ptr<loc_util::LocIpcSender> mSender KIVO_SYSINFOCACHE_GUARDED_BY(mStateMutex);
  std::unique_ptr<loc_util::LocIpcRecver> mRecver KIVO_SYSINFOCACHE_GUARDED_BY(mStateMutex);
  std::atomic<void (*)(sysInfoType)> mClientCallback KIVO_SYSINFOCACHE_GUARDED_BY(mStateMutex){
      nullptr};
  std::atomic<uint32_t> mClientMask KIVO_SYSINFOCACHE_GUARDED_BY(mStateMutex){0};
  // Odd while storeSubscription writes the callback and the mask, one more after each write: a
  // reader that sees the same even count before and after its reads has one subscription's pair.
  std::atomic<uint32_t> mSubscriptionVersion{0};
  std::string mClientName KIVO_SYSINFOCACHE_GUARDED_BY(mStateMutex);
};

}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_SYS_INFO_CACHE_HAL_CHANNEL_H_
