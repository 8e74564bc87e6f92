// The fault injection of the host platform's local IPC, as the entry points use it (the settings
// themselves are declared in kivo_host/fault_injection.h). Internal to the host platform.
#ifndef KIVO_HOST_IPC_FAULTS_H_
#define KIVO_HOST_IPC_FAULTS_H_

#include <atomic>
#include <cstddef>
#include <string>

#include "host_internal.h"

namespace kivo_host {
namespace KIVO_HOST_INTERNAL detail {

// What a send must do besides sending: bits of kSendHookArmed (a ScopedSendHook lives),
// kSendFailArmed (fail-every-Nth-send is on) and kSendSettingsUnread (the environment's fault
// settings have not been read yet). 0 keeps LocIpc::send down to one relaxed load before the send.
enum : unsigned int { kSendHookArmed = 1u, kSendFailArmed = 2u, kSendSettingsUnread = 4u };
extern std::atomic<unsigned int> gSendArmed;

inline bool sendArmed() { return gSendArmed.load(std::memory_order_relaxed) != 0; }

// The armed part of a send: runs the send hook, then counts the send for the fail-every-Nth
// setting (logging a send that fails on purpose). False when the send must fail.
bool runArmedSend(const std::string& path, const unsigned char* data, unsigned int length);

// The faults of a delivery, applied by the delivering thread to a datagram that passed its checks.
// Whether the drop-every-Nth setting drops the `ordinal`th such datagram of a receiver (of `size`
// bytes, to the socket `logPath` as log lines quote it); it writes the warning line when it does.
bool dropDeliveryOnPurpose(unsigned long long ordinal, std::size_t size,
                           const std::string& logPath);
// Waits the delivery delay, if one is set, before a delivery on the receiving socket `fd`; cut
// short when the receiver is destroyed (`stopping` set, and the socket shut down for reading,
// which no queued datagram does). False when it was.
bool waitBeforeDelivery(int fd, const std::atomic<bool>& stopping);

}  // namespace detail
}  // namespace kivo_host

#endif  // KIVO_HOST_IPC_FAULTS_H_
