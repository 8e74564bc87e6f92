// Access control of the host platform's receivers: which senders' datagrams they accept, by the
// user id that the kernel reports with each datagram (SO_PASSCRED, SCM_CREDENTIALS). Off by
// default: every sender is accepted. Its variable, KIVO_HOST_ALLOWED_SENDER_UIDS, is among the
// settings of kivo_host/host_platform.h; the setters below win over it. Everything here may be
// called from any thread.
//
// A receiver asks for credentials before it binds, so every datagram has them; one without
// credentials (pid 0) comes from nobody and is refused. Uid 65534 with a pid is that user where
// the user namespace maps every uid; in another namespace, where it may stand for an unmappable
// user, it counts as no credentials. The list is kept sorted: a lookup costs a few comparisons,
// however long the list. While the list is on it also names the peers a sender of this process
// sends to (the endpoint rules, host_platform/endpoint_rules.h).
//
// The variable is read on first use together with those of the fault injection
// (kivo_host/fault_injection.h, whose readFaultInjectionEnvironment reads it again and whose
// ScopedFaultInjection puts the list back too).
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
