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

// The forced requests that "halinit" asked for and the timer thread has not made yet, counted by
// the handshake flag that each carries (a type of the library's own, so that its shared_ptr's type
// information stays inside the library). Flag 0 requests always come before flag 1 ones: the
// handshake ends once and for good.
struct PendingForcedRequests {
  // The count of flag 0 requests in the upper half, of flag 1 requests in the lower. A count that
  // is full takes no more: a request beyond 2^32 - 1 waiting ones of its flag is dropped.
  std::atomic<uint64_t> counts{0};
  static constexpr uint64_t kOneWithFlag0 = uint64_t{1} << 32;
  static constexpr uint64_t kOneWithFlag1 = 1;
};

class IpcListener : public loc_util::ILocIpcListener {
 public:
  // Keeps its own copy of the client name, so that nothing depends on the lifetime of the
  // caller's string.
  IpcListener(SysInfoCacheHalChannel* channel, std::string& clientName);
  ~IpcListener() override;

  // Sends a status request at once and arms the handshake retry, both from timers, once the
  // subscription that made this listener is stored; when the endpoint is ready before that,
  // onSubscriptionStored does it.
  void onListenerReady() override;
  // Called by subscribeClient once it has stored the subscription that this listener belongs to.
  void onSubscriptionStored();
  // Dispatches one inbound message of `length` bytes. Reads nothing past `length`. A "halinit"
  // leaves its status request to the timer thread (forceStatusRequestFromTimer).
  KIVO_SYSINFOCACHE_EXPORT void onReceive(const char* data, unsigned int length,
                                          const loc_util::LocIpcRecver* recver) override;

 private:
  // The forced status request of a "halinit", made on the timer thread: its send may wait for room
  // in the HAL side's queue, up to the send time-out, and the next message must not wait for it.
  // Every "halinit" still gets a request of its own, one after the other, from one timer at a time,
  // carrying the handshake flag of the moment the "halinit" was handled.
  void forceStatusRequestFromTimer();
  // The timer's part: sends the requests counted in `pending`, flag 0 ones first, until none is
  // left. One that cannot be made (no memory) is dropped with an error line and still counted
  // down, so that the count never sticks and the next "halinit" makes a timer again. Touches no
  // listener: it may run after the listener is gone.
  static void sendForcedRequests(SysInfoCacheHalChannel* channel, PendingForcedRequests& pending);
  // The Request Status timer and the handshake retry.
  void startHandshake();

  // Whether the endpoint is ready and the subscription stored: the handshake starts when both
  // are, on the thread that sees the second of them.
  enum HandshakeStart : int { kWaiting, kReadyFirst, kStored };
  std::atomic<int> mHandshakeStart{kWaiting};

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
