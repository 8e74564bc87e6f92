// Access control of the host platform's receivers: which senders' datagrams they accept, by the
// user id that the kernel reports with each datagram. Off by default: every sender is accepted.
// Everything here may be called from any thread.
//
//   KIVO_HOST_ALLOWED_SENDER_UIDS=0,1000  receivers accept a datagram only when the user id that
//                                         the kernel reports with it (SO_PASSCRED,
//                                         SCM_CREDENTIALS) is in this comma-separated list; any
//                                         other datagram is dropped with a warning line. Unset or
//                                         empty: every sender is accepted. An entry that is not a
//                                         user id is ignored with a warning; a list in which none
//                                         is valid accepts no sender. A receiver asks for
//                                         credentials before it binds, so every datagram has
//                                         them; one without credentials (pid 0) comes from
//                                         nobody and is refused. Uid 65534 with a pid is that
//                                         user where the user namespace maps every uid; in
//                                         another namespace, where it may stand for an
//                                         unmappable user, it counts as no credentials. The
//                                         list is kept sorted: a lookup costs a few
//                                         comparisons, however long the list.
//
// The list names the peers: while it is on, a sender of this process also sends only to a socket
// file whose owner it names (without it, to one of root, this user or the owner of the socket's
// folder; see "Local IPC" in kivo_host/host_platform.h).
//
// The variable is read on first use together with those of the fault injection
// (kivo_host/fault_injection.h, whose readFaultInjectionEnvironment reads it again and whose
// ScopedFaultInjection puts the list back too); the setters below win over it.
#ifndef KIVO_HOST_SENDER_ACCESS_H_
#define KIVO_HOST_SENDER_ACCESS_H_

#include <vector>

namespace kivo_host {

// Accepts only datagrams from these user ids (an empty list: none at all).
void setAllowedSenderUids(const std::vector<unsigned int>& uids);
// Accepts datagrams from every sender again (the default).
void acceptAllSenders();
// Whether the sender restriction is on, and whether a datagram from `uid` passes it now.
bool senderUidRestricted();
bool senderUidAllowed(unsigned int uid);

}  // namespace kivo_host

#endif  // KIVO_HOST_SENDER_ACCESS_H_
