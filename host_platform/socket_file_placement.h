// The placing of a receiver's socket file by the binding rules (endpoint_rules.h): the folder
// reached by the walk, the socket bound in a private folder beside its place and moved into place
// (replacing a stale file or one of an earlier receiver of this process, never another live
// socket), the private folders that receivers which ended while binding left removed first, and
// the file removed again when the receiver goes. Internal to the host platform.
#ifndef KIVO_HOST_SOCKET_FILE_PLACEMENT_H_
#define KIVO_HOST_SOCKET_FILE_PLACEMENT_H_

#include <sys/types.h>

#include <string>
#include <utility>

#include "endpoint_rules.h"
#include "socket_util.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {

// The socket file of one receiver. Used by the receiver's creating thread, and removed by its
// destroying thread; the moves and the removal hold BoundSocketFiles' lock.
class PlacedSocketFile {
 public:
  // `path` is the socket file's path, `logPath` the same as log lines quote it (logText).
  PlacedSocketFile(std::string path, std::string logPath)
      : mPath(std::move(path)), mLogPath(std::move(logPath)) {}
  PlacedSocketFile(const PlacedSocketFile&) = delete;
  PlacedSocketFile& operator=(const PlacedSocketFile&) = delete;

  // Walks to the socket file's folder of `endpoint`, making the missing folders. False, with the
  // walk's error line written, when a folder fails the rules.
  bool reachFolder(const EndpointName& endpoint);
  // Binds `sock` in a private folder inside the reached folder and moves the file into place.
  // False, with an error line written, when that fails.
  bool bindInPlace(int sock);
  // Removes the socket file bound here, if it is still the one at its place.
  void remove();

 private:
  // Moves the bound socket `temporary` (in the private folder `privateFolder`) into place.
  bool install(int privateFolder, const char* temporary, dev_t device, ino_t inode);
  // Writes the line of a stale socket file of `owner` that was replaced.
  void logStaleReplaced(uid_t owner) const;

  const std::string mPath;
  const std::string mLogPath;
  UniqueFd mFolder;        // the folder of the socket file
  std::string mLeaf;       // the socket file's name in mFolder
  bool mOwnsFile = false;  // bound a socket file here, listed in BoundSocketFiles
  dev_t mDevice = 0;
  ino_t mInode = 0;
};

}  // namespace host_ipc
}  // namespace loc_util

#endif  // KIVO_HOST_SOCKET_FILE_PLACEMENT_H_
