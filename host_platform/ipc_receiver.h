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
#include "socket_file_placement.h"
#include "socket_util.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {

// What the delivering thread shares with its receiver object (see ipc_receiver.cc).
struct RecverCore;

class HostIpcRecver final : public LocIpcRecver {
 public:
  // Binds the socket file of `endpoint` (judgeEndpointName); one without a path (a refused name,
  // logged by the factory) never opens.
  HostIpcRecver(const std::shared_ptr<ILocIpcListener>& listener, EndpointName endpoint);
  ~HostIpcRecver() override;
  HostIpcRecver(const HostIpcRecver&) = delete;
  HostIpcRecver& operator=(const HostIpcRecver&) = delete;

  // Whether the socket file is bound and the delivering thread runs: false when the name, a
  // folder, the bind or the thread failed (a line says which).
  bool opened() const { return mThread.joinable(); }

 private:
  // Binds the socket file and starts delivering; on failure logs why and leaves the receiver
  // without a thread.
  void open(const EndpointName& endpoint);
  // The destructor in a forked child: lets go of the child's copies only (see ipc_receiver.cc).
  void leaveToParent();

  std::shared_ptr<RecverCore> mCore;
  std::thread mThread;
  pid_t mOwnerPid = 0;     // the process that made the receiver; a forked child is another
  PlacedSocketFile mFile;  // the socket file (socket_file_placement.h)
};

}  // namespace host_ipc
}  // namespace loc_util

#endif  // KIVO_HOST_IPC_RECEIVER_H_
