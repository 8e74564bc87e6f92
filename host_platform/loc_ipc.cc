// Local IPC on AF_UNIX datagram sockets.
//
// One message is one datagram, so message boundaries come from the kernel and a message is never
// cut or merged. The name of an endpoint maps to its socket file through socketPathForName (see
// host_platform.h for the mapping, the file modes and the limits).
//
// Sender: keeps one socket connected to the peer's socket file, so that a send is a single
// send(2) without a path lookup, and without a lock: the socket's descriptor number stays the same
// for the sender's life, a new connection taking its place atomically (dup3). When the peer has
// gone (ECONNREFUSED and the like) the sender connects again, once per send; a peer that
// re-created its socket file while the old socket is still alive is detected by the file's
// identity (device and inode), checked at most every 100 ms and again when the old socket's queue
// stays full. The socket is blocking: a send to a full peer queue waits in the kernel for room, up
// to ipcSendTimeoutMs() (SO_SNDTIMEO), and then fails. All sends use MSG_NOSIGNAL.
//
// Receiver: binds its socket file on the creating thread (replacing a stale file, or the file of
// an older live receiver of this process, never another live socket), then delivers on a thread
// of its own: onListenerReady() first, then onReceive() once per datagram, in order. Each wake-up
// of the thread is one blocking recvmmsg(2) that takes every queued datagram; the thread runs under
// SCHED_BATCH, so that on a busy CPU it is woken for several datagrams at once. The thread shares a
// RecverCore (socket, listener, stop flag) with the receiver object through a shared_ptr, so a
// receiver destroyed from inside its own delivery only detaches the thread, which finds the stop
// flag set when the callback returns and exits, dropping the last reference. From any other thread
// the destructor sets the flag, wakes the thread by shutting the socket down for reading and joins
// it, so it waits for a running callback.
//
// Fault injection (see host_platform.h): LocIpc::send may fail on purpose, and the delivering
// thread may drop a datagram, wait before delivering it, or drop it for its sender's user id. The
// receiver's socket has SO_PASSCRED set before it binds, so that every datagram comes with its
// sender's credentials (read only while the restriction is on), and so that the kernel never
// installs descriptors passed along with a datagram; the settings are defined at the end of this
// file.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "fork_order.h"
#include "kivo_host/host_platform.h"
#include "kivo_sync/mutex.h"
#include "loc_ipc.h"
#include "system_log.h"

namespace kivo_host {
namespace {

std::atomic<unsigned int> gSendTimeoutMs{1000};

}  // namespace

void setIpcSendTimeoutMs(unsigned int timeoutMs) {
  gSendTimeoutMs.store(timeoutMs, std::memory_order_relaxed);
}

unsigned int ipcSendTimeoutMs() { return gSendTimeoutMs.load(std::memory_order_relaxed); }

namespace detail {
// Counts one send; true when the fail-every-Nth-send setting makes it fail. `ordinal` gets the
// send's number in the count.
bool sendShouldFail(unsigned long long& ordinal, unsigned int& everyNth);
}  // namespace detail

}  // namespace kivo_host

namespace loc_util {
namespace {

using kivo_host::kIpcMaxMessageSize;
using Clock = std::chrono::steady_clock;

constexpr const char* kTag = "kivo_host";
constexpr mode_t kSocketFileMode = 0660;
constexpr mode_t kFolderMode = 0770;
// Room for two messages of the largest size in the send buffer: a datagram must fit in it whole.
constexpr int kWantedSendBuffer = 2 * static_cast<int>(kIpcMaxMessageSize) + 4096;

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : mFd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : mFd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return mFd; }
  bool valid() const { return mFd >= 0; }
  int release() {
    int fd = mFd;
    mFd = -1;
    return fd;
  }
  // Closes the descriptor held, if any (never retried: on Linux the fd is gone after EINTR).
  void reset(int fd = -1) {
    if (mFd >= 0) ::close(mFd);
    mFd = fd;
  }

 private:
  int mFd = -1;
};

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer); only one
// of these is used, depending on the C library.
[[maybe_unused]] const char* errorText(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* errorText(const char* result, const char*) { return result; }

struct ErrorText {
  explicit ErrorText(int err) : text(errorText(strerror_r(err, buffer, sizeof buffer), buffer)) {}
  char buffer[128] = {};
  const char* text;
};

// Fills `addr` with `path`; false when the path does not fit (the kernel needs the terminator).
bool makeAddress(const std::string& path, sockaddr_un& addr, socklen_t& length) {
  std::memset(&addr, 0, sizeof addr);
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

const sockaddr* asSockaddr(const sockaddr_un& addr) {
  return reinterpret_cast<const sockaddr*>(&addr);
}

int connectRetrying(int fd, const sockaddr_un& addr, socklen_t length) {
  int result;
  do {
    result = ::connect(fd, asSockaddr(addr), length);
  } while (result != 0 && errno == EINTR);
  return result;
}

// The trust rule for a folder on the way to a socket file: it belongs to root or to this
// process's user, and not every user may write to it unless it has the sticky bit. Whoever else
// owns or may write to a folder could replace the socket file in it. Empty when the folder passes.
std::string untrustedReason(const struct stat& st) {
  if (kivo_host::allowUnsafeSocketFolders()) return std::string();
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "it belongs to user " + std::to_string(static_cast<unsigned long>(st.st_uid));
  }
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "every user may write to it";
  }
  return std::string();
}

// The test hook of the socket file steps (see ScopedSocketFileHook).
struct SocketFileHookSlot {
  kivo_sync::Mutex mutex;
  std::shared_ptr<const kivo_host::SocketFileHook> hook KIVO_GUARDED_BY(mutex);
};

SocketFileHookSlot& socketFileHookSlot() {
  static SocketFileHookSlot* const slot = new SocketFileHookSlot();  // leaked: used until exit
  return *slot;
}

void runSocketFileHook(kivo_host::SocketFileStep step, const std::string& path) {
  std::shared_ptr<const kivo_host::SocketFileHook> hook;
  {
    SocketFileHookSlot& slot = socketFileHookSlot();
    kivo_sync::MutexLock lock(slot.mutex);
    hook = slot.hook;
  }
  if (hook && *hook) (*hook)(step, path);
}

// Opens the folder of the socket file `path` on a descriptor, walking it from the file system's
// root (or the working folder, for a relative path) one folder at a time, and makes the missing
// ones with kFolderMode whatever the umask. The last `nameFolders` folders come from the endpoint
// name: no link is followed there; links are followed only in the socket root's own part. A
// folder made here gets its mode on its descriptor, after the descriptor is checked to be that
// of a folder of this user. Every folder passes untrustedReason. Invalid (with an error line) on
// failure. (Reaching the root's folders by their paths, not from "/" down, also keeps the walk
// right under an emulator that maps "/" to a target's system root, as qemu-user does.)
UniqueFd openSocketFolder(const std::string& path, const std::vector<std::string>& folders,
                          std::size_t nameFolders) {
  const bool absolute = !path.empty() && path.front() == '/';
  UniqueFd folder(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string walked = absolute ? "/" : ".";
  for (std::size_t i = 0;; ++i) {
    if (!folder.valid()) {
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot open folder %s for socket %s: %s",
                          walked.c_str(), path.c_str(), e.text);
      return UniqueFd();
    }
    struct stat st;
    if (::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot use folder %s for socket %s",
                          walked.c_str(), path.c_str());
      return UniqueFd();
    }
    const std::string reason = untrustedReason(st);
    if (!reason.empty()) {
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "folder %s of socket %s is not safe: %s (a setting, "
                          "KIVO_HOST_ALLOW_UNSAFE_FOLDERS=1, allows it)",
                          walked.c_str(), path.c_str(), reason.c_str());
      return UniqueFd();
    }
    if (i == folders.size()) return folder;

    const std::string& component = folders[i];
    if (walked.back() != '/') walked.push_back('/');
    walked += component;
    // The socket root's own folders are reached by their paths, following links; the trust of
    // each folder before them makes that sound (nobody else can change their entries). The
    // folders of the name are reached from the folder before them, never following a link.
    const bool inName = i >= folders.size() - nameFolders;
    const auto openNext = [&](int flags) {
      flags |= O_RDONLY | O_DIRECTORY | O_CLOEXEC;
      return inName ? ::openat(folder.get(), component.c_str(), flags | O_NOFOLLOW)
                    : ::open(walked.c_str(), flags);
    };
    int next = openNext(0);
    if (next < 0 && errno == ENOENT) {
      const int madeResult = inName ? ::mkdirat(folder.get(), component.c_str(), kFolderMode)
                                    : ::mkdir(walked.c_str(), kFolderMode);
      if (madeResult != 0 && errno != EEXIST) {
        ErrorText e(errno);
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                            "cannot make folder %s for socket %s: %s", walked.c_str(), path.c_str(),
                            e.text);
        return UniqueFd();
      }
      runSocketFileHook(kivo_host::SocketFileStep::kFolderMade, walked);
      // Whatever is there now is opened without following a link, and gets its mode only when
      // it is a folder of this user: mkdirat applied the umask.
      next = openNext(O_NOFOLLOW);
      struct stat made;
      if (next >= 0 && (::fstat(next, &made) != 0 || made.st_uid != ::geteuid())) {
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                            "cannot set the mode of folder %s: it was replaced", walked.c_str());
        ::close(next);
        return UniqueFd();
      }
      if (next >= 0 && ::fchmod(next, kFolderMode) != 0) {
        ErrorText e(errno);
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot set the mode of folder %s: %s",
                            walked.c_str(), e.text);
        ::close(next);
        return UniqueFd();
      }
    }
    if (next < 0) {
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "cannot open folder %s for socket %s without following a link: %s",
                          walked.c_str(), path.c_str(), e.text);
      return UniqueFd();
    }
    folder.reset(next);
  }
}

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

// ---- Sender ------------------------------------------------------------------------------------

// How often a sender looks up its peer's socket file to notice a peer that re-created it while
// its old socket is still open.
constexpr std::chrono::milliseconds kIdentityCheckInterval{100};

// Nanoseconds of CLOCK_MONOTONIC_COARSE: a few milliseconds of resolution, which is enough for the
// identity check's interval, for the price of a memory read.
int64_t coarseNowNs() {
  timespec now{};
  (void)::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class HostIpcSender final : public LocIpcSender {
 public:
  explicit HostIpcSender(std::string path) : mPath(std::move(path)) {}
  ~HostIpcSender() override;
  HostIpcSender(const HostIpcSender&) = delete;
  HostIpcSender& operator=(const HostIpcSender&) = delete;

  bool send(const unsigned char* data, unsigned int length);
  const std::string& path() const { return mPath; }

 private:
  // Connects to the peer again unless another send has done so since `generation`. True when the
  // socket behind mFd is then a connection that a send can try (false: the peer is unreachable).
  bool reconnect(uint64_t generation);
  // Whether the socket file is no longer the one the current connection was made to.
  bool peerReplaced();
  // Gives the socket the current send time-out.
  void applySendTimeout(unsigned int timeoutMs);

  const std::string mPath;
  // The connected socket's descriptor; -1 until the first connection. Its number never changes
  // once set: a new connection is put in its place with dup3, which the kernel does atomically,
  // so a concurrent send uses either the old or the new socket and never a closed or reused
  // number. Written under mMutex, read by sends without it.
  std::atomic<int> mFd{-1};
  // Counts the connections made; a send that failed on generation g reconnects only if it is
  // still g. Written under mMutex.
  std::atomic<uint64_t> mGeneration{0};
  kivo_sync::Mutex mMutex;
  // The peer's socket file at connect time.
  dev_t mDevice KIVO_GUARDED_BY(mMutex) = 0;
  ino_t mInode KIVO_GUARDED_BY(mMutex) = 0;
  // Set once a missing peer has been logged, cleared by a delivered message: a sender polling an
  // absent peer logs once, not at every send.
  std::atomic<bool> mPeerMissingLogged{false};
  // When the peer's socket file is looked up again (coarse monotonic clock, nanoseconds).
  std::atomic<int64_t> mNextIdentityCheckNs{0};
  // The send time-out the socket has (SO_SNDTIMEO). Written under mMutex.
  std::atomic<unsigned int> mAppliedTimeoutMs{0};
};

HostIpcSender::~HostIpcSender() {
  const int fd = mFd.load(std::memory_order_relaxed);
  if (fd >= 0) ::close(fd);
}

bool HostIpcSender::reconnect(uint64_t generation) {
  kivo_sync::MutexLock lock(mMutex);
  // Another send may have replaced the failed connection already.
  if (mGeneration.load(std::memory_order_relaxed) != generation) return true;
  int err = 0;
  sockaddr_un addr;
  socklen_t length = 0;
  UniqueFd fd;
  if (!makeAddress(mPath, addr, length)) {
    err = ENAMETOOLONG;
  } else {
    fd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      err = errno;
    } else {
      ensureSendBuffer(fd.get());
      const unsigned int timeoutMs = kivo_host::ipcSendTimeoutMs();
      setSendTimeout(fd.get(), timeoutMs);
      mAppliedTimeoutMs.store(timeoutMs, std::memory_order_relaxed);
      if (connectRetrying(fd.get(), addr, length) != 0) err = errno;
    }
  }
  if (err != 0) {
    if (!mPeerMissingLogged.exchange(true)) {
      ErrorText e(err);
      if (err == ENOENT || err == ECONNREFUSED) {
        __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag, "no endpoint listening at %s (%s)",
                            mPath.c_str(), e.text);
      } else {
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot connect to %s: %s",
                            mPath.c_str(), e.text);
      }
    }
    return false;
  }
  struct stat st {};
  const bool known = ::stat(mPath.c_str(), &st) == 0;
  const int current = mFd.load(std::memory_order_relaxed);
  if (current < 0) {
    mFd.store(fd.release(), std::memory_order_release);
  } else if (::dup3(fd.get(), current, O_CLOEXEC) < 0) {
    ErrorText e(errno);
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot connect to %s: %s", mPath.c_str(),
                        e.text);
    return false;
  }
  // The identity of the file connected to, once the connection is in place.
  mDevice = known ? st.st_dev : 0;
  mInode = known ? st.st_ino : 0;
  mGeneration.store(generation + 1, std::memory_order_release);
  return true;
}

bool HostIpcSender::peerReplaced() {
  struct stat st;
  if (::stat(mPath.c_str(), &st) != 0) return true;
  kivo_sync::MutexLock lock(mMutex);
  return st.st_dev != mDevice || st.st_ino != mInode;
}

bool HostIpcSender::send(const unsigned char* data, unsigned int length) {
  if (mPath.empty()) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "message of %u bytes not sent: its endpoint name leaves the socket root",
                        length);
    return false;
  }
  if (length > kIpcMaxMessageSize) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "message of %u bytes to %s not sent: the maximum is %u bytes", length,
                        mPath.c_str(), kIpcMaxMessageSize);
    return false;
  }
  if (data == nullptr && length != 0) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "message of %u bytes to %s has no data",
                        length, mPath.c_str());
    return false;
  }
  uint64_t generation = mGeneration.load(std::memory_order_acquire);
  if (generation == 0) {
    if (!reconnect(0)) return false;
    generation = mGeneration.load(std::memory_order_acquire);
  }
  // A peer that re-created its socket file while its old socket is still open (a restarted
  // process whose predecessor has not closed yet) would otherwise get nothing: the datagrams
  // would queue in the old socket, which nobody reads any more, and the send would succeed. The
  // file's identity is looked up at most once per kIdentityCheckInterval, so that a send costs
  // no path lookup; a peer whose old socket has closed is followed at once, by the failed send.
  const int64_t nowNs = coarseNowNs();
  if (nowNs >= mNextIdentityCheckNs.load(std::memory_order_relaxed)) {
    mNextIdentityCheckNs.store(
        nowNs +
            std::chrono::duration_cast<std::chrono::nanoseconds>(kIdentityCheckInterval).count(),
        std::memory_order_relaxed);
    if (peerReplaced()) {
      if (!reconnect(generation)) return false;
      generation = mGeneration.load(std::memory_order_acquire);
    }
  }

  const int fd = mFd.load(std::memory_order_acquire);
  const unsigned int timeoutMs = kivo_host::ipcSendTimeoutMs();
  if (timeoutMs != mAppliedTimeoutMs.load(std::memory_order_relaxed)) applySendTimeout(timeoutMs);
  // One blocking send: a full peer queue makes the kernel wait for room, up to the send time-out
  // (SO_SNDTIMEO), without a poll and a second send. A time-out of 0 does not wait.
  ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL | (timeoutMs == 0 ? MSG_DONTWAIT : 0));
  if (sent >= 0) {
    // A datagram goes whole or not at all.
    if (mPeerMissingLogged.load(std::memory_order_relaxed)) {
      mPeerMissingLogged.store(false, std::memory_order_relaxed);
    }
    return true;
  }
  int err = errno;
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
                              length, mPath.c_str(), timeoutMs);
          return false;
        }
        reconnected = true;
        if (!reconnect(generation)) return false;
        generation = mGeneration.load(std::memory_order_acquire);
      }
    } else if (err == ECONNREFUSED || err == ENOTCONN || err == ECONNRESET || err == EPIPE ||
               err == EDESTADDRREQ) {
      if (reconnected) break;
      // The peer's socket has closed; a new one may be bound at the same path.
      reconnected = true;
      if (!reconnect(generation)) return false;
      generation = mGeneration.load(std::memory_order_acquire);
    } else if (err != EINTR) {
      break;
    }
    sent = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      if (mPeerMissingLogged.load(std::memory_order_relaxed)) {
        mPeerMissingLogged.store(false, std::memory_order_relaxed);
      }
      return true;
    }
    err = errno;
  }
  ErrorText e(err);
  __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "message of %u bytes to %s not sent: %s",
                      length, mPath.c_str(), e.text);
  return false;
}

void HostIpcSender::applySendTimeout(unsigned int timeoutMs) {
  kivo_sync::MutexLock lock(mMutex);
  setSendTimeout(mFd.load(std::memory_order_relaxed), timeoutMs);
  mAppliedTimeoutMs.store(timeoutMs, std::memory_order_relaxed);
}

// ---- Receiver ----------------------------------------------------------------------------------

// The socket files bound by the live receivers of this process, by identity. A receiver may
// replace a live one of its own process at the same path: a client that subscribes again under
// the same name creates its new receiver before it lets go of the old one. A live endpoint of
// another process is never taken over. While a file is listed, the socket bound to it is open and
// holds the inode, so its number cannot be reused by another file.
//
// The mutex is also held while a receiver moves its socket file into place and while it removes
// it, so that receivers of this process never interleave these steps: none takes another's file
// for a live foreign one, and none removes a file that a successor has just put in place. In a
// child process the list starts empty: the parent's files are not the child's.
class BoundSocketFiles {
 public:
  static BoundSocketFiles& instance() {
    static BoundSocketFiles* const files = [] {
      auto* made = new BoundSocketFiles();           // leaked: used until exit
      kivo_host::detail::registerLogForkHandlers();  // lines are written with the lock held
      ::pthread_atfork(&lockForFork, &unlockAfterFork, &clearInChild);
      return made;
    }();
    return *files;
  }
  kivo_sync::Mutex& mutex() KIVO_THREAD_ANNOTATION(lock_returned(mMutex)) { return mMutex; }
  void addLocked(dev_t device, ino_t inode) KIVO_REQUIRES(mMutex) { mFiles.emplace(device, inode); }
  void removeLocked(dev_t device, ino_t inode) KIVO_REQUIRES(mMutex) {
    mFiles.erase(std::make_pair(device, inode));
  }
  bool containsLocked(dev_t device, ino_t inode) const KIVO_REQUIRES(mMutex) {
    return mFiles.count(std::make_pair(device, inode)) != 0;
  }

 private:
  BoundSocketFiles() = default;
  // The fork handlers: the lock is taken before the fork and let go in both processes after it;
  // the child's list starts empty.
  static void lockForFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { instance().mMutex.lock(); }
  static void unlockAfterFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { instance().mMutex.unlock(); }
  static void clearInChild() KIVO_NO_THREAD_SAFETY_ANALYSIS {
    instance().mFiles.clear();
    instance().mMutex.unlock();
  }

  kivo_sync::Mutex mMutex;
  std::set<std::pair<dev_t, ino_t>> mFiles KIVO_GUARDED_BY(mMutex);
};

// What the delivering thread shares with its receiver object. The thread holds a reference of
// its own, so all of this stays valid until the thread has returned, also when the receiver was
// destroyed from inside the thread's own callbacks.
struct RecverCore {
  std::shared_ptr<ILocIpcListener> listener;
  const LocIpcRecver* recver = nullptr;
  std::string path;
  UniqueFd socket;  // blocking; shut down for reading by the destructor to wake the thread
  std::atomic<bool> stopping{false};
};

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
                        core.path.c_str(), e.what());
  } catch (...) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "%s of %s threw", what, core.path.c_str());
  }
}

// The kernel's overflow user id: what it reports for a datagram that was sent without
// credentials (sent before its receiver asked for them) or by a user it cannot map.
constexpr uid_t kOverflowUid = 65534;

// Reads the control messages of a received datagram: the sender's credentials, if the kernel
// gave real ones (a pid of 0 or the overflow uid mean none), and every file descriptor that a
// sender passed along, which is closed at once: nobody here takes them. Runs on every received
// datagram before it is judged, so that none is kept open whatever happens to the datagram.
bool takeCredentials(msghdr& message, ucred& credentials) {
  bool found = false;
  if (message.msg_controllen == 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof credentials)) {
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      found = credentials.pid != 0 && credentials.uid != kOverflowUid;
    } else if (c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(0)) {
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        ::close(fd);
      }
    }
  }
  return found;
}

// Waits `delayMs` before a delivery, cut short when the receiver is destroyed. False when it was.
bool waitBeforeDelivery(const RecverCore& core, unsigned int delayMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(delayMs);
  while (!core.stopping.load(std::memory_order_acquire)) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return true;
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Queued datagrams do not end the wait; the destructor's shutdown does.
    pollfd entry{core.socket.get(), POLLRDHUP, 0};
    if (::poll(&entry, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left)) > 0) break;
  }
  return false;
}

// Datagrams taken in one receive call: every one queued, up to this many. The kernel queues at
// most net.unix.max_dgram_qlen + 1 datagrams per socket (11 by default).
constexpr unsigned int kReceiveSlots = 16;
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
                        core.path.c_str(), size, kIpcMaxMessageSize);
    return true;
  }
  if (kivo_host::senderUidRestricted() &&
      !(hasCredentials && kivo_host::senderUidAllowed(credentials.uid))) {
    if (hasCredentials) {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                          "receiver %s dropped a datagram of %zu bytes from uid %u (pid %ld): "
                          "not an allowed sender",
                          core.path.c_str(), size, static_cast<unsigned int>(credentials.uid),
                          static_cast<long>(credentials.pid));
    } else {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                          "receiver %s dropped a datagram of %zu bytes without sender "
                          "credentials: senders are restricted",
                          core.path.c_str(), size);
    }
    return true;
  }
  ++deliveries;
  const unsigned int dropEveryNth = kivo_host::dropEveryNthDelivery();
  if (dropEveryNth != 0 && deliveries % dropEveryNth == 0) {
    __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                        "receiver %s dropped datagram %llu (%zu bytes) on purpose: one in "
                        "%u is dropped",
                        core.path.c_str(), deliveries, size, dropEveryNth);
    return true;
  }
  const unsigned int delayMs = kivo_host::deliveryDelayMs();
  if (delayMs != 0 && !waitBeforeDelivery(core, delayMs)) return false;
  data[size] = '\0';
  callListener(core, "onReceive", [&] {
    core.listener->onReceive(data, static_cast<unsigned int>(size), core.recver);
  });
  return true;
}

// The delivering thread. One blocking recvmmsg per wake-up takes every queued datagram (the
// destructor's shutdown ends it at once); they are then delivered one by one, in order, with the
// stop flag checked before each.
void deliver(std::shared_ptr<RecverCore> core) {
  // SCHED_BATCH: a datagram that wakes this thread does not preempt the thread running on the CPU
  // (the HAL side's sender, on a single core); the thread runs when that one blocks or its slice
  // ends, and then takes every datagram queued meanwhile in one call. On an idle CPU it runs at
  // once, as before; its share of the CPU is that of any normal thread. Needs no privilege; if the
  // policy cannot be set, the thread stays a normal one.
  const sched_param batch{};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
  std::unique_ptr<ReceiveSlots> slots;
  try {
    slots = std::make_unique<ReceiveSlots>();
  } catch (const std::bad_alloc&) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "receiver %s stops: no memory for its receive buffers", core->path.c_str());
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
                          core->path.c_str(), e.text);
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

class HostIpcRecver final : public LocIpcRecver {
 public:
  // `path` is the socket file; its last `nameParts` components come from the endpoint name.
  HostIpcRecver(const std::shared_ptr<ILocIpcListener>& listener, std::string path,
                std::size_t nameParts);
  ~HostIpcRecver() override;
  HostIpcRecver(const HostIpcRecver&) = delete;
  HostIpcRecver& operator=(const HostIpcRecver&) = delete;

 private:
  // Binds the socket file and starts delivering; on failure logs why and leaves the receiver
  // without a thread.
  void open(std::size_t nameParts);
  // Binds `sock` in a private folder inside mFolder and moves the file into place as mLeaf.
  bool bindInPlace(int sock);
  // Moves the bound socket `temporary` (in the private folder `privateFolder`) into place.
  bool install(int privateFolder, const char* temporary, dev_t device, ino_t inode);
  void removeSocketFile();

  std::shared_ptr<RecverCore> mCore;
  std::thread mThread;
  pid_t mOwnerPid = 0;     // the process that made the receiver; a forked child is another
  UniqueFd mFolder;        // the folder of the socket file
  std::string mLeaf;       // the socket file's name in mFolder
  bool mOwnsFile = false;  // bound a socket file here, listed in BoundSocketFiles
  dev_t mDevice = 0;
  ino_t mInode = 0;
};

HostIpcRecver::HostIpcRecver(const std::shared_ptr<ILocIpcListener>& listener, std::string path,
                             std::size_t nameParts)
    : mCore(std::make_shared<RecverCore>()), mOwnerPid(::getpid()) {
  mCore->listener = listener;
  mCore->recver = this;
  mCore->path = std::move(path);
  open(nameParts);
}

// The components of `path`, without empty ones.
std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

void HostIpcRecver::open(std::size_t nameParts) {
  const std::string& path = mCore->path;
  if (path.empty()) return;  // a refused name, logged by the factory
  if (mCore->listener == nullptr) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "receiver %s has no listener", path.c_str());
    return;
  }
  sockaddr_un addr;
  socklen_t length = 0;
  if (!makeAddress(path, addr, length)) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "socket path of %zu bytes is too long for a local socket (at most %zu): %s",
                        path.size(), sizeof addr.sun_path - 1, path.c_str());
    return;
  }
  std::vector<std::string> folders = pathComponents(path);
  if (nameParts == 0 || folders.empty()) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "receiver %s: the endpoint name is empty",
                        path.c_str());
    return;
  }
  mLeaf = folders.back();
  folders.pop_back();
  mFolder = openSocketFolder(path, folders, nameParts - 1);
  if (!mFolder.valid()) return;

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
  if (!bindInPlace(sock.get())) return;
  mCore->socket = std::move(sock);
  try {
    mThread = std::thread(deliver, mCore);
  } catch (const std::system_error& e) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "receiver %s: cannot start its delivering thread: %s", path.c_str(),
                        e.what());
    removeSocketFile();
  }
}

bool HostIpcRecver::bindInPlace(int sock) {
  const char* path = mCore->path.c_str();
  // A private folder beside the socket file's place, which no other user can change: the socket
  // is bound and given its mode there, out of reach, and then renamed into place.
  static std::atomic<unsigned int> gPrivateFolders{0};
  std::string privateName;
  int made = -1;
  for (int attempt = 0; attempt < 100 && made != 0; ++attempt) {
    privateName = ".kivo-" + std::to_string(static_cast<long>(::getpid())) + "-" +
                  std::to_string(gPrivateFolders.fetch_add(1, std::memory_order_relaxed));
    made = ::mkdirat(mFolder.get(), privateName.c_str(), 0700);
    if (made != 0 && errno != EEXIST) break;
  }
  if (made != 0) {
    ErrorText e(errno);
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "cannot bind socket %s: cannot make a private folder beside it: %s", path,
                        e.text);
    return false;
  }
  UniqueFd privateFolder(::openat(mFolder.get(), privateName.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  bool ok = privateFolder.valid() && ::fstat(privateFolder.get(), &st) == 0 &&
            st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
  if (!ok) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "cannot bind socket %s: its private folder %s was replaced", path,
                        privateName.c_str());
  }
  const char* const kTemporary = "s";
  if (ok) {
    // The private folder's own path when it fits in an address, else the folder's descriptor.
    const std::string folderPath = mCore->path.substr(0, mCore->path.rfind(mLeaf));
    std::string bindPath = folderPath + privateName + "/" + kTemporary;
    sockaddr_un addr;
    socklen_t length = 0;
    if (!makeAddress(bindPath, addr, length)) {
      bindPath = "/proc/self/fd/" + std::to_string(privateFolder.get()) + "/" + kTemporary;
      makeAddress(bindPath, addr, length);
    }
    if (::bind(sock, asSockaddr(addr), length) != 0) {
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot bind socket %s: %s", path, e.text);
      ok = false;
    }
  }
  if (ok) {
    runSocketFileHook(kivo_host::SocketFileStep::kSocketBound, mCore->path);
    // bind applied the umask; the file is in the private folder, so its name is ours.
    if (::fchmodat(privateFolder.get(), kTemporary, kSocketFileMode, 0) != 0 ||
        ::fstatat(privateFolder.get(), kTemporary, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode)) {
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot set the mode of socket %s: %s",
                          path, e.text);
      ok = false;
    }
  }
  if (ok) ok = install(privateFolder.get(), kTemporary, st.st_dev, st.st_ino);
  if (!ok && privateFolder.valid()) ::unlinkat(privateFolder.get(), kTemporary, 0);
  ::unlinkat(mFolder.get(), privateName.c_str(), AT_REMOVEDIR);
  return ok;
}

// Whether renameat2 failed for want of the flag in the kernel or the file system.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS; }

bool HostIpcRecver::install(int privateFolder, const char* temporary, dev_t device, ino_t inode) {
  const char* path = mCore->path.c_str();
  const char* leaf = mLeaf.c_str();
  BoundSocketFiles& bound = BoundSocketFiles::instance();
  kivo_sync::MutexLock lock(bound.mutex());
  // A few rounds, for a file that disappears or is replaced between the checks.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int moved = ::renameat2(privateFolder, temporary, mFolder.get(), leaf, RENAME_NOREPLACE);
    if (moved != 0 && unsupported(errno)) {
      // A hard link fails as well when the name is taken; then the private name goes.
      moved = ::linkat(privateFolder, temporary, mFolder.get(), leaf, 0);
      if (moved == 0) ::unlinkat(privateFolder, temporary, 0);
    }
    if (moved == 0) {
      bound.addLocked(device, inode);
      mOwnsFile = true;
      mDevice = device;
      mInode = inode;
      return true;
    }
    if (errno != EEXIST) {
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot bind socket %s: %s", path, e.text);
      return false;
    }
    struct stat there;
    if (::fstatat(mFolder.get(), leaf, &there, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    if (!S_ISSOCK(there.st_mode)) {
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "cannot bind socket %s: a file that is not a socket is in the way", path);
      return false;
    }
    if (bound.containsLocked(there.st_dev, there.st_ino)) {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                          "socket %s of an earlier receiver of this process is replaced", path);
    } else {
      // A live endpoint accepts a connect; a file left by a dead process refuses it.
      UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr;
      socklen_t length = 0;
      if (!probe.valid() || !makeAddress(mCore->path, addr, length)) {
        ErrorText e(errno);
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot probe socket %s: %s", path,
                            e.text);
        return false;
      }
      if (connectRetrying(probe.get(), addr, length) == 0) {
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                            "cannot bind socket %s: another endpoint is live there", path);
        return false;
      }
      const int probeErr = errno;
      if (probeErr == ENOENT) continue;
      if (probeErr != ECONNREFUSED) {
        ErrorText e(probeErr);
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                            "cannot bind socket %s: cannot tell whether it is in use (%s)", path,
                            e.text);
        return false;
      }
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag, "replacing stale socket file %s", path);
    }
    // Swap the new file in and the old one out in one step; the old one is removed only if it
    // is still the file checked above, else it is swapped back.
    if (::renameat2(privateFolder, temporary, mFolder.get(), leaf, RENAME_EXCHANGE) == 0) {
      struct stat old;
      if (::fstatat(privateFolder, temporary, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
          old.st_dev == there.st_dev && old.st_ino == there.st_ino) {
        ::unlinkat(privateFolder, temporary, 0);
        bound.addLocked(device, inode);
        mOwnsFile = true;
        mDevice = device;
        mInode = inode;
        return true;
      }
      ::renameat2(privateFolder, temporary, mFolder.get(), leaf, RENAME_EXCHANGE);
      continue;
    }
    if (!unsupported(errno)) continue;
    // No atomic swap here: remove the old file if it is still the one checked, then try again.
    struct stat again;
    if (::fstatat(mFolder.get(), leaf, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
        again.st_dev == there.st_dev && again.st_ino == there.st_ino) {
      ::unlinkat(mFolder.get(), leaf, 0);
    }
  }
  __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot bind socket %s: it stays in use",
                      path);
  return false;
}

void HostIpcRecver::removeSocketFile() {
  if (!mOwnsFile) return;
  mOwnsFile = false;
  BoundSocketFiles& bound = BoundSocketFiles::instance();
  kivo_sync::MutexLock lock(bound.mutex());
  bound.removeLocked(mDevice, mInode);
  // Only the file bound here: a successor may have bound a new one at the same path. A successor
  // of this process waits for the lock; one of another process finds this socket still open and
  // leaves it alone.
  struct stat st;
  if (::fstatat(mFolder.get(), mLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == mDevice && st.st_ino == mInode) {
    ::unlinkat(mFolder.get(), mLeaf.c_str(), 0);
  }
}

HostIpcRecver::~HostIpcRecver() {
  if (::getpid() != mOwnerPid) {
    // A forked child's copy: the delivering thread and the socket file belong to the parent, and
    // so does the socket, which the child must not shut down. The child only closes its own
    // copy of the descriptor; the thread object, which has no thread in the child, is left as
    // it is.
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
    return;
  }
  if (mThread.joinable()) {
    mCore->stopping.store(true, std::memory_order_release);
    wakeForStop(mCore->socket.get());
    if (mThread.get_id() == std::this_thread::get_id()) {
      // Destroyed from inside its own delivery: the thread returns when the callback does.
      mThread.detach();
    } else {
      mThread.join();
    }
  }
  removeSocketFile();
}

}  // namespace

std::shared_ptr<LocIpcSender> LocIpc::getLocIpcLocalSender(const char* localSocketName) {
  const std::string name = localSocketName != nullptr ? localSocketName : "";
  if (!kivo_host::endpointNameStaysInRoot(name)) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "sender to %s refused: the name leaves the socket root", name.c_str());
    return std::make_shared<HostIpcSender>(std::string());  // sends nothing
  }
  return std::make_shared<HostIpcSender>(kivo_host::socketPathForName(name));
}

std::unique_ptr<LocIpcRecver> LocIpc::getLocIpcLocalRecver(
    const std::shared_ptr<ILocIpcListener>& listener, const char* localSocketName) {
  const std::string name = localSocketName != nullptr ? localSocketName : "";
  if (!kivo_host::endpointNameStaysInRoot(name)) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "receiver %s refused: the name leaves the socket root", name.c_str());
    return std::make_unique<HostIpcRecver>(listener, std::string(), 0);  // never ready
  }
  return std::make_unique<HostIpcRecver>(listener, kivo_host::socketPathForName(name),
                                         pathComponents(name).size());
}

bool LocIpc::send(LocIpcSender& sender, const unsigned char* data, unsigned int length,
                  int messageId) {
  (void)messageId;  // one message is one datagram; the id is not carried
  // The class is final: comparing the dynamic type is the whole check, cheaper than a cast's
  // search.
  if (typeid(sender) != typeid(HostIpcSender)) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "send: not a local IPC sender");
    return false;
  }
  auto* hostSender = static_cast<HostIpcSender*>(&sender);
  if (kivo_host::sendHookInstalled()) {
    kivo_host::runSendHook(hostSender->path(), data, length);
  }
  unsigned long long ordinal = 0;
  unsigned int everyNth = 0;
  if (kivo_host::detail::sendShouldFail(ordinal, everyNth)) {
    __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                        "send %llu (%u bytes to %s) failed on purpose: one send in %u fails",
                        ordinal, length, hostSender->path().c_str(), everyNth);
    return false;
  }
  return hostSender->send(data, length);
}

}  // namespace loc_util

namespace kivo_host {

bool socketFileBoundHere(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  loc_util::BoundSocketFiles& bound = loc_util::BoundSocketFiles::instance();
  kivo_sync::MutexLock lock(bound.mutex());
  return bound.containsLocked(st.st_dev, st.st_ino);
}
namespace {

// The installed send hook. The flag keeps a send without a hook down to one relaxed load.
std::atomic<bool> gSendHookInstalled{false};

struct SendHookSlot {
  kivo_sync::Mutex mutex;
  std::shared_ptr<const SendHook> hook KIVO_GUARDED_BY(mutex);
};

SendHookSlot& sendHookSlot() {
  static SendHookSlot* const slot = new SendHookSlot();
  return *slot;
}

}  // namespace

bool sendHookInstalled() { return gSendHookInstalled.load(std::memory_order_relaxed); }

void runSendHook(const std::string& path, const unsigned char* data, unsigned int length) {
  std::shared_ptr<const SendHook> hook;
  {
    SendHookSlot& slot = sendHookSlot();
    kivo_sync::MutexLock lock(slot.mutex);
    hook = slot.hook;
  }
  // Outside the lock: the hook may block to hold the send open.
  if (hook && *hook) (*hook)(path, std::string(reinterpret_cast<const char*>(data), length));
}

ScopedSendHook::ScopedSendHook(SendHook hook) {
  SendHookSlot& slot = sendHookSlot();
  kivo_sync::MutexLock lock(slot.mutex);
  slot.hook = std::make_shared<const SendHook>(std::move(hook));
  gSendHookInstalled.store(true, std::memory_order_relaxed);
}

ScopedSendHook::~ScopedSendHook() {
  SendHookSlot& slot = sendHookSlot();
  kivo_sync::MutexLock lock(slot.mutex);
  slot.hook.reset();
  gSendHookInstalled.store(false, std::memory_order_relaxed);
}

ScopedSocketFileHook::ScopedSocketFileHook(SocketFileHook hook) {
  loc_util::SocketFileHookSlot& slot = loc_util::socketFileHookSlot();
  kivo_sync::MutexLock lock(slot.mutex);
  slot.hook = std::make_shared<const SocketFileHook>(std::move(hook));
}

ScopedSocketFileHook::~ScopedSocketFileHook() {
  loc_util::SocketFileHookSlot& slot = loc_util::socketFileHookSlot();
  kivo_sync::MutexLock lock(slot.mutex);
  slot.hook.reset();
}

}  // namespace kivo_host

// ---- Fault injection ---------------------------------------------------------------------------

namespace kivo_host {
namespace {

constexpr const char* kFaultTag = "kivo_host";
constexpr unsigned long long kMaxFaultNumber = 1000000000ull;
constexpr unsigned long long kMaxUid = 0xfffffffeull;

struct FaultSettings {
  std::atomic<unsigned int> failEveryNthSend{0};
  std::atomic<unsigned long long> sendCount{0};
  std::atomic<unsigned int> dropEveryNthDelivery{0};
  std::atomic<unsigned int> deliveryDelayMs{0};
  // The flag keeps a delivery without a restriction down to one relaxed load.
  std::atomic<bool> uidRestricted{false};
  kivo_sync::Mutex uidMutex;
  std::vector<unsigned int> allowedUids KIVO_GUARDED_BY(uidMutex);
};

// A whole decimal number of at most `max`, surrounding blanks allowed.
bool parseNumber(const std::string& text, unsigned long long max, unsigned long long& value) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return false;
  const std::size_t end = text.find_last_not_of(" \t");
  value = 0;
  for (std::size_t i = begin; i <= end; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long long>(c - '0');
    if (value > max) return false;
  }
  return true;
}

unsigned int envNumber(const char* name) {
  const char* env = std::getenv(name);
  if (env == nullptr || *env == '\0') return 0;
  unsigned long long value = 0;
  if (!parseNumber(env, kMaxFaultNumber, value)) {
    __android_log_print(KIVO_LOG_PRIORITY_WARN, kFaultTag,
                        "%s=\"%s\" is not a number of 0 to %llu: the setting stays off", name, env,
                        kMaxFaultNumber);
    return 0;
  }
  return static_cast<unsigned int>(value);
}

void readAllowedUids(FaultSettings& settings) {
  const char* name = "KIVO_HOST_ALLOWED_SENDER_UIDS";
  const char* env = std::getenv(name);
  kivo_sync::MutexLock lock(settings.uidMutex);
  if (env == nullptr || *env == '\0') {
    settings.allowedUids.clear();
    settings.uidRestricted.store(false, std::memory_order_relaxed);
    return;
  }
  const std::string list(env);
  std::vector<unsigned int> uids;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string entry =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    unsigned long long uid = 0;
    // A user id is 32 bits wide, and (uid_t) -1 is no one's.
    if (parseNumber(entry, kMaxUid, uid)) {
      uids.push_back(static_cast<unsigned int>(uid));
    } else {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kFaultTag,
                          "%s: \"%s\" is not a user id and is ignored", name, entry.c_str());
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (uids.empty()) {
    __android_log_print(KIVO_LOG_PRIORITY_WARN, kFaultTag,
                        "%s=\"%s\" names no valid user id: no sender is accepted", name, env);
  }
  settings.allowedUids = std::move(uids);
  settings.uidRestricted.store(true, std::memory_order_relaxed);
}

void readEnvironment(FaultSettings& s) {
  s.sendCount.store(0, std::memory_order_relaxed);
  s.failEveryNthSend.store(envNumber("KIVO_HOST_FAIL_EVERY_NTH_SEND"), std::memory_order_relaxed);
  s.dropEveryNthDelivery.store(envNumber("KIVO_HOST_DROP_EVERY_NTH_DELIVERY"),
                               std::memory_order_relaxed);
  s.deliveryDelayMs.store(envNumber("KIVO_HOST_DELIVERY_DELAY_MS"), std::memory_order_relaxed);
  readAllowedUids(s);
}

FaultSettings& faultSettings() {
  static FaultSettings* const settings = [] {
    auto* s = new FaultSettings();  // leaked: used by delivering threads until exit
    readEnvironment(*s);
    return s;
  }();
  return *settings;
}

}  // namespace

void readFaultInjectionEnvironment() { readEnvironment(faultSettings()); }

namespace detail {

bool sendShouldFail(unsigned long long& ordinal, unsigned int& everyNth) {
  FaultSettings& s = faultSettings();
  everyNth = s.failEveryNthSend.load(std::memory_order_relaxed);
  if (everyNth == 0) return false;
  ordinal = s.sendCount.fetch_add(1, std::memory_order_relaxed) + 1;
  return ordinal % everyNth == 0;
}

}  // namespace detail

void setFailEveryNthSend(unsigned int n) {
  FaultSettings& s = faultSettings();
  s.sendCount.store(0, std::memory_order_relaxed);
  s.failEveryNthSend.store(n, std::memory_order_relaxed);
}

unsigned int failEveryNthSend() {
  return faultSettings().failEveryNthSend.load(std::memory_order_relaxed);
}

void setDropEveryNthDelivery(unsigned int n) {
  faultSettings().dropEveryNthDelivery.store(n, std::memory_order_relaxed);
}

unsigned int dropEveryNthDelivery() {
  return faultSettings().dropEveryNthDelivery.load(std::memory_order_relaxed);
}

void setDeliveryDelayMs(unsigned int delayMs) {
  faultSettings().deliveryDelayMs.store(delayMs, std::memory_order_relaxed);
}

unsigned int deliveryDelayMs() {
  return faultSettings().deliveryDelayMs.load(std::memory_order_relaxed);
}

void setAllowedSenderUids(const std::vector<unsigned int>& uids) {
  FaultSettings& s = faultSettings();
  kivo_sync::MutexLock lock(s.uidMutex);
  s.allowedUids = uids;
  s.uidRestricted.store(true, std::memory_order_relaxed);
}

void acceptAllSenders() {
  FaultSettings& s = faultSettings();
  kivo_sync::MutexLock lock(s.uidMutex);
  s.allowedUids.clear();
  s.uidRestricted.store(false, std::memory_order_relaxed);
}

bool senderUidRestricted() { return faultSettings().uidRestricted.load(std::memory_order_relaxed); }

bool senderUidAllowed(unsigned int uid) {
  FaultSettings& s = faultSettings();
  if (!s.uidRestricted.load(std::memory_order_relaxed)) return true;
  kivo_sync::MutexLock lock(s.uidMutex);
  for (const unsigned int allowed : s.allowedUids) {
    if (allowed == uid) return true;
  }
  return false;
}

ScopedFaultInjection::ScopedFaultInjection()
    : mFailEveryNthSend(failEveryNthSend()),
      mDropEveryNthDelivery(dropEveryNthDelivery()),
      mDeliveryDelayMs(deliveryDelayMs()) {
  FaultSettings& s = faultSettings();
  kivo_sync::MutexLock lock(s.uidMutex);
  mUidRestricted = s.uidRestricted.load(std::memory_order_relaxed);
  mAllowedUids = s.allowedUids;
}

ScopedFaultInjection::~ScopedFaultInjection() {
  setFailEveryNthSend(mFailEveryNthSend);
  setDropEveryNthDelivery(mDropEveryNthDelivery);
  setDeliveryDelayMs(mDeliveryDelayMs);
  if (mUidRestricted) {
    setAllowedSenderUids(mAllowedUids);
  } else {
    acceptAllSenders();
  }
}

}  // namespace kivo_host
