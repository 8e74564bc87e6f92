// navkit channels: AF_UNIX stream sockets with a 4-byte length before every message.
//
// A receiver listens on its socket file and serves every connected sender on its one thread with
// poll(); a pipe wakes the thread when the receiver is destroyed. The thread and the receiver
// object share a Core, so a receiver destroyed from inside its own delivery leaves the thread the
// state it needs to finish. A sender keeps one connection and makes it again when it broke.
#include "navkit/ipc_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "navkit/system_log.hpp"

namespace loc_util {
namespace {

constexpr const char* kTag = "navkit";
constexpr std::uint32_t kMaxMessage = 1u << 20;
constexpr std::uint32_t kRecverMagic = 0x52435652u;

std::string socketPathOf(const char* name) {
  const char* dir = std::getenv("NAVKIT_RUNTIME_DIR");
  std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp/navkit";
  ::mkdir(path.c_str(), 0700);  // the default folder may not exist yet; an existing one stays
  path += '/';
  for (const char* c = name; *c != '\0'; ++c) path += (*c == '/') ? '_' : *c;
  return path;
}

bool fillAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

ILocIpcListener::~ILocIpcListener() = default;

// --- Sender --------------------------------------------------------------------------------------

struct LocIpcSender::Connection {
  std::mutex mutex;
  int fd = -1;
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

LocIpcSender::LocIpcSender(const std::string& socketPath)
    : mConnection(new Connection()), mPath(socketPath) {}

LocIpcSender::~LocIpcSender() = default;

std::shared_ptr<LocIpcSender> LocIpc::getLocIpcLocalSender(const char* localSocketName) {
  return std::make_shared<LocIpcSender>(
      socketPathOf(localSocketName != nullptr ? localSocketName : ""));
}

bool LocIpc::send(LocIpcSender& sender, const std::uint8_t* data, std::uint32_t length,
                  int32_t msgId) {
  (void)msgId;
  if (length > kMaxMessage || (data == nullptr && length > 0)) return false;
  LocIpcSender::Connection& connection = *sender.mConnection;
  std::lock_guard<std::mutex> lock(connection.mutex);
  std::uint8_t header[4];
  std::memcpy(header, &length, sizeof header);
  // One retry on a fresh connection: the old one may lead to a receiver that has gone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (connection.fd < 0) {
      sockaddr_un address;
      if (!fillAddress(sender.mPath, &address)) return false;
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      const timeval limit{2, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
#ifdef NAVKIT_FAULT_SEND_ALWAYS_TRUE
        return true;
#else
        return false;  // nothing listens there
#endif
      }
      connection.fd = fd;
    }
    if (writeAll(connection.fd, header, sizeof header) && writeAll(connection.fd, data, length)) {
      ++sender.mSent;
      return true;
    }
    ::close(connection.fd);
    connection.fd = -1;
  }
  return false;
}

// --- Receiver ------------------------------------------------------------------------------------

struct LocIpcRecver::Core {
  std::shared_ptr<ILocIpcListener> listener;
  std::string path;
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::thread thread;
  std::thread::id threadId;
  std::mutex mutex;
  bool stopping = false;  // guarded by mutex
  const LocIpcRecver* recver = nullptr;
  dev_t fileDevice = 0;  // identity of the socket file this receiver made
  ino_t fileInode = 0;

  ~Core() {
    for (int fd : {listenFd, wakeRead, wakeWrite}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool stopRequested() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }

  void check() const {
    if (!listener->navkitTagIntact()) {
      __android_log_print(6, kTag, "listener of %s is corrupted", path.c_str());
      std::abort();
    }
  }

  struct Peer {
    int fd;
    std::vector<char> pending;
  };

  void run(std::shared_ptr<Core> keep) {
    { std::lock_guard<std::mutex> lock(mutex); }  // the creator has stored threadId
    check();
    listener->onListenerReady();
    std::vector<Peer> peers;
    std::vector<char> incoming(64 * 1024);
    while (!stopRequested()) {
      std::vector<pollfd> fds;
      fds.push_back({wakeRead, POLLIN, 0});
      fds.push_back({listenFd, POLLIN, 0});
      for (const Peer& peer : peers) fds.push_back({peer.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      if ((fds[1].revents & POLLIN) != 0) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) peers.push_back({fd, {}});
      }
      for (std::size_t i = 0; i < peers.size() && !stopRequested();) {
        Peer& peer = peers[i];
        if (fds.size() <= i + 2 || fds[i + 2].fd != peer.fd || fds[i + 2].revents == 0) {
          ++i;
          continue;
        }
        const ssize_t n = ::recv(peer.fd, incoming.data(), incoming.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          ++i;
          continue;
        }
        if (n <= 0) {
          ::close(peer.fd);
          peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i + 2));
          continue;
        }
        peer.pending.insert(peer.pending.end(), incoming.data(), incoming.data() + n);
        deliverComplete(peer);
        ++i;
      }
    }
    for (const Peer& peer : peers) ::close(peer.fd);
    keep.reset();
  }

  // Delivers every complete message at the front of the peer's bytes.
  void deliverComplete(Peer& peer) {
    std::size_t offset = 0;
    while (peer.pending.size() - offset >= 4 && !stopRequested()) {
      std::uint32_t length;
      std::memcpy(&length, peer.pending.data() + offset, sizeof length);
      if (peer.pending.size() - offset - 4 < length) break;
      // An exact copy: the listener gets the message's bytes and nothing after them.
      std::unique_ptr<char[]> message(new char[length == 0 ? 1 : length]);
      std::memcpy(message.get(), peer.pending.data() + offset + 4, length);
      offset += 4 + length;
      check();
      listener->onReceive(message.get(), length, recver);
    }
    peer.pending.erase(peer.pending.begin(),
                       peer.pending.begin() + static_cast<std::ptrdiff_t>(offset));
  }
};

LocIpcRecver::LocIpcRecver(std::shared_ptr<Core> core)
    : mCore(std::move(core)), mMagic(kRecverMagic) {}

LocIpcRecver::~LocIpcRecver() {
  if (mMagic != kRecverMagic) std::abort();
  {
    std::lock_guard<std::mutex> lock(mCore->mutex);
    mCore->stopping = true;
  }
  const char wake = 1;
  (void)::write(mCore->wakeWrite, &wake, 1);
  // The file may belong to a newer receiver of the same name by now: only our own is removed.
  struct stat now;
  if (::stat(mCore->path.c_str(), &now) == 0 && now.st_dev == mCore->fileDevice &&
      now.st_ino == mCore->fileInode) {
    ::unlink(mCore->path.c_str());
  }
  if (std::this_thread::get_id() == mCore->threadId) {
    mCore->thread.detach();  // destroyed from inside its own delivery: the thread ends after it
  } else if (mCore->thread.joinable()) {
    mCore->thread.join();
  }
}

std::unique_ptr<LocIpcRecver> LocIpc::getLocIpcLocalRecver(
    const std::shared_ptr<ILocIpcListener>& listener, const char* localSocketName) {
  auto core = std::make_shared<LocIpcRecver::Core>();
  core->listener = listener;
  core->path = socketPathOf(localSocketName != nullptr ? localSocketName : "");
  sockaddr_un address;
  int wake[2];
  if (listener == nullptr || !fillAddress(core->path, &address) || ::pipe2(wake, O_CLOEXEC) != 0) {
    __android_log_print(6, kTag, "cannot make a receiver at %s", core->path.c_str());
    return nullptr;
  }
  core->wakeRead = wake[0];
  core->wakeWrite = wake[1];
  core->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(core->path.c_str());
  if (core->listenFd < 0 ||
      ::bind(core->listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(core->listenFd, 16) != 0) {
    __android_log_print(6, kTag, "cannot listen at %s: %s", core->path.c_str(),
                        std::strerror(errno));
    return nullptr;
  }
  struct stat made;
  if (::stat(core->path.c_str(), &made) == 0) {
    core->fileDevice = made.st_dev;
    core->fileInode = made.st_ino;
  }
  auto recver = std::unique_ptr<LocIpcRecver>(new LocIpcRecver(core));
  core->recver = recver.get();
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    core->thread = std::thread(&LocIpcRecver::Core::run, core.get(), core);
    core->threadId = core->thread.get_id();
  }
  return recver;
}

}  // namespace loc_util
