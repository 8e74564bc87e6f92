// What a received datagram carries besides its bytes (see receive_credentials.h).
#include "receive_credentials.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "socket_util.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {
namespace {

// True when this process's user namespace maps every user id (the initial namespace: one line,
// "0 0 4294967295"): no sender's uid is then unmappable, and uid 65534 with a pid is that user.
bool everyUidMapped() {
  static const bool mapped = [] {
    UniqueFd map(::open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC));
    char text[256] = {};
    const ssize_t n = map.valid() ? ::read(map.get(), text, sizeof text - 1) : -1;
    unsigned long inside = 1, outside = 1, count = 0;
    char rest = 0;
    return n > 0 && std::sscanf(text, "%lu %lu %lu %c", &inside, &outside, &count, &rest) == 3 &&
           inside == 0 && outside == 0 && count == 4294967295ul;
  }();
  return mapped;
}

}  // namespace

bool takeCredentials(msghdr& message, ucred& credentials) {
  bool found = false;
  if (message.msg_controllen == 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof credentials)) {
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      found = credentials.pid != 0 && (credentials.uid != kOverflowUid || everyUidMapped());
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

}  // namespace host_ipc
}  // namespace loc_util
