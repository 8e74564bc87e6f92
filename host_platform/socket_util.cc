// Descriptor and address helpers of the host platform's local IPC.
#include "socket_util.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstddef>

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {

std::string logText(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    // Unsigned, so that a byte from 0x80 on cannot become a negative index into kHex where char is
    // signed.
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\n':
        text += "\\n";
        break;
      case '\r':
        text += "\\r";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\\':
        text += "\\\\";
        break;
      default:
        if (byte < 0x20 || byte >= 0x7f) {
          text += "\\x";
          // The high half comes first: 0x1b gives 1, then b, written \x1b.
          text += kHex[byte >> 4];
          text += kHex[byte & 0xf];
        } else {
          text += c;
        }
    }
  }
  return text;
}

// Fills `addr` with `path`; false when the path does not fit (the kernel needs the terminator).
bool makeAddress(const std::string& path, sockaddr_un& addr, socklen_t& length) {
  std::memset(&addr, 0, sizeof addr);
  // A path of exactly sizeof sun_path bytes is refused too, as the zero byte after it, left by the
  // memset, needs room. On false, `length` is not set.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Counts the terminator: "/a/s" gives the offset of sun_path plus 5.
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

std::string descriptorPath(int fd, const char* rest) {
  // `rest` is joined as it is, so it brings its own slash: 7 and "/s" give "/proc/self/fd/7/s".
  // `fd` must stay open while the path is used.
  return "/proc/self/fd/" + std::to_string(fd) + rest;
}

bool procFdMissing() {
  struct stat st;
  // Other errors, such as EACCES, give false. A failing stat overwrites errno, so a caller checks
  // its own errno first.
  return ::stat("/proc/self/fd", &st) != 0 && errno == ENOENT;
}

}  // namespace host_ipc
}  // namespace loc_util
