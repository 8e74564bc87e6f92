// The placing of a receiver's socket file by the binding rules (endpoint_rules.h): the folder
// reached by the walk, the socket bound in this process's private folder beside its place and
// moved into place (replacing a stale file or one of an earlier receiver of this process, never
// another live socket), the private folders that ended processes left taken over or removed when
// this process needs its own, and the file removed again when the receiver goes. Internal to the
// host platform.
#ifndef KIVO_HOST_SOCKET_FILE_PLACEMENT_H_
#define KIVO_HOST_SOCKET_FILE_PLACEMENT_H_

#include <sys/types.h>

#include <string>
#include <utility>

#include "bound_socket_files.h"
#include "endpoint_rules.h"
#include "socket_util.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {

// The socket file of one receiver. Used by the receiver's creating thread, and removed by its
// destroying thread; the bind, the moves and the removal hold BoundSocketFiles' lock.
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
  // Binds `sock` in this process's private folder inside the reached folder (taken over or made
  // on the first bind there) and moves the file into place. False, with an error line written,
  // when that fails.
  bool bindInPlace(int sock);
  // Removes the socket file bound here, if it is still the one at its place.
  void remove();

 private:
  // This process's private folder beside the socket file, checked, or else one that an ended
  // process left, taken over, or else one made now; null, with an error line written, when none
  // can be made. `made` is true for a folder taken over or made by this call.
  BoundSocketFiles::PrivateFolder* privateFolder(BoundSocketFiles& bound, bool& made)
      KIVO_REQUIRES(bound.mutex());
  // Moves the bound socket `temporary` (in the private folder `privateFolder`) into place,
  // replacing a stale file or one of an earlier receiver of this process. False, with an error
  // line written, when that fails.
  bool install(BoundSocketFiles& bound, int privateFolder, const char* temporary, dev_t device,
               ino_t inode) KIVO_REQUIRES(bound.mutex());
  // The steps of install. Moves `temporary` to the socket file's name unless that is taken: true
  // when moved, else false with errno set (EEXIST: the name is taken).
  bool moveIntoPlace(int privateFolder, const char* temporary) const;
  // Swaps `temporary` with the file `there` at the socket file's name, and removes that file if
  // it is still the one judged: true when the new file is in place. Where the kernel cannot swap,
  // removes the old file only, and returns false for another round.
  bool replaceOccupant(int privateFolder, const char* temporary,
                       const SocketFileJudgement& there) const;
  // Records the file in place, `device` and `inode`, as this receiver's.
  void own(BoundSocketFiles& bound, dev_t device, ino_t inode) KIVO_REQUIRES(bound.mutex());
  // Writes the line of a stale socket file of `owner` that was replaced.
  void logStaleReplaced(uid_t owner) const;

  const std::string mPath;
  const std::string mLogPath;
  UniqueFd mFolder;         // the folder of the socket file
  dev_t mFolderDevice = 0;  // its identity
  ino_t mFolderInode = 0;
  std::string mLeaf;       // the socket file's name in mFolder
  bool mOwnsFile = false;  // bound a socket file here, listed in BoundSocketFiles
  dev_t mDevice = 0;
  ino_t mInode = 0;
};

}  // namespace host_ipc
}  // namespace loc_util

#endif  // KIVO_HOST_SOCKET_FILE_PLACEMENT_H_
