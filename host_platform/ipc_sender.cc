// The sender of the host platform's local IPC.
//
// Sender: reaches the peer's socket file by the endpoint rules (endpoint_rules.h): its folder by
// the receivers' own walk (socket_folder.h), the file in it without following a link, its owner
// checked, and the connection made through a descriptor of that very file (/proc/self/fd/N). A
// swap after the connection changes nothing: the datagrams go to the socket connected to.
//
// It keeps one socket connected to the peer's socket file, so that a send is a single
// send(2) without a path lookup, and without a lock: the socket's descriptor number stays the same
// for the sender's life, a new connection taking its place atomically (dup3). When the peer has
// gone (ECONNREFUSED and the like) the sender connects again, once per send; a peer that
// re-created its socket file while the old socket is still alive is detected by the file's
// identity (device and inode), checked at most every 100 ms and again when the old socket's queue
// stays full. The socket is blocking: a send to a full peer queue waits in the kernel for room, up
// to ipcSendTimeoutMs() (SO_SNDTIMEO), and then fails. All sends use MSG_NOSIGNAL.
#include "ipc_sender.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <utility>

#include "kivo_host/host_platform.h"
#include "kivo_host/sender_access.h"
#include "sender_access_internal.h"
#include "settings.h"
#include "socket_folder.h"
#include "system_log.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {
namespace {

using kivo_host::kIpcMaxMessageSize;
using Clock = std::chrono::steady_clock;

// Room for two messages of the largest size in the send buffer: a datagram must fit in it whole.
constexpr int kWantedSendBuffer = 2 * static_cast<int>(kIpcMaxMessageSize) + 4096;

// A datagram larger than the send buffer fails with EMSGSIZE: make sure the largest fits.
void ensureSendBuffer(int fd) {
  int current = 0;
  socklen_t size = sizeof current;
  if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &size) == 0 &&
      current >= kWantedSendBuffer) {
    return;
  }
  const int wanted = kWantedSendBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted) != 0) {
    ErrorText e(errno);
    __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag, "cannot raise the send buffer to %d: %s",
                        wanted, e.text);
  }
}

// Waits until `fd` is writable or reports an error; false once `deadline` has passed.
bool waitWritable(int fd, Clock::time_point deadline) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd entry{fd, POLLOUT, 0};
    const int result = ::poll(&entry, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
    if (result > 0) return true;  // writable, or an error that the next send reports
    if (result < 0 && errno != EINTR) return false;
  }
}

// How long a blocking send on `fd` waits for room in the peer's queue (0: not at all; the sender
// then sends with MSG_DONTWAIT, as SO_SNDTIMEO 0 would wait for ever).
void setSendTimeout(int fd, unsigned int timeoutMs) {
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((timeoutMs % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    ErrorText e(errno);
    __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag, "cannot set the send time-out to %u ms: %s",
                        timeoutMs, e.text);
  }
}

// How often a sender looks up its peer's socket file to notice a peer that re-created it while
// its old socket is still open.
constexpr std::chrono::milliseconds kIdentityCheckInterval{100};
constexpr int64_t kIdentityCheckIntervalNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kIdentityCheckInterval).count();

// Nanoseconds of CLOCK_MONOTONIC_COARSE: a few milliseconds of resolution, which is enough for the
// identity check's interval, for the price of a memory read.
int64_t coarseNowNs() {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

HostIpcSender::HostIpcSender(EndpointName endpoint)
    : mPath(endpoint.path), mLogPath(logText(endpoint.path)), mEndpoint(std::move(endpoint)) {
  kivo_host::detail::HostForkLocks::add(kivo_host::detail::kForkRankSender, mMutex);
}

HostIpcSender::~HostIpcSender() {
  kivo_host::detail::HostForkLocks::remove(&mMutex);
  const int fd = mFd.load(std::memory_order_relaxed);
  if (fd >= 0) ::close(fd);
}

bool HostIpcSender::connectChecked(int fd, ConnectFailure& failure, struct stat& peer) {
  const auto fail = [&failure](ConnectFailure::Kind kind, int error) {
    failure.kind = kind;
    failure.error = error;
    return false;
  };
  switch (mEndpoint.problem) {
    case NameProblem::kNone:
      break;
    case NameProblem::kTooLong:
      return fail(ConnectFailure::kOther, ENAMETOOLONG);
    default:
      return fail(ConnectFailure::kOther, EISDIR);  // the name names a folder (the refused
                                                    // names have no path)
  }
  FolderWalk walk =
      walkSocketFolder(mPath, mEndpoint.folders, mEndpoint.nameFolders, MissingFolders::kStop);
  if (walk.problem.kind != FolderProblem::kNone) {
    failure.folder = std::move(walk.problem);
    return fail(ConnectFailure::kFolder, EPERM);
  }
  if (!walk.complete) return fail(ConnectFailure::kNoPeer, ENOENT);  // a folder is missing
  // The socket file itself, without following a link, and the connection through its descriptor.
  const UniqueFd file(
      ::openat(walk.folder.get(), mEndpoint.leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) {
    return fail(errno == ENOENT ? ConnectFailure::kNoPeer : ConnectFailure::kOther, errno);
  }
  if (::fstat(file.get(), &peer) != 0) return fail(ConnectFailure::kOther, errno);
  if (!S_ISSOCK(peer.st_mode)) {
    return S_ISLNK(peer.st_mode) ? fail(ConnectFailure::kOther, ELOOP)
                                 : fail(ConnectFailure::kNoPeer, ECONNREFUSED);
  }
  // Whose socket this is, before anything is sent to it: a member of a shared folder's group could
  // have put its own in the peer's place.
  if (!kivo_host::detail::socketOwnerMayBePeer(peer.st_uid, walk.owner)) {
    failure.owner = peer.st_uid;
    return fail(ConnectFailure::kOwner, EACCES);
  }
  sockaddr_un addr;
  socklen_t length = 0;
  makeAddress(descriptorPath(file.get()), addr, length);
  if (connectRetrying(fd, addr, length) == 0) return true;
  const int err = errno;
  if (err == ENOENT && procFdMissing()) return fail(ConnectFailure::kNoProc, err);
  return fail(err == ECONNREFUSED ? ConnectFailure::kNoPeer : ConnectFailure::kOther, err);
}

void HostIpcSender::logConnectFailure(const ConnectFailure& failure) {
  // One code per failure that deserves a line of its own: the kind, and the owner or the errno
  // where they tell failures of one kind apart.
  uint64_t detail = 0;
  if (failure.kind == ConnectFailure::kOwner) detail = failure.owner;
  if (failure.kind == ConnectFailure::kOther) detail = static_cast<unsigned int>(failure.error);
  const uint64_t code = (static_cast<uint64_t>(failure.kind) << 32) | detail;
  if (mLoggedFailure.exchange(code, std::memory_order_relaxed) == code) return;
  const ErrorText e(failure.error);
  const char* path = mLogPath.c_str();
  switch (failure.kind) {
    case ConnectFailure::kNone:
      return;
    case ConnectFailure::kFolder:
      logFolderProblem(failure.folder, mPath);
      return;
    case ConnectFailure::kNoPeer:
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag, "no endpoint listening at %s (%s)", path,
                          e.text);
      return;
    case ConnectFailure::kNoProc:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "cannot connect to %s: the connection goes through the descriptor of "
                          "the socket file checked: %s",
                          path, kProcFdMissingText);
      return;
    case ConnectFailure::kOwner:
      if (kivo_host::senderUidRestricted()) {
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                            "nothing sent to %s: its socket belongs to uid %u, whom the allowed "
                            "sender uids (KIVO_HOST_ALLOWED_SENDER_UIDS) do not name",
                            path, static_cast<unsigned int>(failure.owner));
      } else {
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                            "nothing sent to %s: its socket belongs to uid %u, neither root, this "
                            "user nor the owner of its folder (KIVO_HOST_ALLOWED_SENDER_UIDS names "
                            "the peer's uid where it runs as another user)",
                            path, static_cast<unsigned int>(failure.owner));
      }
      return;
    case ConnectFailure::kOther:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot connect to %s: %s", path, e.text);
      return;
  }
}

bool HostIpcSender::reconnect(uint64_t generation) {
  kivo_sync::MutexLock lock(mMutex);
  // Another send may have replaced the failed connection already.
  if (mGeneration.load(std::memory_order_relaxed) != generation) return true;
  ConnectFailure failure;
  struct stat peer {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  bool connected = false;
  if (!fd.valid()) {
    failure.kind = ConnectFailure::kOther;
    failure.error = errno;
  } else {
    ensureSendBuffer(fd.get());
    const unsigned int timeoutMs =
        kivo_host::detail::gSendTimeoutMs.load(std::memory_order_relaxed);
    setSendTimeout(fd.get(), timeoutMs);
    mAppliedTimeoutMs.store(timeoutMs, std::memory_order_relaxed);
    connected = connectChecked(fd.get(), failure, peer);
  }
  if (!connected) {
    // The connection made before (to a socket file that has gone or been replaced) is dissolved,
    // so that no later send goes out on it unchecked: each one meets ENOTCONN and walks again.
    const int stale = mFd.load(std::memory_order_relaxed);
    if (stale >= 0) {
      sockaddr unspecified{};
      unspecified.sa_family = AF_UNSPEC;
      (void)::connect(stale, &unspecified, sizeof unspecified);
    }
    logConnectFailure(failure);
    return false;
  }
  const int current = mFd.load(std::memory_order_relaxed);
  if (current < 0) {
    mFd.store(fd.release(), std::memory_order_release);
  } else if (::dup3(fd.get(), current, O_CLOEXEC) < 0) {
    ErrorText e(errno);
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot connect to %s: %s", mLogPath.c_str(),
                        e.text);
    return false;
  }
  // The identity of the file connected to, just looked up: the next look comes an interval later.
  mDevice = peer.st_dev;
  mInode = peer.st_ino;
  mNextIdentityCheckNs.store(coarseNowNs() + kIdentityCheckIntervalNs, std::memory_order_relaxed);
  mGeneration.store(generation + 1, std::memory_order_release);
  return true;
}

bool HostIpcSender::peerReplaced() {
  struct stat st;
  if (::stat(mPath.c_str(), &st) != 0) return true;
  kivo_sync::MutexLock lock(mMutex);
  return st.st_dev != mDevice || st.st_ino != mInode;
}

bool HostIpcSender::sendable(const unsigned char* data, unsigned int length) const {
  if (mPath.empty()) {
    if (mEndpoint.problem == NameProblem::kBadByte) {
      __android_log_print(
          KIVO_LOG_PRIORITY_ERROR, kTag,
          "message of %u bytes not sent: its endpoint name holds a NUL or control byte", length);
    } else {
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "message of %u bytes not sent: its endpoint name leaves the socket root",
                          length);
    }
    return false;
  }
  if (length > kIpcMaxMessageSize) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "message of %u bytes to %s not sent: the maximum is %u bytes", length,
                        mLogPath.c_str(), kIpcMaxMessageSize);
    return false;
  }
  if (data == nullptr && length != 0) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "message of %u bytes to %s has no data",
                        length, mLogPath.c_str());
    return false;
  }
  return true;
}

bool HostIpcSender::reconnectFrom(uint64_t& generation) {
  if (!reconnect(generation)) return false;
  generation = mGeneration.load(std::memory_order_acquire);
  return true;
}

bool HostIpcSender::currentConnection(uint64_t& generation) {
  generation = mGeneration.load(std::memory_order_acquire);
  if (generation == 0 && !reconnectFrom(generation)) return false;
  // A peer that re-created its socket file while its old socket is still open (a restarted
  // process whose predecessor has not closed yet) would otherwise get nothing: the datagrams
  // would queue in the old socket, which nobody reads any more, and the send would succeed. The
  // file's identity is looked up at most once per kIdentityCheckInterval, so that a send costs
  // no path lookup; a peer whose old socket has closed is followed at once, by the failed send.
  const int64_t nowNs = coarseNowNs();
  if (nowNs >= mNextIdentityCheckNs.load(std::memory_order_relaxed)) {
    mNextIdentityCheckNs.store(nowNs + kIdentityCheckIntervalNs, std::memory_order_relaxed);
    if (peerReplaced() && !reconnectFrom(generation)) return false;
  }
  return true;
}

void HostIpcSender::delivered() {
  if (mLoggedFailure.load(std::memory_order_relaxed) != 0) {
    mLoggedFailure.store(0, std::memory_order_relaxed);
  }
}

bool HostIpcSender::send(const unsigned char* data, unsigned int length) {
  uint64_t generation = 0;
  if (!sendable(data, length) || !currentConnection(generation)) return false;
  const int fd = mFd.load(std::memory_order_acquire);
  const unsigned int timeoutMs = kivo_host::detail::gSendTimeoutMs.load(std::memory_order_relaxed);
  if (timeoutMs != mAppliedTimeoutMs.load(std::memory_order_relaxed)) applySendTimeout(timeoutMs);
  // One blocking send: a full peer queue makes the kernel wait for room, up to the send time-out
  // (SO_SNDTIMEO), without a poll and a second send. A time-out of 0 does not wait. A datagram
  // goes whole or not at all.
  if (::send(fd, data, length, MSG_NOSIGNAL | (timeoutMs == 0 ? MSG_DONTWAIT : 0)) >= 0) {
    delivered();
    return true;
  }
  return sendAgain(fd, data, length, errno, timeoutMs, generation);
}

bool HostIpcSender::sendAgain(int fd, const unsigned char* data, unsigned int length, int err,
                              unsigned int timeoutMs, uint64_t generation) {
  // The rest waits with poll against one deadline. A blocking send that ran into the time-out has
  // waited it out already.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(err == EAGAIN || err == EWOULDBLOCK ? 0 : timeoutMs);
  bool reconnected = false;
  for (;;) {
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (!waitWritable(fd, deadline)) {
        // Still full. If the peer has re-created its socket meanwhile, the full queue belongs to
        // a socket nobody reads any more: try the new one once.
        if (reconnected || !peerReplaced()) {
          __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                              "message of %u bytes to %s not sent: the peer's queue stayed full "
                              "for %u ms",
                              length, mLogPath.c_str(), timeoutMs);
          return false;
        }
        reconnected = true;
        if (!reconnectFrom(generation)) return false;
      }
    } else if (err == ECONNREFUSED || err == ENOTCONN || err == ECONNRESET || err == EPIPE ||
               err == EDESTADDRREQ) {
      if (reconnected) break;
      // The peer's socket has closed; a new one may be bound at the same path.
      reconnected = true;
      if (!reconnectFrom(generation)) return false;
    } else if (err != EINTR) {
      break;
    }
    if (::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) {
      delivered();
      return true;
    }
    err = errno;
  }
  ErrorText e(err);
  __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "message of %u bytes to %s not sent: %s",
                      length, mLogPath.c_str(), e.text);
  return false;
}

void HostIpcSender::applySendTimeout(unsigned int timeoutMs) {
  kivo_sync::MutexLock lock(mMutex);
  setSendTimeout(mFd.load(std::memory_order_relaxed), timeoutMs);
  mAppliedTimeoutMs.store(timeoutMs, std::memory_order_relaxed);
}

}  // namespace host_ipc
}  // namespace loc_util
