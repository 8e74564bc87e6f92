/*
 * Judges by inspection, creating and removing nothing, whether a socket file could be bound at a
 * path. checkEndpointPath goes from the text of the path to the nearest existing folder, then to
 * whatever lies at the path itself, and stops at the first obstacle. The length test has to come
 * before socketIsLive, which copies the path into a fixed array. The answer holds for one moment:
 * files can change before the bind.
 */
#include "common/endpoint_check.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kivo_tools {
namespace {

std::string errorText(int err) { return std::strerror(err); }

// Works on the text only: "/run/a/s" gives "/run/a", "/s" gives "/" and "s" gives ".".
std::string parentOf(const std::string& path) {
  const std::string::size_type slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

EndpointCheck unusable(std::string problem) {
  EndpointCheck check;
  check.problem = std::move(problem);
  return check;
}

// "cannot make the socket PATH: DETAIL"
EndpointCheck cannotMake(const std::string& path, const std::string& detail) {
  std::string problem = "cannot make the socket ";
  problem += path;
  problem += ": ";
  problem += detail;
  return unusable(std::move(problem));
}

// Whether a datagram socket is receiving at `path`: a live one accepts a connect, one left by a
// dead process refuses it. Sets `err` to the connect's error when it fails.
bool socketIsLive(const std::string& path, int* err) {
  // The zeroed address supplies the final NUL, provided the path is shorter than sun_path; both
  // callers check that.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  // Connecting a datagram socket sends the receiver nothing. The error is saved before close,
  // which may change errno.
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  *err = result == 0 ? 0 : errno;
  ::close(fd);
  return result == 0;
}

}  // namespace

EndpointCheck checkEndpointPath(const std::string& path) {
  if (path.empty() || path.back() == '/') {
    return unusable("the socket path " + path + " names a folder, not a file (is the name empty?)");
  }
  constexpr std::size_t kMaxPath = sizeof(sockaddr_un{}.sun_path) - 1;
  if (path.size() > kMaxPath) {
    return unusable("the socket path " + path + " is " + std::to_string(path.size()) +
                    " bytes long; a local socket path holds at most " + std::to_string(kMaxPath));
  }

  // The nearest folder on the way that exists: the receiver makes the ones below it.
  std::string folder = parentOf(path);
  bool foldersMissing = false;
  // With only /run present, "/run/a/b/s" tries /run/a/b, /run/a and /run. "/" and "." are their
  // own parents, so the walk must end there.
  for (;;) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        return cannotMake(path, folder + " is not a folder");
      }
      break;
    }
    const int err = errno;
    if (err != ENOENT || folder == "/" || folder == ".") {
      return cannotMake(path, folder + ": " + errorText(err));
    }
    foldersMissing = true;
    folder = parentOf(folder);
  }
  // Making an entry takes both write and search permission on the folder.
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    const int err = errno;
    return cannotMake(path, std::string(foldersMissing ? "no folder can be made in "
                                                       : "no file can be made in ") +
                                folder + ": " + errorText(err));
  }

  struct stat st;
  // lstat does not follow a symbolic link, so a link at the path counts as a file that is not a
  // socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return cannotMake(path, "a file that is not a socket is there");
    }
    int err = 0;
    if (socketIsLive(path, &err)) {
      return cannotMake(path, "another process is receiving on it");
    }
    // ENOENT means that the file went away after lstat, which leaves the path free.
    if (err != ECONNREFUSED && err != ENOENT) {
      return cannotMake(path, "cannot tell whether it is in use: " + errorText(err));
    }
    // Refused: a file left by a dead process, which the receiver replaces.
  } else if (errno != ENOENT) {
    const int err = errno;
    return cannotMake(path, errorText(err));
  }
  EndpointCheck check;
  check.usable = true;
  return check;
}

bool endpointLive(const std::string& path) {
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) return false;
  int err = 0;
  return socketIsLive(path, &err);
}

}  // namespace kivo_tools
