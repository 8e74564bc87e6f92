// The listener of the client's receiving endpoint: starts the status handshake when the endpoint
// is ready and dispatches every inbound message by its leading keyword.
#ifndef KIVO_SYSINFOCACHE_CHANNEL_IPC_LISTENER_H_
#define KIVO_SYSINFOCACHE_CHANNEL_IPC_LISTENER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kivo_sysinfocache/export.h"
#include "kivo_sysinfocache/sys_info_cache_hal_channel.h"
#include "platform/loc_ipc.h"

namespace kivo_sysinfocache {

// The forced requests that "halinit" asked for and the timer thread has not made yet (a type of
// the library's own, so that its shared_ptr's type information stays inside the library).
struct PendingForcedRequests {
  std::atomic<uint64_t> count{0};
};

class IpcListener : public loc_util::ILocIpcListener {
 public:
  // Keeps its own copy of the client name, so that nothing depends on the lifetime of the
  // caller's string.
  IpcListener(SysInfoCacheHalChannel* channel, std::string& clientName);
  ~IpcListener() override;

  // Sends a status request at once and arms the handshake retry, both from timers.
  void onListenerReady() override;
  // Dispatches one inbound message of `length` bytes. Reads nothing past `length`. A "halinit"
  // leaves its status request to the timer thread (forceStatusRequestFromTimer).
  KIVO_SYSINFOCACHE_EXPORT void onReceive(const char* data, unsigned int length,
                                          const loc_util::LocIpcRecver* recver) override;

 private:
  // The forced status request of a "halinit", made on the timer thread: its send may wait for room
  // in the HAL side's queue, up to the send time-out, and the next message must not wait for it.
  // Every "halinit" still gets a request of its own, one after the other, from one timer at a time.
  void forceStatusRequestFromTimer();

  SysInfoCacheHalChannel* const mChannel;
  const std::string mClientName;
  // A text buffer kept from message to message, so that a message whose text the cache stores
  // costs no allocation of its own. Whoever sets mTextInUse owns mText until it clears the flag:
  // the delivering thread, normally; a concurrent call (a client calling onReceive itself) finds
  // it set and uses a string of its own.
  std::atomic<bool> mTextInUse{false};
  std::string mText;
  // Shared with the timer's callback, which may run after the listener is gone.
  const std::shared_ptr<PendingForcedRequests> mForcedRequests =
      std::make_shared<PendingForcedRequests>();
};

}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_CHANNEL_IPC_LISTENER_H_
