// Real sockets for the tests: a private socket root and a HAL-side peer of the test's own.
#ifndef KIVO_SYSINFOCACHE_TESTS_SOCKET_TEST_SUPPORT_H_
#define KIVO_SYSINFOCACHE_TESTS_SOCKET_TEST_SUPPORT_H_

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ipc_test_support.h"
#include "kivo_host/host_platform.h"
#include "private_folder.h"

namespace kivo_sysinfocache {
namespace testing_support {

// A private temporary folder as the host platform's socket root for the test's life.
class ScopedSocketRoot {
 public:
  // Never falls back to the real root: without a private folder it throws.
  explicit ScopedSocketRoot(const char* prefix = "kivo_test")
      : mSaved(kivo_host::socketRoot()), mFolder(prefix) {
    kivo_host::setSocketRoot(mFolder.path());
  }
  ~ScopedSocketRoot() { kivo_host::setSocketRoot(mSaved); }
  ScopedSocketRoot(const ScopedSocketRoot&) = delete;
  ScopedSocketRoot& operator=(const ScopedSocketRoot&) = delete;

  const std::string& path() const { return mFolder.path(); }

 private:
  std::string mSaved;
  PrivateFolder mFolder;
};

// Sets how long a send waits for room in a full peer queue; restores it on destruction.
class ScopedSendTimeout {
 public:
  explicit ScopedSendTimeout(unsigned int ms) : mSaved(kivo_host::ipcSendTimeoutMs()) {
    kivo_host::setIpcSendTimeoutMs(ms);
  }
  ~ScopedSendTimeout() { kivo_host::setIpcSendTimeoutMs(mSaved); }
  ScopedSendTimeout(const ScopedSendTimeout&) = delete;
  ScopedSendTimeout& operator=(const ScopedSendTimeout&) = delete;

 private:
  unsigned int mSaved;
};

// A datagram socket bound at an endpoint name under the current root, made with plain system
// calls so that it checks the library's bytes independently of the host platform's IPC. The
// tests' HAL side and the benchmarks' raw floors.
class RawEndpoint {
 public:
  explicit RawEndpoint(const std::string& name) : mPath(kivo_host::socketPathForName(name)) {
    std::error_code ignored;  // a missing folder shows as a failed bind
    std::filesystem::create_directories(std::filesystem::path(mPath).parent_path(), ignored);
    mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address = addressOf(mPath);
    unlink(mPath.c_str());
    mBound =
        mFd >= 0 && bind(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawEndpoint() {
    if (mFd >= 0) close(mFd);
    unlink(mPath.c_str());
  }
  RawEndpoint(const RawEndpoint&) = delete;
  RawEndpoint& operator=(const RawEndpoint&) = delete;

  bool bound() const { return mBound; }
  const std::string& path() const { return mPath; }

  // The next datagram, or nothing when none comes within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    pollfd waiter{mFd, POLLIN, 0};
    if (poll(&waiter, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[70000];
    const ssize_t n = recv(mFd, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Sends one datagram to the endpoint `name`; false when it could not be sent.
  bool sendTo(const std::string& name, const std::string& bytes) const {
    sockaddr_un address = addressOf(kivo_host::socketPathForName(name));
    return sendto(mFd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) == static_cast<ssize_t>(bytes.size());
  }

  int fd() const { return mFd; }

 private:
  static sockaddr_un addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
  }

  std::string mPath;
  int mFd = -1;
  bool mBound = false;
};

// Sends `text` to the socket file `path` from the socket `fd` with one control message of
// `type` (SOL_SOCKET level) holding `size` bytes of `payload`, or none when `payload` is null, as
// a hostile or privileged peer may. True when the datagram went out whole.
inline bool sendWithControl(int fd, const std::string& path, const std::string& text, int type,
                            const void* payload, std::size_t size) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  iovec data{const_cast<char*>(text.data()), text.size()};
  msghdr message{};
  message.msg_name = &address;
  message.msg_namelen = sizeof address;
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  std::vector<cmsghdr> control((CMSG_SPACE(size) + sizeof(cmsghdr) - 1) / sizeof(cmsghdr));
  if (payload != nullptr) {
    message.msg_control = control.data();
    message.msg_controllen = CMSG_SPACE(size);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr) return false;
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = type;
    header->cmsg_len = CMSG_LEN(size);
    std::memcpy(CMSG_DATA(header), payload, size);
  }
  return ::sendmsg(fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Sends `size` bytes to `path` from `fd` with `count` duplicates of the descriptor `passed`
// attached (SCM_RIGHTS).
inline bool sendWithDescriptors(int fd, const std::string& path, std::size_t size, int passed,
                                int count) {
  const std::vector<int> fds(static_cast<std::size_t>(count), passed);
  return sendWithControl(fd, path, std::string(size, 'd'), SCM_RIGHTS, fds.data(),
                         fds.size() * sizeof(int));
}

// The descriptors open in this process.
inline std::size_t openDescriptorCount() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

}  // namespace testing_support
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_SOCKET_TEST_SUPPORT_H_
