// Forking in tests: whether a forked child may start threads, letting new threads settle before a
// fork, and a text that a forked child hands back.
#ifndef KIVO_SYSINFOCACHE_TESTS_SUPPORT_FORK_TEST_SUPPORT_H_
#define KIVO_SYSINFOCACHE_TESTS_SUPPORT_FORK_TEST_SUPPORT_H_

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "kivo_fd/unique_fd.h"

namespace kivo_sysinfocache {
namespace testing_support {

// Whether a forked child of this test process may start threads. ThreadSanitizer does not allow
// it (it ends such a child), and qemu-user fails an assertion of its own (KIVO_TEST_EMULATED), so
// the fork tests that need threads in the child skip there.
constexpr bool kChildThreadsAfterFork =
#if defined(__SANITIZE_THREAD__) || defined(KIVO_TEST_EMULATED)
    false;
#else
    true;
#endif

// Whether a forked child of this test process may subscribe (which makes threads and allocates
// blocks of every size). AddressSanitizer's allocator keeps locks of its own for its larger size
// classes, which it does not take across fork: a child that needs one that a parent's thread held
// at the fork waits for good, whatever the library does.
constexpr bool kChildMaySubscribe =
#if defined(__SANITIZE_ADDRESS__)
    false;
#else
    kChildThreadsAfterFork;
#endif

// Lets the threads that were just started reach the point where they wait: a fork while one of
// them is still starting up could leave the child with a lock of the C library or of a
// sanitizer's allocator held by a thread that the child does not have.
inline void settleBeforeFork() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// Runs `child` in a forked child process and returns the text that it returned there, read
// through a pipe once the child has ended it; nothing when no pipe or child could be made. The
// child ends with _exit, without the parent's destructors or exit handlers.
inline std::optional<std::string> textFromChild(const std::function<std::string()>& child) {
  kivo_fd::Pipe pipe = kivo_fd::makePipe();
  if (!pipe.readEnd.valid()) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    pipe.readEnd.reset();
    const std::string text = child();
    (void)!::write(pipe.writeEnd.get(), text.data(), text.size());
    ::_exit(0);
  }
  pipe.writeEnd.reset();
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe.readEnd.get(), buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::waitpid(pid, nullptr, 0);
  return text;
}

}  // namespace testing_support
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_SUPPORT_FORK_TEST_SUPPORT_H_
