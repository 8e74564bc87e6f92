// The socket files bound by this process's receivers (see bound_socket_files.h), as
// kivo_host/host_platform.h lets a program ask about them.
#include "bound_socket_files.h"

#include <sys/stat.h>

#include <string>

#include "kivo_host/host_platform.h"

namespace kivo_host {

bool socketFileBoundHere(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  loc_util::host_ipc::BoundSocketFiles& bound = loc_util::host_ipc::BoundSocketFiles::instance();
  kivo_sync::MutexLock lock(bound.mutex());
  return bound.containsLocked(st.st_dev, st.st_ino);
}

}  // namespace kivo_host
