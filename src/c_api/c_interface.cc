// The C interface (include/kivo_sysinfocache/c.h) over the C++ one. Every function catches every
// exception at the boundary and maps it to a return code. The C++ channel calls a plain
// void(*)(sysInfoType) without user data, so this layer keeps the C callback, its user data and
// its mask itself and subscribes a trampoline that calls them.
#include "kivo_sysinfocache/c.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include <pthread.h>

#include "fork/library_fork_locks.h"
#include "kivo_sync/mutex.h"
#include "kivo_sysinfocache/sys_info_cache.h"
#include "kivo_sysinfocache/sys_info_cache_hal_channel.h"
#include "kivo_sysinfocache/version.h"

namespace kivo_sysinfocache {
namespace {

using Lock = kivo_sync::MutexLock<kivo_sync::Mutex>;

// The C subscription and the calls of it that are running. A call copies the callback, the user
// data and the generation under the lock and runs the callback without it. Replacing the
// subscription moves the running calls to `retiredCalls` and waits until every one of them has
// returned, except those of threads that are themselves waiting here from inside a callback
// (their frames are counted in `waivingFrames`), so that the previous user data is unused once
// the replacement returns.
struct CSubscription {
  kivo_sync::Mutex mutex;
  kivo_sync::CondVar retiredDone;
  kivo_sysinfocache_callback callback KIVO_GUARDED_BY(mutex) = nullptr;
  void* userData KIVO_GUARDED_BY(mutex) = nullptr;
  uint32_t mask KIVO_GUARDED_BY(mutex) = 0;
  // Raised by every replacement; a call of an older generation is a retired one.
  uint64_t generation KIVO_GUARDED_BY(mutex) = 0;
  int currentCalls KIVO_GUARDED_BY(mutex) = 0;
  int retiredCalls KIVO_GUARDED_BY(mutex) = 0;
  int waivingFrames KIVO_GUARDED_BY(mutex) = 0;
};

// Makes subscribe and clear_callback calls from outside a callback take effect one after the
// other. Not taken from inside a callback: the C++ subscribeClient of another thread may be
// waiting for that very callback to return. Held across waits for other threads (the destruction
// of the receiver replaced, the running calls of the callback replaced), so the fork does not take
// it; a child gets it fresh (fork/library_fork_locks.h).
kivo_sync::Mutex gReplaceMutex;

// How many callback calls this thread is inside of.
thread_local int tCallDepth = 0;

void resetInForkedChild();

// Never destroyed: a delivering thread may still call the trampoline while the process exits.
// Made before either lock is used, so that both are registered for fork: the subscription's lock
// is held across a fork, the replacement lock made fresh in a child (fork/library_fork_locks.h).
CSubscription& subscription() {
  static CSubscription* const instance = [] {
    auto* made = new CSubscription();
    LibraryForkLocks::addFreshInChild(gReplaceMutex);
    LibraryForkLocks::add(kForkRankCSubscription, made->mutex);
    // Registered after the library's fork handlers, so that in the child it runs after they have
    // let go of the locks.
    ::pthread_atfork(nullptr, nullptr, &resetInForkedChild);
    return made;
  }();
  return *instance;
}

// Made when the C library is loaded, so that no first call in a running program is in the middle
// of making it when another thread forks (a child would find its initialisation held for good).
const bool gSubscriptionMadeAtLoad = (subscription(), true);

// In a forked child only the forking thread goes on: the calls that other threads were running
// at the fork never return there, and a replacement would wait for them for good. Every call
// that was running becomes a retired one of which only the forking thread's own frames remain,
// and the condition variable forgets the parent's threads that waited on it.
void resetInForkedChild() KIVO_NO_THREAD_SAFETY_ANALYSIS {
  CSubscription& s = subscription();
  s.retiredDone.resetInChild();
  ++s.generation;
  s.currentCalls = 0;
  s.retiredCalls = tCallDepth;
  s.waivingFrames = 0;
}

// Counts a running call on this thread while it lives, also when the callback unwinds.
class CallFrame {
 public:
  CallFrame() { ++tCallDepth; }
  ~CallFrame() { --tCallDepth; }
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;
};

// Ends the bookkeeping of one call of `generation` when it goes out of scope.
class RunningCall {
 public:
  explicit RunningCall(uint64_t generation) : mGeneration(generation) {}
  ~RunningCall() {
    CSubscription& s = subscription();
    Lock lock(s.mutex);
    if (mGeneration == s.generation) {
      --s.currentCalls;
    } else {
      --s.retiredCalls;
      s.retiredDone.notifyAll();
    }
  }
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;

 private:
  const uint64_t mGeneration;
};

// What the C++ channel calls, on its delivering thread.
void trampoline(sysInfoType kind) {
  CSubscription& s = subscription();
  kivo_sysinfocache_callback callback = nullptr;
  void* userData = nullptr;
  uint64_t generation = 0;
  {
    Lock lock(s.mutex);
    if (s.callback == nullptr || (s.mask & static_cast<uint32_t>(kind)) == 0) return;
    callback = s.callback;
    userData = s.userData;
    generation = s.generation;
    ++s.currentCalls;
  }
  RunningCall running(generation);
  CallFrame frame;
  callback(static_cast<uint32_t>(kind), userData);
}

// Installs the new C subscription and waits until no call of an earlier one runs on another
// thread (see CSubscription).
void replaceSubscription(kivo_sysinfocache_callback callback, void* userData, uint32_t mask) {
  CSubscription& s = subscription();
  Lock lock(s.mutex);
  s.callback = callback;
  s.userData = userData;
  s.mask = mask;
  ++s.generation;
  s.retiredCalls += s.currentCalls;
  s.currentCalls = 0;
  const int ownFrames = tCallDepth;
  s.waivingFrames += ownFrames;
  // A waiter leaving changes the count that the others compare with.
  s.retiredDone.notifyAll();
  while (s.retiredCalls > s.waivingFrames) s.retiredDone.wait(s.mutex);
  s.waivingFrames -= ownFrames;
}

// Runs `body` and maps what it throws to a return code.
template <typename Body>
int guarded(Body body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return KIVO_SYSINFOCACHE_E_NO_MEMORY;
  } catch (...) {
    return KIVO_SYSINFOCACHE_E_INTERNAL;
  }
}

template <typename Value, typename Getter>
int getValue(Value* value, Getter getter) noexcept {
  if (value == nullptr) return KIVO_SYSINFOCACHE_E_NULL;
  return guarded([&] {
    *value = getter(*getSysInfoCache());
    return KIVO_SYSINFOCACHE_OK;
  });
}

template <typename Getter>
int getFlag(int* value, Getter getter) noexcept {
  return getValue(value, [&](ISysInfoCache& cache) { return getter(cache) ? 1 : 0; });
}

template <typename Getter>
int getText(char* buffer, size_t size, size_t* length, Getter getter) noexcept {
  if (buffer == nullptr && size > 0) return KIVO_SYSINFOCACHE_E_NULL;
  return guarded([&] {
    const std::string text = getter(*getSysInfoCache());
    if (length != nullptr) *length = text.size();
    if (size == 0) return text.empty() ? KIVO_SYSINFOCACHE_OK : KIVO_SYSINFOCACHE_CUT;
    const size_t copied = text.size() < size ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), copied);
    buffer[copied] = '\0';
    return copied == text.size() ? KIVO_SYSINFOCACHE_OK : KIVO_SYSINFOCACHE_CUT;
  });
}

int requestBackhaul(const char* name, bool connect) noexcept {
  if (name == nullptr) return KIVO_SYSINFOCACHE_E_NULL;
  return guarded([&] {
    const std::string text(name);
    SysInfoCacheHalChannel* channel = SysInfoCacheHalChannel::getInstance();
    const bool sent =
        connect ? channel->requestConnectBackhaul(text) : channel->requestDisconnectBackhaul(text);
    return sent ? KIVO_SYSINFOCACHE_OK : KIVO_SYSINFOCACHE_E_NOT_SENT;
  });
}

}  // namespace
}  // namespace kivo_sysinfocache

using kivo_sysinfocache::ISysInfoCache;

extern "C" {

int kivo_sysinfocache_version(const char** text) {
  if (text != nullptr) *text = KIVO_SYSINFOCACHE_VERSION_STRING;
  return KIVO_SYSINFOCACHE_VERSION;
}

int kivo_sysinfocache_is_mobile_status_changed(int* value) {
  return kivo_sysinfocache::getFlag(value,
                                    [](ISysInfoCache& c) { return c.isMobileStatusChanged(); });
}
int kivo_sysinfocache_is_wifi_status_changed(int* value) {
  return kivo_sysinfocache::getFlag(value,
                                    [](ISysInfoCache& c) { return c.isWifiStatusChanged(); });
}
int kivo_sysinfocache_get_active_handle(uint64_t* value) {
  return kivo_sysinfocache::getValue(value, [](ISysInfoCache& c) { return c.getActiveHandle(); });
}
int kivo_sysinfocache_is_connected(int* value) {
  return kivo_sysinfocache::getFlag(value, [](ISysInfoCache& c) { return c.isConnected(); });
}
int kivo_sysinfocache_is_gps_unlocked(int* value) {
  return kivo_sysinfocache::getFlag(value, [](ISysInfoCache& c) { return c.isGpsUnlocked(); });
}
int kivo_sysinfocache_is_wifi_connected(int* value) {
  return kivo_sysinfocache::getFlag(value, [](ISysInfoCache& c) { return c.isWifiConnected(); });
}
int kivo_sysinfocache_is_mobile_connected(int* value) {
  return kivo_sysinfocache::getFlag(value, [](ISysInfoCache& c) { return c.isMobileConnected(); });
}
int kivo_sysinfocache_get_pyra_throttle_status(int* value) {
  return kivo_sysinfocache::getFlag(value,
                                    [](ISysInfoCache& c) { return c.getPyraThrottleStatus(); });
}
int kivo_sysinfocache_is_connection_status_known(int* value) {
  return kivo_sysinfocache::getFlag(value,
                                    [](ISysInfoCache& c) { return c.isConnectionStatusKnown(); });
}
int kivo_sysinfocache_is_dgnss_source_stopped(int* value) {
  return kivo_sysinfocache::getFlag(value,
                                    [](ISysInfoCache& c) { return c.isDgnssSourceStopped(); });
}

int kivo_sysinfocache_get_mcc_mnc(char* buffer, size_t size, size_t* length) {
  return kivo_sysinfocache::getText(buffer, size, length,
                                    [](ISysInfoCache& c) { return c.getMccMnc(); });
}
int kivo_sysinfocache_get_country(char* buffer, size_t size, size_t* length) {
  return kivo_sysinfocache::getText(buffer, size, length,
                                    [](ISysInfoCache& c) { return c.getCountry(); });
}
int kivo_sysinfocache_get_tac(char* buffer, size_t size, size_t* length) {
  return kivo_sysinfocache::getText(buffer, size, length,
                                    [](ISysInfoCache& c) { return c.getTac(); });
}
int kivo_sysinfocache_get_ntrip_params(char* buffer, size_t size, size_t* length) {
  return kivo_sysinfocache::getText(buffer, size, length,
                                    [](ISysInfoCache& c) { return c.getNtripParams(); });
}
int kivo_sysinfocache_get_dgnss_nmea(char* buffer, size_t size, size_t* length) {
  return kivo_sysinfocache::getText(buffer, size, length,
                                    [](ISysInfoCache& c) { return c.getDgnssNmea(); });
}

int kivo_sysinfocache_subscribe(const char* client_name, uint32_t mask,
                                kivo_sysinfocache_callback callback, void* user_data) {
  if (client_name == nullptr) return KIVO_SYSINFOCACHE_E_NULL;
  return kivo_sysinfocache::guarded([&] {
    using kivo_sysinfocache::gReplaceMutex;
    std::string name(client_name);
    // The C++ subscription first: should it fail, the C one stays as it was. Until the C one is
    // replaced below, the new endpoint's deliveries reach the previous callback.
    // A refused name changes nothing, the C subscription included.
    auto replace = [&] {
      if (!kivo_sysinfocache::SysInfoCacheHalChannel::getInstance()->subscribeClient(
              name, mask, &kivo_sysinfocache::trampoline)) {
        return KIVO_SYSINFOCACHE_E_REFUSED;
      }
      kivo_sysinfocache::replaceSubscription(callback, user_data, mask);
      return KIVO_SYSINFOCACHE_OK;
    };
    (void)kivo_sysinfocache::subscription();  // lists the locks for fork before either is taken
    if (kivo_sysinfocache::tCallDepth > 0) return replace();
    kivo_sysinfocache::Lock lock(gReplaceMutex);
    return replace();
  });
}

int kivo_sysinfocache_clear_callback(void) {
  return kivo_sysinfocache::guarded([] {
    (void)kivo_sysinfocache::subscription();  // lists the locks for fork before either is taken
    if (kivo_sysinfocache::tCallDepth > 0) {
      kivo_sysinfocache::replaceSubscription(nullptr, nullptr, 0);
    } else {
      kivo_sysinfocache::Lock lock(kivo_sysinfocache::gReplaceMutex);
      kivo_sysinfocache::replaceSubscription(nullptr, nullptr, 0);
    }
    return KIVO_SYSINFOCACHE_OK;
  });
}

int kivo_sysinfocache_request_status(int force) {
  return kivo_sysinfocache::guarded([&] {
    // The name argument is not used: the request carries the subscribed client name.
    kivo_sysinfocache::SysInfoCacheHalChannel::getInstance()->requestStatusUpdate(std::string(),
                                                                                  force != 0);
    return KIVO_SYSINFOCACHE_OK;
  });
}

int kivo_sysinfocache_request_connect_backhaul(const char* name) {
  return kivo_sysinfocache::requestBackhaul(name, true);
}
int kivo_sysinfocache_request_disconnect_backhaul(const char* name) {
  return kivo_sysinfocache::requestBackhaul(name, false);
}

}  // extern "C"
