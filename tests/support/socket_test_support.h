// Real sockets for the tests and benchmarks on the host platform: a private socket root, the send
// timeout, the unsafe-folders setting, a HAL-side peer of the test's own at an endpoint name,
// datagrams with control messages, and the count of open descriptors.
#ifndef KIVO_SYSINFOCACHE_TESTS_SUPPORT_SOCKET_TEST_SUPPORT_H_
#define KIVO_SYSINFOCACHE_TESTS_SUPPORT_SOCKET_TEST_SUPPORT_H_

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

#include "kivo_host/host_platform.h"
#include "support/ipc_test_support.h"
#include "support/private_folder.h"
#include "support/raw_socket.h"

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

// Sets whether socket folders that another user controls may be used (the unsafe-folders
// setting); restores it on destruction.
class ScopedUnsafeFolders {
 public:
  explicit ScopedUnsafeFolders(bool allow) : mSaved(kivo_host::allowUnsafeSocketFolders()) {
    kivo_host::setAllowUnsafeSocketFolders(allow);
  }
  ~ScopedUnsafeFolders() { kivo_host::setAllowUnsafeSocketFolders(mSaved); }
  ScopedUnsafeFolders(const ScopedUnsafeFolders&) = delete;
  ScopedUnsafeFolders& operator=(const ScopedUnsafeFolders&) = delete;

 private:
  bool mSaved;
};

// A raw socket (raw_socket.h) bound at the socket file of an endpoint name under the current root:
// the tests' HAL side and the benchmarks' raw floors.
class RawEndpoint : public RawSocket {
 public:
  explicit RawEndpoint(const std::string& name) : RawSocket(kivo_host::socketPathForName(name)) {}

  // Sends one datagram to the endpoint `name`; false when it could not be sent.
  bool sendTo(const std::string& name, const std::string& bytes) const {
    return sendToPath(kivo_host::socketPathForName(name), bytes);
  }
};

// Sends `text` to the socket file `path` from the socket `fd` with one control message of
// `type` (SOL_SOCKET level) holding `size` bytes of `payload`, or none when `payload` is null, as
// a hostile or privileged peer may. True when the datagram went out whole.
inline bool sendWithControl(int fd, const std::string& path, const std::string& text, int type,
                            const void* payload, std::size_t size) {
  sockaddr_un address = unixAddress(path);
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

#endif  // KIVO_SYSINFOCACHE_TESTS_SUPPORT_SOCKET_TEST_SUPPORT_H_
