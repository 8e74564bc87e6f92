// The sender access control (kivo_host/sender_access.h) as the fault injection uses it (its
// variable is read and its state saved together with the fault settings, ipc_faults.cc) and as a
// sender judges the owner of its peer's socket file. Internal to the host platform.
#ifndef KIVO_HOST_SENDER_ACCESS_INTERNAL_H_
#define KIVO_HOST_SENDER_ACCESS_INTERNAL_H_

#include <vector>

#include "host_internal.h"

namespace kivo_host {
namespace KIVO_HOST_INTERNAL detail {

// Reads KIVO_HOST_ALLOWED_SENDER_UIDS into the allow-list (unset or empty: every sender).
void readAllowedSenderUids();
// The restriction and its list as they are now.
void saveSenderAccess(bool& restricted, std::vector<unsigned int>& uids);

// Whether a socket file that belongs to `owner`, in a folder that belongs to `folderOwner`, may be
// the peer a sender sends to. With the allow-list on, only a uid it names may be: the uids it lets
// in are those of the peers. Without it, root, this process's user and the folder's owner may be:
// the users whom the folder trust already trusts with the socket files there.
bool socketOwnerMayBePeer(unsigned int owner, unsigned int folderOwner);

// Reads the fault injection's environment, the allow-list's variable included, if not done yet
// (ipc_faults.cc): the sender access reads it on its first use as the fault tools do.
void readFaultEnvironmentOnce();

}  // namespace detail
}  // namespace kivo_host

#endif  // KIVO_HOST_SENDER_ACCESS_INTERNAL_H_
