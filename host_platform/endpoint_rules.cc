// The binding rules of a receiving endpoint (see endpoint_rules.h), and checkEndpoint, which
// judges a name by them without making or changing anything.
#include "endpoint_rules.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "kivo_hal/hal_endpoint.h"
#include "kivo_host/host_platform.h"
#include "kivo_sync/mutex.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {

bool nameHasBadByte(const std::string& name) {
  for (const char c : name) {
    // Plain char may be signed, and then every byte from 0x80 up would compare below 0x20. With
    // the cast, 0xC3, the first byte of a UTF-8 "é", is 195 and passes instead of being refused as
    // -61.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// The checks return at the first problem, and how much of the result is filled depends on where
// they stop. A bad byte or a ".." leaves path empty, which endpointLive relies on; later problems
// keep the path, so that checkEndpoint can quote it.
EndpointName judgeEndpointName(const std::string& name) {
  EndpointName endpoint;
  if (nameHasBadByte(name)) {
    endpoint.problem = NameProblem::kBadByte;
    return endpoint;
  }
  if (!kivo_host::endpointNameStaysInRoot(name)) {
    endpoint.problem = NameProblem::kLeavesRoot;
    return endpoint;
  }
  endpoint.path = kivo_host::socketPathForName(name);
  sockaddr_un addr;
  socklen_t length = 0;
  if (!makeAddress(endpoint.path, addr, length)) {
    endpoint.problem = NameProblem::kTooLong;
    return endpoint;
  }
  const std::vector<std::string> nameParts = pathComponents(name);
  endpoint.folders = pathComponents(endpoint.path);
  // This comes before the back() calls below, which are undefined on an empty string or vector.
  if (nameParts.empty() || endpoint.folders.empty()) {
    endpoint.problem = NameProblem::kEmpty;
    return endpoint;
  }
  // A socket file is bound under its last component, but a path that ends in '/' reaches only a
  // folder: no sender of this name could reach the file.
  if (name.back() == '/' || nameParts.back() == ".") {
    endpoint.problem = NameProblem::kNamesFolder;
    return endpoint;
  }
  // The leaf is taken off, so that folders holds only what has to be walked. nameFolders leaves it
  // out too: the name "a/b/c" gives leaf "c" and nameFolders 2, while folders also holds those of
  // the socket root in front.
  endpoint.leaf = endpoint.folders.back();
  endpoint.folders.pop_back();
  endpoint.nameFolders = nameParts.size() - 1;
  return endpoint;
}

SocketFileState probeSocketFile(const std::string& path, int& error) {
  sockaddr_un addr;
  socklen_t length = 0;
  // A datagram connect sends nothing, so the receiver being probed does not notice it.
  // Close-on-exec keeps the descriptor out of a program started by another thread meanwhile.
  UniqueFd probe(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) {
    error = errno;
    return SocketFileState::kCannotProbe;
  }
  if (!makeAddress(path, addr, length)) {
    error = ENAMETOOLONG;
    return SocketFileState::kCannotProbe;
  }
  if (connectRetrying(probe.get(), addr, length) == 0) return SocketFileState::kLive;
  // Set only on failure; after an accepted connect the caller's error keeps its old value.
  error = errno;
  if (error == ENOENT) return SocketFileState::kNone;
  // A socket file of another type, such as a stream socket, fails with EPROTOTYPE and so counts as
  // kUnknown, not as stale.
  return error == ECONNREFUSED ? SocketFileState::kStale : SocketFileState::kUnknown;
}

SocketFileJudgement judgeSocketFile(BoundSocketFiles& bound, int folder, const char* leaf,
                                    const std::string& path) {
  SocketFileJudgement judgement;
  struct stat there;
  // The link itself is looked at, not its target, so a symbolic link to a socket is judged
  // kNotSocket.
  if (::fstatat(folder, leaf, &there, AT_SYMLINK_NOFOLLOW) != 0) {
    judgement.error = errno;
    judgement.state =
        judgement.error == ENOENT ? SocketFileState::kNone : SocketFileState::kUnreadable;
    return judgement;
  }
  // The identity is recorded before the kind is known, so it is set for every file found, even one
  // that vanishes before the probe and ends as kNone.
  judgement.device = there.st_dev;
  judgement.inode = there.st_ino;
  if (!S_ISSOCK(there.st_mode)) {
    judgement.state = SocketFileState::kNotSocket;
  } else if (bound.containsLocked(there.st_dev, there.st_ino)) {
    // The list is asked before any probe: a connect to a socket of this process would be accepted
    // too, and its file would pass for a foreign live one.
    judgement.state = SocketFileState::kThisProcess;
  } else {
    // connect takes no folder descriptor, so the probe goes by the full path, unlike the look at
    // the file above.
    judgement.state = probeSocketFile(path, judgement.error);
  }
  return judgement;
}

}  // namespace host_ipc
}  // namespace loc_util

namespace kivo_host {
namespace {

using loc_util::host_ipc::EndpointName;
using loc_util::host_ipc::NameProblem;
using loc_util::host_ipc::SocketFileState;

EndpointCheck unusable(std::string problem) {
  EndpointCheck check;
  check.problem = std::move(problem);
  return check;
}

EndpointCheck usable() {
  EndpointCheck check;
  check.usable = true;
  return check;
}

// "cannot make the socket PATH: DETAIL"
EndpointCheck cannotMake(const std::string& path, const std::string& detail) {
  return unusable("cannot make the socket " + path + ": " + detail);
}

// What a problem of the walk to the socket file's folder means for whoever makes the endpoint.
std::string folderProblemText(const loc_util::host_ipc::FolderProblem& problem) {
  using loc_util::host_ipc::FolderProblem;
  // The cases that return have a text of their own; those that break end in the folder and its
  // errno text.
  switch (problem.kind) {
    case FolderProblem::kNotUsable:
      return problem.folder + " is not a folder";
    case FolderProblem::kCannotOpen:
      // A link below the socket root is not followed, so it is no folder either.
      if (problem.error == ENOTDIR) return problem.folder + " is not a folder";
      break;
    case FolderProblem::kUnsafe:
      return "folder " + problem.folder + " is not safe: " + problem.reason +
             " (KIVO_HOST_ALLOW_UNSAFE_FOLDERS=1 allows it)";
    default:
      break;
  }
  return problem.folder + ": " + loc_util::host_ipc::errorString(problem.error);
}

}  // namespace

// Compares whole components, so "a..b" and "..." pass. For "a/.." the first round sees "a", the
// second starts at 2 and finds "..". An empty name passes here and is refused later as kEmpty.
bool endpointNameStaysInRoot(const std::string& name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string::npos ? name.size() : slash;
    if (name.compare(start, end - start, "..") == 0) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

EndpointCheck checkEndpoint(const std::string& name, EndpointRole role) {
  using loc_util::host_ipc::BoundSocketFiles;
  using loc_util::host_ipc::FolderProblem;
  using loc_util::host_ipc::FolderWalk;
  using loc_util::host_ipc::MissingFolders;

  std::string rootProblem = socketRootProblem();
  if (!rootProblem.empty()) return unusable(std::move(rootProblem));
  const EndpointName endpoint = loc_util::host_ipc::judgeEndpointName(name);
  const std::string& path = endpoint.path;
  switch (endpoint.problem) {
    case NameProblem::kNone:
      break;
    case NameProblem::kBadByte:
      return unusable("the endpoint name " + loc_util::host_ipc::logText(name) +
                      " holds a NUL or control byte");
    case NameProblem::kLeavesRoot:
      return unusable("the endpoint name " + loc_util::host_ipc::logText(name) +
                      " leaves the socket root");
    case NameProblem::kTooLong: {
      constexpr std::size_t kMaxPath = sizeof(sockaddr_un{}.sun_path) - 1;
      return unusable("the socket path " + path + " is " + std::to_string(path.size()) +
                      " bytes long; a local socket path holds at most " + std::to_string(kMaxPath));
    }
    case NameProblem::kEmpty:
    case NameProblem::kNamesFolder:
      return unusable("the socket path " + path +
                      " names a folder, not a file (is the name empty?)");
  }
  if (role == EndpointRole::kClient && kivo_hal::namesHalSocket(name)) {
    return unusable("the endpoint name " + loc_util::host_ipc::logText(name) +
                    " names the HAL side's socket " + kivo_hal::kHalSocketName +
                    ", which no client may take");
  }

  const FolderWalk walk = loc_util::host_ipc::walkSocketFolder(
      path, endpoint.folders, endpoint.nameFolders, MissingFolders::kStop);
  if (walk.problem.kind != FolderProblem::kNone) {
    return cannotMake(path, folderProblemText(walk.problem));
  }
  // The receiver makes the missing folders in the last one there, or its socket file (through a
  // private folder) in its own folder.
  if (::faccessat(walk.folder.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    const int err = errno;
    return cannotMake(
        path, std::string(walk.complete ? "no file can be made in " : "no folder can be made in ") +
                  walk.folderPath + ": " + loc_util::host_ipc::errorString(err));
  }
  if (!walk.complete) return usable();  // nothing can be in the way yet

  BoundSocketFiles& bound = BoundSocketFiles::instance();
  kivo_sync::MutexLock lock(bound.mutex());
  const loc_util::host_ipc::SocketFileJudgement there =
      loc_util::host_ipc::judgeSocketFile(bound, walk.folder.get(), endpoint.leaf.c_str(), path);
  switch (there.state) {
    case SocketFileState::kNone:
    case SocketFileState::kThisProcess:
    case SocketFileState::kStale:
      return usable();
    case SocketFileState::kUnreadable:
      return cannotMake(path, loc_util::host_ipc::errorString(there.error));
    case SocketFileState::kNotSocket:
      return cannotMake(path, "a file that is not a socket is there");
    case SocketFileState::kLive:
      return cannotMake(path, "another process is receiving on it");
    case SocketFileState::kCannotProbe:
    case SocketFileState::kUnknown:
      break;
  }
  return cannotMake(
      path, "cannot tell whether it is in use: " + loc_util::host_ipc::errorString(there.error));
}

EndpointCheck checkEndpoint(const std::string& name) {
  return checkEndpoint(name, EndpointRole::kClient);
}

// Looks at neither the folders nor the list of bound files, so a receiver of this process counts
// as live too. A path that is too long is not empty, but its probe ends in kCannotProbe and the
// answer is false.
bool endpointLive(const std::string& name) {
  const EndpointName endpoint = loc_util::host_ipc::judgeEndpointName(name);
  int error = 0;
  return !endpoint.path.empty() &&
         loc_util::host_ipc::probeSocketFile(endpoint.path, error) == SocketFileState::kLive;
}

}  // namespace kivo_host
