// A datagram socket of the test's own, made with plain system calls at a socket file path, so that
// it checks the bytes of the IPC under test independently of it: the HAL side of the tests, a
// foreign peer or sender, and the raw floors of the benchmarks. Needs neither the library nor a
// platform (the tests that link neither use it as it is); socket_test_support.h gives it endpoint
// names of the host platform.
#ifndef KIVO_SYSINFOCACHE_TESTS_SUPPORT_RAW_SOCKET_H_
#define KIVO_SYSINFOCACHE_TESTS_SUPPORT_RAW_SOCKET_H_

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "kivo_fd/unique_fd.h"
#include "support/wait_test_support.h"

namespace kivo_sysinfocache {
namespace testing_support {

// The AF_UNIX address of the socket file `path` (cut to what sun_path holds).
inline sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

inline const sockaddr* asSockaddr(const sockaddr_un& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

class RawSocket {
 public:
  // More than the largest datagram any IPC under test sends, so that none is cut unseen.
  static constexpr std::size_t kReceiveBuffer = 70000;

  // An unbound socket: a sender from nowhere.
  RawSocket() : mFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  // A socket bound at the socket file `path`; the folders on the way are made and a file already
  // there is replaced. bound() says whether it worked.
  explicit RawSocket(std::string path) : mPath(std::move(path)) {
    std::error_code ignored;  // a missing folder shows as a failed bind
    std::filesystem::create_directories(std::filesystem::path(mPath).parent_path(), ignored);
    mFd.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_un address = unixAddress(mPath);
    ::unlink(mPath.c_str());
    mBound = mFd.valid() && ::bind(mFd.get(), asSockaddr(address), sizeof address) == 0;
  }
  // Closes the socket and removes its socket file.
  ~RawSocket() {
    if (mBound) ::unlink(mPath.c_str());
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool bound() const { return mBound; }
  bool valid() const { return mFd.valid(); }
  const std::string& path() const { return mPath; }
  int fd() const { return mFd.get(); }

  // Closes the socket and leaves its file behind: a stale socket file, as a process that died
  // leaves it.
  void leaveStaleFile() {
    mFd.reset();
    mBound = false;
  }

  // Room for datagrams of `bytes` (a foreign sender's, larger than the IPC under test allows).
  bool setSendBuffer(int bytes) {
    return ::setsockopt(mFd.get(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
  }

  // The next datagram, or nothing when none comes within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = kGenerousDeadline) {
    pollfd waiter{mFd.get(), POLLIN, 0};
    if (::poll(&waiter, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[kReceiveBuffer];
    const ssize_t n = ::recv(mFd.get(), buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
  }

  // Sends one datagram to the socket file `path` with the send(2) `flags` (MSG_NOSIGNAL always);
  // false, with errno set, when it did not go out whole.
  bool sendToPath(const std::string& path, const std::string& bytes, int flags = 0) const {
    const sockaddr_un address = unixAddress(path);
    return ::sendto(mFd.get(), bytes.data(), bytes.size(), flags | MSG_NOSIGNAL,
                    asSockaddr(address), sizeof address) == static_cast<ssize_t>(bytes.size());
  }

 private:
  std::string mPath;  // empty for an unbound socket
  kivo_fd::UniqueFd mFd;
  bool mBound = false;
};

}  // namespace testing_support
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_SUPPORT_RAW_SOCKET_H_
