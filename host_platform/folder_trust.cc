// The host platform's folder-trust rules (see folder_trust.h).
#include "folder_trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kivo_host/host_platform.h"
#include "socket_util.h"

namespace kivo_host {
namespace KIVO_HOST_INTERNAL folder_trust {

std::string untrustedReason(const struct stat& st) {
  if (kivo_host::allowUnsafeSocketFolders()) return std::string();
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "it belongs to user " + std::to_string(static_cast<unsigned long>(st.st_uid));
  }
  // Mode 1777 passes and 0777 does not: the sticky bit lets only a file's owner, the folder's
  // owner or root rename or remove the file. Group write is not looked at, so 0770 passes.
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "every user may write to it";
  }
  return std::string();
}

bool privateToThisUser(const struct stat& st) {
  // The owner's own bits don't count: 0700 and 0500 pass, 0710 fails.
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

bool ownPrivateFolder(const char* path) {
  struct stat info {};
  // The null test must come first, as path[0] is read next. lstat describes a link itself, so a
  // link to a folder fails S_ISDIR.
  return path != nullptr && path[0] == '/' && ::lstat(path, &info) == 0 && S_ISDIR(info.st_mode) &&
         privateToThisUser(info);
}

std::string makePrivateSocketRoot(const std::string& root) {
  using loc_util::host_ipc::errorString;
  // EEXIST says only that something has this name, perhaps a file or a link, so the checks below
  // run in either case.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    // Saved first, because building the message may change errno.
    const int err = errno;
    return "cannot make the socket root " + root + ": " + errorString(err);
  }
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0) {
    const int err = errno;
    return "cannot use the socket root " + root + ": " + errorString(err);
  }
  if (!S_ISDIR(info.st_mode)) return "the socket root " + root + " is not a folder";
  // Stricter than untrustedReason: a folder of root's is refused too, unless this process runs as
  // root.
  if (info.st_uid != ::geteuid()) {
    return "the socket root " + root + " belongs to user " + std::to_string(info.st_uid) +
           ", not to this user";
  }
  // Ours: make it private again if its mode was widened, or give this user its access back if
  // the umask took it when it was made.
  if ((info.st_mode & 0777) != 0700 && ::chmod(root.c_str(), 0700) != 0) {
    const int err = errno;
    return "cannot make the socket root " + root + " private: " + errorString(err);
  }
  return std::string();
}

}  // namespace folder_trust
}  // namespace kivo_host
