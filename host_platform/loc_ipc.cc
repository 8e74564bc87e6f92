// Local IPC on AF_UNIX datagram sockets.
//
// One message is one datagram, so message boundaries come from the kernel and a message is never
// cut or merged. The name of an endpoint maps to its socket file through socketPathForName (see
// host_platform.h for the mapping, the file modes and the limits).
//
// Sender: keeps one socket connected to the peer's socket file, so that a send is a single
// send(2) without a path lookup. The connection is shared between concurrent sends through a
// shared_ptr taken under a mutex; the send itself runs without the lock. When the peer has gone
// (ECONNREFUSED and the like) the sender connects again, once per send; a peer that re-created its
// socket file while the old socket is still alive but full is detected by the file's inode.
// A full peer queue (EAGAIN) makes the send wait for writability up to ipcSendTimeoutMs(). All
// sends use MSG_NOSIGNAL.
//
// Receiver: binds its socket file on the creating thread (replacing a stale file, or the file of
// an older live receiver of this process, never another live socket), then delivers on a thread
// of its own: onListenerReady() first, then onReceive() once per datagram. The thread shares a
// RecverCore (fds, listener, stop flag) with the receiver object through a shared_ptr, so a
// receiver destroyed from inside its own delivery only detaches the thread, which finds the stop
// flag set when the callback returns and exits, dropping the last reference. From any other thread
// the destructor wakes the thread through an eventfd and joins it, so it waits for a running
// callback.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kivo_host/host_platform.h"
#include "platform/loc_ipc.h"
#include "platform/log_hooks.h"

namespace kivo_host {
namespace {

std::atomic<unsigned int> gSendTimeoutMs{1000};

}  // namespace

void setIpcSendTimeoutMs(unsigned int timeoutMs) {
  gSendTimeoutMs.store(timeoutMs, std::memory_order_relaxed);
}

unsigned int ipcSendTimeoutMs() { return gSendTimeoutMs.load(std::memory_order_relaxed); }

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

// Makes the folders missing on the way to the last component of `path`, each with kFolderMode
// whatever the umask. Existing folders are left as they are.
bool makeParentFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (folder.back() == '/') continue;  // a doubled slash
    if (::mkdir(folder.c_str(), kFolderMode) == 0) {
      // mkdir applied the umask; give the folder its mode.
      if (::chmod(folder.c_str(), kFolderMode) != 0) {
        ErrorText e(errno);
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot set the mode of folder %s: %s",
                            folder.c_str(), e.text);
        return false;
      }
      continue;
    }
    const int err = errno;
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    ErrorText e(err);
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot make folder %s for socket %s: %s",
                        folder.c_str(), path.c_str(), e.text);
    return false;
  }
  return true;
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

// ---- Sender ------------------------------------------------------------------------------------

// A socket connected to the peer, and the identity of the peer's socket file at connect time.
struct Connection {
  UniqueFd fd;
  dev_t device = 0;
  ino_t inode = 0;
};

class HostIpcSender final : public LocIpcSender {
 public:
  explicit HostIpcSender(std::string path) : mPath(std::move(path)) {}

  bool send(const unsigned char* data, unsigned int length);
  const std::string& path() const { return mPath; }

 private:
  // The current connection, or a new one when there is none or the current one is `failed`.
  // Null when the peer cannot be reached.
  std::shared_ptr<const Connection> connection(const std::shared_ptr<const Connection>& failed);
  std::shared_ptr<const Connection> open(int& err) const;
  // Whether the socket file is no longer the one `connection` was connected to.
  bool peerReplaced(const Connection& connection) const;

  const std::string mPath;
  std::mutex mMutex;
  std::shared_ptr<const Connection> mConnection;  // guarded by mMutex
  // Set once a missing peer has been logged, cleared by a delivered message: a sender polling an
  // absent peer logs once, not at every send.
  std::atomic<bool> mPeerMissingLogged{false};
};

std::shared_ptr<const Connection> HostIpcSender::open(int& err) const {
  sockaddr_un addr;
  socklen_t length = 0;
  if (!makeAddress(mPath, addr, length)) {
    err = ENAMETOOLONG;
    return nullptr;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) {
    err = errno;
    return nullptr;
  }
  ensureSendBuffer(fd.get());
  if (connectRetrying(fd.get(), addr, length) != 0) {
    err = errno;
    return nullptr;
  }
  auto connection = std::make_shared<Connection>();
  connection->fd = std::move(fd);
  struct stat st;
  if (::stat(mPath.c_str(), &st) == 0) {
    connection->device = st.st_dev;
    connection->inode = st.st_ino;
  }
  return connection;
}

std::shared_ptr<const Connection> HostIpcSender::connection(
    const std::shared_ptr<const Connection>& failed) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Another send may have replaced the failed connection already.
  if (mConnection != nullptr && mConnection != failed) return mConnection;
  mConnection.reset();
  int err = 0;
  mConnection = open(err);
  if (mConnection == nullptr && !mPeerMissingLogged.exchange(true)) {
    ErrorText e(err);
    if (err == ENOENT || err == ECONNREFUSED) {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag, "no endpoint listening at %s (%s)",
                          mPath.c_str(), e.text);
    } else {
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot connect to %s: %s", mPath.c_str(),
                          e.text);
    }
  }
  return mConnection;
}

bool HostIpcSender::peerReplaced(const Connection& connection) const {
  struct stat st;
  if (::stat(mPath.c_str(), &st) != 0) return true;
  return st.st_dev != connection.device || st.st_ino != connection.inode;
}

bool HostIpcSender::send(const unsigned char* data, unsigned int length) {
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
  std::shared_ptr<const Connection> conn = connection(nullptr);
  if (conn == nullptr) return false;

  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(kivo_host::ipcSendTimeoutMs());
  bool reconnected = false;
  for (;;) {
    const ssize_t sent = ::send(conn->fd.get(), data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      // A datagram goes whole or not at all.
      mPeerMissingLogged.store(false, std::memory_order_relaxed);
      return true;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (waitWritable(conn->fd.get(), deadline)) continue;
      // Still full. If the peer has re-created its socket meanwhile, the full queue belongs to
      // a socket nobody reads any more: try the new one once.
      if (!reconnected && peerReplaced(*conn)) {
        reconnected = true;
        conn = connection(conn);
        if (conn == nullptr) return false;
        continue;
      }
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "message of %u bytes to %s not sent: the peer's queue stayed full "
                          "for %u ms",
                          length, mPath.c_str(), kivo_host::ipcSendTimeoutMs());
      return false;
    }
    if (!reconnected && (err == ECONNREFUSED || err == ENOTCONN || err == ECONNRESET ||
                         err == EPIPE || err == EDESTADDRREQ)) {
      // The peer's socket has closed; a new one may be bound at the same path.
      reconnected = true;
      conn = connection(conn);
      if (conn == nullptr) return false;
      continue;
    }
    ErrorText e(err);
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "message of %u bytes to %s not sent: %s",
                        length, mPath.c_str(), e.text);
    return false;
  }
}

// ---- Receiver ----------------------------------------------------------------------------------

// The socket files bound by the live receivers of this process, by identity. A receiver may
// replace a live one of its own process at the same path: a client that subscribes again under
// the same name creates its new receiver before it lets go of the old one. A live endpoint of
// another process is never taken over. While a file is listed, the socket bound to it is open and
// holds the inode, so its number cannot be reused by another file.
class BoundSocketFiles {
 public:
  static BoundSocketFiles& instance() {
    static BoundSocketFiles* const files = new BoundSocketFiles();  // leaked: used until exit
    return *files;
  }
  void add(dev_t device, ino_t inode) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFiles.emplace(device, inode);
  }
  void remove(dev_t device, ino_t inode) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFiles.erase(std::make_pair(device, inode));
  }
  bool contains(dev_t device, ino_t inode) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mFiles.count(std::make_pair(device, inode)) != 0;
  }

 private:
  BoundSocketFiles() = default;
  std::mutex mMutex;
  std::set<std::pair<dev_t, ino_t>> mFiles;
};

// What the delivering thread shares with its receiver object. The thread holds a reference of
// its own, so all of this stays valid until the thread has returned, also when the receiver was
// destroyed from inside the thread's own callbacks.
struct RecverCore {
  std::shared_ptr<ILocIpcListener> listener;
  const LocIpcRecver* recver = nullptr;
  std::string path;
  UniqueFd socket;
  UniqueFd wake;  // eventfd, signalled by the destructor
  std::atomic<bool> stopping{false};
};

void signalWake(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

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

void deliver(std::shared_ptr<RecverCore> core) {
  // One more byte than the largest message, for the terminating zero.
  std::vector<char> buffer(kIpcMaxMessageSize + 1);
  if (core->stopping.load(std::memory_order_acquire)) return;
  callListener(*core, "onListenerReady", [&] { core->listener->onListenerReady(); });

  pollfd fds[2] = {{core->socket.get(), POLLIN, 0}, {core->wake.get(), POLLIN, 0}};
  while (!core->stopping.load(std::memory_order_acquire)) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "receiver %s stops: poll failed: %s",
                          core->path.c_str(), e.text);
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) {
      if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "receiver %s stops: socket error",
                            core->path.c_str());
        return;
      }
      continue;
    }
    // Deliver what is queued, checking the stop flag between messages.
    while (!core->stopping.load(std::memory_order_acquire)) {
      // MSG_TRUNC makes recv return the datagram's real size, so an oversize one is recognised.
      const ssize_t received =
          ::recv(core->socket.get(), buffer.data(), kIpcMaxMessageSize, MSG_TRUNC | MSG_DONTWAIT);
      if (received < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR) continue;
        ErrorText e(err);
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "receiver %s stops: recv failed: %s",
                            core->path.c_str(), e.text);
        return;
      }
      const std::size_t size = static_cast<std::size_t>(received);
      if (size > kIpcMaxMessageSize) {
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                            "receiver %s dropped a datagram of %zu bytes: the maximum is %u bytes",
                            core->path.c_str(), size, kIpcMaxMessageSize);
        continue;
      }
      buffer[size] = '\0';
      callListener(*core, "onReceive", [&] {
        core->listener->onReceive(buffer.data(), static_cast<unsigned int>(size), core->recver);
      });
    }
  }
}

class HostIpcRecver final : public LocIpcRecver {
 public:
  HostIpcRecver(const std::shared_ptr<ILocIpcListener>& listener, std::string path);
  ~HostIpcRecver() override;
  HostIpcRecver(const HostIpcRecver&) = delete;
  HostIpcRecver& operator=(const HostIpcRecver&) = delete;

 private:
  // Binds the socket file and starts delivering; on failure logs why and leaves the receiver
  // without a thread.
  void open();
  bool bindReplacingStale(int fd, const sockaddr_un& addr, socklen_t length);
  void removeSocketFile();

  std::shared_ptr<RecverCore> mCore;
  std::thread mThread;
  bool mOwnsFile = false;  // bound a socket file here, listed in BoundSocketFiles
  dev_t mDevice = 0;
  ino_t mInode = 0;
};

HostIpcRecver::HostIpcRecver(const std::shared_ptr<ILocIpcListener>& listener, std::string path)
    : mCore(std::make_shared<RecverCore>()) {
  mCore->listener = listener;
  mCore->recver = this;
  mCore->path = std::move(path);
  open();
}

void HostIpcRecver::open() {
  const std::string& path = mCore->path;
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
  if (!makeParentFolders(path)) return;

  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!wake.valid() || !sock.valid()) {
    ErrorText e(errno);
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "receiver %s: cannot open sockets: %s",
                        path.c_str(), e.text);
    return;
  }
  // bind creates the file with the socket's mode less the umask: with the socket at 0660 the file
  // is never wider than that, even before the chmod below restores what the umask took away.
  (void)::fchmod(sock.get(), kSocketFileMode);
  if (!bindReplacingStale(sock.get(), addr, length)) return;

  struct stat st;
  if (::chmod(path.c_str(), kSocketFileMode) != 0 || ::stat(path.c_str(), &st) != 0) {
    ErrorText e(errno);
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot set the mode of socket %s: %s",
                        path.c_str(), e.text);
    ::unlink(path.c_str());
    return;
  }
  mOwnsFile = true;
  mDevice = st.st_dev;
  mInode = st.st_ino;
  BoundSocketFiles::instance().add(mDevice, mInode);
  mCore->socket = std::move(sock);
  mCore->wake = std::move(wake);
  try {
    mThread = std::thread(deliver, mCore);
  } catch (const std::system_error& e) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "receiver %s: cannot start its delivering thread: %s", path.c_str(),
                        e.what());
    removeSocketFile();
  }
}

bool HostIpcRecver::bindReplacingStale(int fd, const sockaddr_un& addr, socklen_t length) {
  const char* path = mCore->path.c_str();
  // A few rounds, for a file that disappears or is replaced between the checks.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (::bind(fd, asSockaddr(addr), length) == 0) return true;
    const int bindErr = errno;
    if (bindErr != EADDRINUSE) {
      ErrorText e(bindErr);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot bind socket %s: %s", path, e.text);
      return false;
    }
    struct stat before;
    if (::lstat(path, &before) != 0) continue;  // gone meanwhile
    if (!S_ISSOCK(before.st_mode)) {
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "cannot bind socket %s: a file that is not a socket is in the way", path);
      return false;
    }
    if (BoundSocketFiles::instance().contains(before.st_dev, before.st_ino)) {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                          "socket %s of an earlier receiver of this process is replaced", path);
      ::unlink(path);
      continue;
    }
    // A live endpoint accepts a connect; a file left by a dead process refuses it.
    UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe.valid()) {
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
    struct stat after;
    if (::lstat(path, &after) == 0 && after.st_dev == before.st_dev &&
        after.st_ino == before.st_ino) {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag, "replacing stale socket file %s", path);
      ::unlink(path);
    }
  }
  __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot bind socket %s: it stays in use",
                      path);
  return false;
}

void HostIpcRecver::removeSocketFile() {
  if (!mOwnsFile) return;
  mOwnsFile = false;
  BoundSocketFiles::instance().remove(mDevice, mInode);
  // Only the file bound here: a successor may have bound a new one at the same path.
  struct stat st;
  if (::lstat(mCore->path.c_str(), &st) == 0 && st.st_dev == mDevice && st.st_ino == mInode) {
    ::unlink(mCore->path.c_str());
  }
}

HostIpcRecver::~HostIpcRecver() {
  if (mThread.joinable()) {
    mCore->stopping.store(true, std::memory_order_release);
    signalWake(mCore->wake.get());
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
  return std::make_shared<HostIpcSender>(
      kivo_host::socketPathForName(localSocketName != nullptr ? localSocketName : ""));
}

std::unique_ptr<LocIpcRecver> LocIpc::getLocIpcLocalRecver(
    const std::shared_ptr<ILocIpcListener>& listener, const char* localSocketName) {
  return std::make_unique<HostIpcRecver>(
      listener, kivo_host::socketPathForName(localSocketName != nullptr ? localSocketName : ""));
}

bool LocIpc::send(LocIpcSender& sender, const unsigned char* data, unsigned int length,
                  int messageId) {
  (void)messageId;  // one message is one datagram; the id is not carried
  auto* hostSender = dynamic_cast<HostIpcSender*>(&sender);
  if (hostSender == nullptr) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "send: not a local IPC sender");
    return false;
  }
  if (kivo_host::sendHookInstalled()) {
    kivo_host::runSendHook(hostSender->path(), data, length);
  }
  return hostSender->send(data, length);
}

}  // namespace loc_util

namespace kivo_host {
namespace {

// The installed send hook. The flag keeps a send without a hook down to one relaxed load.
std::atomic<bool> gSendHookInstalled{false};

struct SendHookSlot {
  std::mutex mutex;
  std::shared_ptr<const SendHook> hook;  // guarded by mutex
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
    std::lock_guard<std::mutex> lock(slot.mutex);
    hook = slot.hook;
  }
  // Outside the lock: the hook may block to hold the send open.
  if (hook && *hook) (*hook)(path, std::string(reinterpret_cast<const char*>(data), length));
}

ScopedSendHook::ScopedSendHook(SendHook hook) {
  SendHookSlot& slot = sendHookSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.hook = std::make_shared<const SendHook>(std::move(hook));
  gSendHookInstalled.store(true, std::memory_order_relaxed);
}

ScopedSendHook::~ScopedSendHook() {
  SendHookSlot& slot = sendHookSlot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.hook.reset();
  gSendHookInstalled.store(false, std::memory_order_relaxed);
}

}  // namespace kivo_host
