// The owner of a file descriptor, and a pipe made of two owners: the one way in which the host
// platform, the tools, the tests and the benchmarks hold descriptors, so that each is closed once,
// on every way out of its scope.
//
//   kivo_fd::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
//   if (!sock.valid()) return false;  // errno says why
//   ::send(sock.get(), ...);          // closed at the end of the scope
//
// Header only, with no dependency but the C library.
#ifndef KIVO_FD_UNIQUE_FD_H_
#define KIVO_FD_UNIQUE_FD_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// Kept out of the host platform's dynamic symbol table, which holds the platform's interface only.
#pragma GCC visibility push(hidden)

namespace kivo_fd {

// Owns one file descriptor, or none (-1). Closes it on destruction, on reset() and when another
// owner is moved in.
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
  // Gives the descriptor up without closing it; -1 when none was held.
  [[nodiscard]] int release() {
    const int fd = mFd;
    mFd = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead. The close is never retried: on
  // Linux the descriptor is gone after EINTR, and a second close could hit one that another
  // thread has just opened. errno is kept, so that the failure of the call before still shows.
  void reset(int fd = -1) {
    if (mFd >= 0) {
      const int saved = errno;
      ::close(mFd);
      errno = saved;
    }
    mFd = fd;
  }

 private:
  int mFd = -1;
};

// The two ends of a pipe.
struct Pipe {
  UniqueFd readEnd;
  UniqueFd writeEnd;
};

// A new pipe, made by pipe2(2) with `flags` (close-on-exec unless the caller says otherwise);
// both ends invalid, with errno set, when it cannot be made.
inline Pipe makePipe(int flags = O_CLOEXEC) {
  int fds[2];
  if (::pipe2(fds, flags) != 0) return Pipe();
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace kivo_fd

#pragma GCC visibility pop

#endif  // KIVO_FD_UNIQUE_FD_H_
