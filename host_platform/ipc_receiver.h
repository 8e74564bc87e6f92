// The receiver of the host platform's local IPC (see ipc_receiver.cc). Internal to the host
// platform.
#ifndef KIVO_HOST_IPC_RECEIVER_H_
#define KIVO_HOST_IPC_RECEIVER_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>

#include "endpoint_rules.h"
#include "loc_ipc.h"
#include "socket_util.h"

namespace loc_util {
namespace host_ipc KIVO_HOST_INTERNAL {

// What the delivering thread shares with its receiver object (see ipc_receiver.cc).
struct RecverCore;

class HostIpcRecver final : public LocIpcRecver {
 public:
  // Binds the socket file of `endpoint` (judgeEndpointName); one without a path (a refused name,
  // logged by the factory) is never ready.
  HostIpcRecver(const std::shared_ptr<ILocIpcListener>& listener, EndpointName endpoint);
  ~HostIpcRecver() override;
  HostIpcRecver(const HostIpcRecver&) = delete;
  HostIpcRecver& operator=(const HostIpcRecver&) = delete;

 private:
  // Binds the socket file and starts delivering; on failure logs why and leaves the receiver
  // without a thread.
  void open(const EndpointName& endpoint);
  // Binds `sock` in a private folder inside mFolder and moves the file into place as mLeaf.
  bool bindInPlace(int sock);
  // Moves the bound socket `temporary` (in the private folder `privateFolder`) into place.
  bool install(int privateFolder, const char* temporary, dev_t device, ino_t inode);
  void removeSocketFile();

  std::shared_ptr<RecverCore> mCore;
  std::thread mThread;
  pid_t mOwnerPid = 0;     // the process that made the receiver; a forked child is another
  UniqueFd mFolder;        // the folder of the socket file
  std::string mLeaf;       // the socket file's name in mFolder
  bool mOwnsFile = false;  // bound a socket file here, listed in BoundSocketFiles
  dev_t mDevice = 0;
  ino_t mInode = 0;
};

}  // namespace host_ipc
}  // namespace loc_util

#endif  // KIVO_HOST_IPC_RECEIVER_H_
