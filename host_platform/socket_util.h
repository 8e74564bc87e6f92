// Descriptor and address helpers of the host platform's local IPC: the owner of a file descriptor
// (kivo_fd/unique_fd.h), the text of an error number, and AF_UNIX addresses. Internal to the host
// platform.
#ifndef KIVO_HOST_SOCKET_UTIL_H_
#define KIVO_HOST_SOCKET_UTIL_H_

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "host_internal.h"
#include "kivo_fd/unique_fd.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {

// The log tag of the local IPC's lines.
constexpr const char* kTag = "kivo_host";

// The descriptor owner of the host platform, shared with the tools, tests and benchmarks.
using kivo_fd::UniqueFd;

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer); only one
// of these is used, depending on the C library.
[[maybe_unused]] inline const char* errorText(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] inline const char* errorText(const char* result, const char*) { return result; }

struct ErrorText {
  explicit ErrorText(int err) : text(errorText(strerror_r(err, buffer, sizeof buffer), buffer)) {}
  char buffer[128] = {};
  const char* text;
};

// The text of `err` as a string, for messages that are built as strings.
inline std::string errorString(int err) { return ErrorText(err).text; }

// `bytes` as a log line quotes them, so that a name or setting that came from a peer or a client
// can forge no line and send no terminal escape: every byte below 0x20, 0x7f and every byte from
// 0x80 on is written \xHH, except a line feed, a return and a tab (\n, \r, \t); a backslash is
// written \\. The library escapes the peer text in its own lines the same way.
std::string logText(const std::string& bytes);

// Fills `addr` with `path`; false when the path does not fit (the kernel needs the terminator).
bool makeAddress(const std::string& path, sockaddr_un& addr, socklen_t& length);

const sockaddr* asSockaddr(const sockaddr_un& addr);

// connect(2), again after EINTR.
int connectRetrying(int fd, const sockaddr_un& addr, socklen_t length);

// The path of the file that the descriptor `fd` holds, "/proc/self/fd/<fd>", followed by `rest`:
// through it the kernel reaches that very file, whatever has become of the path it was opened by,
// which no other path does for a connect or a bind. Needs /proc.
std::string descriptorPath(int fd, const char* rest = "");

// Whether /proc/self/fd is missing (/proc is not mounted, as in a minimal container or a chroot),
// asked after a descriptorPath failed with ENOENT, so that the line names /proc as the cause.
bool procFdMissing();

// What a line says when procFdMissing(): the cause and what to do about it.
constexpr const char* kProcFdMissingText = "/proc/self/fd is missing: /proc must be mounted";

}  // namespace host_ipc
}  // namespace loc_util

#endif  // KIVO_HOST_SOCKET_UTIL_H_
