// What a received datagram carries besides its bytes: the sender's credentials, which the
// receiver's sender access control judges, and file descriptors, which nobody here takes and which
// are closed at once. Internal to the host platform.
#ifndef KIVO_HOST_RECEIVE_CREDENTIALS_H_
#define KIVO_HOST_RECEIVE_CREDENTIALS_H_

#include <sys/socket.h>
#include <sys/types.h>

#include "host_internal.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {

// The kernel's overflow user id: what it reports with pid 0 for a datagram that carries no
// credentials (sent before its receiver asked for them), and, with the sender's pid, for a user
// that this process's user namespace cannot map.
constexpr uid_t kOverflowUid = 65534;

// Reads the control messages of a received datagram: the sender's credentials, if the kernel
// gave real ones, and every file descriptor that a sender passed along, which is closed at once:
// nobody here takes them. With SO_PASSCRED the kernel attaches credentials to every datagram; a
// pid of 0 means the datagram carries none. Uid 65534 with a pid is a real sender running as that
// uid where every uid is mapped, and stands for an unmappable user otherwise, which counts as
// none (deliverOne says so). Runs on every received datagram before it is judged, so that none is
// kept open whatever happens to the datagram.
bool takeCredentials(msghdr& message, ucred& credentials);

}  // namespace host_ipc
}  // namespace loc_util

#endif  // KIVO_HOST_RECEIVE_CREDENTIALS_H_
