// The receiver of the host platform's local IPC.
//
// Receiver: has its socket file placed on the creating thread (socket_file_placement.h, by the
// endpoint rules of endpoint_rules.h), then delivers on a thread of its own: onListenerReady()
// first, then onReceive() once per datagram, in order. Each wake-up of the thread is one blocking
// recvmmsg(2) that takes at most two datagrams; the thread runs under SCHED_BATCH, so that on a
// busy CPU it is woken for several datagrams at once. The thread shares a RecverCore (socket,
// listener, stop flag) with the receiver object through a shared_ptr, so a receiver destroyed from
// inside its own delivery only detaches the thread, which finds the stop flag set when the callback
// returns and exits, dropping the last reference. From any other thread the destructor sets the
// flag, wakes the thread by shutting the socket down for reading and joins it, so it waits for a
// running callback. What a datagram carries besides its bytes is read and closed by
// receive_credentials.h, its sender judged by the access control (sender_access.cc) and the
// delivery faults applied by ipc_faults.h.
#include "ipc_receiver.h"

#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "ipc_faults.h"
#include "kivo_host/host_platform.h"
#include "kivo_host/sender_access.h"
#include "kivo_sync/fork_rule.h"
#include "receive_credentials.h"
#include "system_log.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {

using kivo_host::kIpcMaxMessageSize;

// What the delivering thread shares with its receiver object. The thread holds a reference of
// its own, so all of this stays valid until the thread has returned, also when the receiver was
// destroyed from inside the thread's own callbacks.
struct RecverCore {
  std::shared_ptr<ILocIpcListener> listener;
  const LocIpcRecver* recver = nullptr;
  std::string path;
  std::string logPath;  // `path` as log lines quote it (logText): the name came from a client
  UniqueFd socket;      // blocking; shut down for reading by the destructor to wake the thread
  std::atomic<bool> stopping{false};
};

namespace {

// Wakes the delivering thread for good: a blocked receive returns at once, and so does every later
// one (and a wait for RDHUP). Senders get EPIPE from now on.
void wakeForStop(int fd) { (void)::shutdown(fd, SHUT_RD); }

// Calls a listener callback; an exception must not escape into the delivering thread.
template <typename Call>
void callListener(const RecverCore& core, const char* what, Call call) {
  try {
    call();
  } catch (const std::exception& e) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "%s of %s threw: %s", what,
                        core.logPath.c_str(), e.what());
  } catch (...) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "%s of %s threw", what,
                        core.logPath.c_str());
  }
}

// Datagrams taken in one receive call: every one queued, up to this many. The kernel queues at
// most net.unix.max_dgram_qlen + 1 datagrams per socket (11 by default). Two, not the whole queue:
// under a flood a call that empties the queue frees all its room at once for the flooding sender,
// and a message that arrives meanwhile waits for the whole batch's dispatch; two still halve the
// calls on a single busy CPU. docs/benchmarks.md has the delivery latency and the rate measured at
// each batch size.
constexpr unsigned int kReceiveSlots = 2;
// One more byte than the largest message, for the terminating zero.
constexpr std::size_t kSlotSize = kIpcMaxMessageSize + 1;
// Room for the sender's credentials only: they fill it, so a datagram that carries descriptors
// gets none of them installed (if the socket could not ask for credentials, the few that fit are
// closed by takeCredentials).
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(ucred));

// The receive buffers of one delivering thread. The data buffers are not initialised: a page of
// them becomes resident only once a datagram reaches into it.
struct ReceiveSlots {
  ReceiveSlots() : data(new char[kReceiveSlots * kSlotSize]) {
    for (unsigned int i = 0; i < kReceiveSlots; ++i) {
      iov[i] = iovec{data.get() + i * kSlotSize, kIpcMaxMessageSize};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_control = control[i].bytes;
    }
  }
  char* slot(unsigned int i) const { return data.get() + i * kSlotSize; }

  std::unique_ptr<char[]> data;
  iovec iov[kReceiveSlots];
  mmsghdr headers[kReceiveSlots];
  struct alignas(cmsghdr) Control {
    char bytes[kControlSize];
  } control[kReceiveSlots];
};

// Judges one received datagram and delivers it when it passes. False when the receiver was
// destroyed during a delivery delay.
bool deliverOne(RecverCore& core, char* data, std::size_t size, bool hasCredentials,
                const ucred& credentials, unsigned long long& deliveries) {
  if (size > kIpcMaxMessageSize) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "receiver %s dropped a datagram of %zu bytes: the maximum is %u bytes",
                        core.logPath.c_str(), size, kIpcMaxMessageSize);
    return true;
  }
  if (kivo_host::senderUidRestricted() &&
      !(hasCredentials && kivo_host::senderUidAllowed(credentials.uid))) {
    if (hasCredentials) {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                          "receiver %s dropped a datagram of %zu bytes from uid %u (pid %ld): "
                          "not an allowed sender",
                          core.logPath.c_str(), size, static_cast<unsigned int>(credentials.uid),
                          static_cast<long>(credentials.pid));
    } else if (credentials.pid != 0 && credentials.uid == kOverflowUid) {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                          "receiver %s dropped a datagram of %zu bytes from uid 65534 (pid %ld) "
                          "without sender credentials: in this user namespace that uid also "
                          "stands for users it cannot map; a HAL side must run as another uid",
                          core.logPath.c_str(), size, static_cast<long>(credentials.pid));
    } else {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                          "receiver %s dropped a datagram of %zu bytes without sender "
                          "credentials: senders are restricted",
                          core.logPath.c_str(), size);
    }
    return true;
  }
  ++deliveries;
  if (kivo_host::detail::dropDeliveryOnPurpose(deliveries, size, core.logPath)) return true;
  if (!kivo_host::detail::waitBeforeDelivery(core.socket.get(), core.stopping)) return false;
  data[size] = '\0';
  callListener(core, "onReceive", [&] {
    core.listener->onReceive(data, static_cast<unsigned int>(size), core.recver);
  });
  return true;
}

// The delivering thread. One blocking recvmmsg per call takes the queued datagrams (the
// destructor's shutdown ends it at once); they are then delivered one by one, in order, with the
// stop flag checked before each.
void deliver(std::shared_ptr<RecverCore> core) {
  // SCHED_BATCH: a datagram that wakes this thread does not preempt the thread running on the CPU
  // (the HAL side's sender, on a single core); the thread runs when that one blocks or its slice
  // ends, and then takes the datagrams queued meanwhile, kReceiveSlots a call. On an idle CPU it
  // runs at once; its share of the CPU is that of any normal thread. Needs no privilege; if the
  // policy cannot be set, the thread stays a normal one.
  const sched_param batch{};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
  std::unique_ptr<ReceiveSlots> slots;
  try {
    slots = std::make_unique<ReceiveSlots>();
  } catch (const std::bad_alloc&) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "receiver %s stops: no memory for its receive buffers",
                        core->logPath.c_str());
    return;
  }
  unsigned long long deliveries = 0;  // datagrams that passed the checks, for the drop setting
  if (core->stopping.load(std::memory_order_acquire)) return;
  callListener(*core, "onListenerReady", [&] { core->listener->onListenerReady(); });

  const int fd = core->socket.get();
  unsigned int used = kReceiveSlots;  // headers whose control length the kernel has changed
  while (!core->stopping.load(std::memory_order_acquire)) {
    for (unsigned int i = 0; i < used; ++i) {
      slots->headers[i].msg_hdr.msg_controllen = kControlSize;
      slots->headers[i].msg_hdr.msg_flags = 0;
    }
    // MSG_TRUNC gives every datagram's real size, so that an oversize one is recognised.
    const int received = ::recvmmsg(fd, slots->headers, kReceiveSlots,
                                    MSG_TRUNC | MSG_WAITFORONE | MSG_CMSG_CLOEXEC, nullptr);
    if (received < 0) {
      const int err = errno;
      used = 0;
      if (err == EINTR) continue;
      ErrorText e(err);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "receiver %s stops: recv failed: %s",
                          core->logPath.c_str(), e.text);
      return;
    }
    used = static_cast<unsigned int>(received);
    // Descriptors and credentials of the whole batch first: every passed descriptor is closed,
    // also those of datagrams that are dropped or never delivered because of a stop.
    ucred credentials[kReceiveSlots];
    bool hasCredentials[kReceiveSlots];
    for (unsigned int i = 0; i < used; ++i) {
      credentials[i] = ucred{};
      hasCredentials[i] = takeCredentials(slots->headers[i].msg_hdr, credentials[i]);
    }
    for (unsigned int i = 0; i < used; ++i) {
      // Also what a shutdown for the stop returns: no datagram, and the flag set.
      if (core->stopping.load(std::memory_order_acquire)) return;
      if (!deliverOne(*core, slots->slot(i), slots->headers[i].msg_len, hasCredentials[i],
                      credentials[i], deliveries)) {
        return;
      }
    }
  }
}

}  // namespace

HostIpcRecver::HostIpcRecver(const std::shared_ptr<ILocIpcListener>& listener,
                             EndpointName endpoint)
    : mCore(std::make_shared<RecverCore>()),
      mOwnerPid(::getpid()),
      mFile(endpoint.path, logText(endpoint.path)) {
  mCore->listener = listener;
  mCore->recver = this;
  mCore->path = std::move(endpoint.path);
  mCore->logPath = logText(mCore->path);
  open(endpoint);
}

void HostIpcRecver::open(const EndpointName& endpoint) {
  if (mCore->path.empty()) return;  // a refused name, logged by the factory
  const std::string& path = mCore->logPath;
  if (mCore->listener == nullptr) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "receiver %s has no listener", path.c_str());
    return;
  }
  switch (endpoint.problem) {
    case NameProblem::kNone:
    case NameProblem::kBadByte:     // has no path
    case NameProblem::kLeavesRoot:  // has no path
      break;
    case NameProblem::kTooLong:
      __android_log_print(
          KIVO_LOG_PRIORITY_ERROR, kTag,
          "socket path of %zu bytes is too long for a local socket (at most %zu): %s",
          mCore->path.size(), sizeof(sockaddr_un{}.sun_path) - 1, path.c_str());
      return;
    case NameProblem::kEmpty:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "receiver %s: the endpoint name is empty",
                          path.c_str());
      return;
    case NameProblem::kNamesFolder:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "receiver %s: the endpoint name names a folder, not a socket file",
                          path.c_str());
      return;
  }
  if (!mFile.reachFolder(endpoint)) return;

  UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    ErrorText e(errno);
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "receiver %s: cannot open sockets: %s",
                        path.c_str(), e.text);
    return;
  }
  // Before bind, so that no datagram can queue without its sender's credentials (the sender
  // restriction needs them). With the credentials asked for, they fill the control buffer of every
  // receive, so the kernel installs none of the descriptors a sender may pass along.
  const int passCredentials = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials) !=
      0) {
    ErrorText e(errno);
    __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                        "receiver %s gets no sender credentials (%s): while senders are "
                        "restricted it accepts none",
                        path.c_str(), e.text);
  }
  if (!mFile.bindInPlace(sock.get())) return;
  mCore->socket = std::move(sock);
  try {
    mThread = std::thread(deliver, mCore);
  } catch (const std::system_error& e) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "receiver %s: cannot start its delivering thread: %s", path.c_str(),
                        e.what());
    mFile.remove();
  }
}

// A forked child's copy: the delivering thread and the socket file belong to the parent, and so
// does the socket, which the child must not shut down. The child only closes its own copy of the
// descriptor; the thread object, which has no thread in the child, is left as it is.
void HostIpcRecver::leaveToParent() {
  if (mThread.joinable()) {
    try {
      auto* inherited = new std::thread(std::move(mThread));  // never destroyed: no thread
      static_cast<void>(inherited);
    } catch (const std::bad_alloc&) {
      // Only marks the parent's thread descriptor, copied into the child, as detached.
      mThread.detach();
    }
  }
  mCore->socket.reset();
}

HostIpcRecver::~HostIpcRecver() {
  if (::getpid() != mOwnerPid) {
    leaveToParent();
    return;
  }
  if (mThread.joinable()) {
    mCore->stopping.store(true, std::memory_order_release);
    wakeForStop(mCore->socket.get());
    if (mThread.get_id() == std::this_thread::get_id()) {
      // Destroyed from inside its own delivery: the thread returns when the callback does.
      mThread.detach();
    } else {
      kivo_sync::fork_rule::checkNoListedLockHeld("the join of a delivering thread");
      mThread.join();
    }
  }
  mFile.remove();
}

}  // namespace host_ipc
}  // namespace loc_util
