// The sender of the host platform's local IPC (see ipc_sender.cc). Internal to the host platform.
#ifndef KIVO_HOST_IPC_SENDER_H_
#define KIVO_HOST_IPC_SENDER_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "endpoint_rules.h"
#include "fork_order.h"
#include "kivo_sync/mutex.h"
#include "loc_ipc.h"
#include "socket_util.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {

class HostIpcSender final : public LocIpcSender {
 public:
  // Sends to the socket file of `endpoint` (judgeEndpointName); one without a path (a refused
  // name, logged by the factory) sends nothing.
  explicit HostIpcSender(EndpointName endpoint);
  ~HostIpcSender() override;
  HostIpcSender(const HostIpcSender&) = delete;
  HostIpcSender& operator=(const HostIpcSender&) = delete;

  bool send(const unsigned char* data, unsigned int length) KIVO_EXCLUDES(mMutex);
  const std::string& path() const { return mPath; }

 private:
  // Connects to the peer again unless another send has done so since `generation`. True when the
  // socket behind mFd is then a connection that a send can try (false: the peer is unreachable).
  bool reconnect(uint64_t generation) KIVO_EXCLUDES(mMutex);
  // Whether the socket file is no longer the one the current connection was made to.
  bool peerReplaced() KIVO_EXCLUDES(mMutex);
  // Gives the socket the current send time-out.
  void applySendTimeout(unsigned int timeoutMs) KIVO_EXCLUDES(mMutex);

  // Connects `fd` to the peer's socket file, reached by the receivers' walk: 0, or the errno of
  // what failed. `refused` gets the walk's problem when a folder on the way is refused.
  int connectChecked(int fd, FolderProblem& refused, struct stat& peer);

  const std::string mPath;
  const std::string mLogPath;  // mPath as log lines quote it (logText)
  const EndpointName mEndpoint;
  // The connected socket's descriptor; -1 until the first connection. Its number never changes
  // once set: a new connection is put in its place with dup3, which the kernel does atomically,
  // so a concurrent send uses either the old or the new socket and never a closed or reused
  // number. Written under mMutex, read by sends without it.
  std::atomic<int> mFd{-1};
  // Counts the connections made; a send that failed on generation g reconnects only if it is
  // still g. Written under mMutex.
  std::atomic<uint64_t> mGeneration{0};
  // Held across fork (fork_order.h), so that a child's first send never finds it held for good.
  kivo_sync::Mutex mMutex;
  // The peer's socket file at connect time.
  dev_t mDevice KIVO_GUARDED_BY(mMutex) = 0;
  ino_t mInode KIVO_GUARDED_BY(mMutex) = 0;
  // Set once a missing peer has been logged, cleared by a delivered message: a sender polling an
  // absent peer logs once, not at every send.
  std::atomic<bool> mPeerMissingLogged{false};
  // When the peer's socket file is looked up again (coarse monotonic clock, nanoseconds).
  std::atomic<int64_t> mNextIdentityCheckNs{0};
  // The send time-out the socket has (SO_SNDTIMEO). Written under mMutex.
  std::atomic<unsigned int> mAppliedTimeoutMs{0};
};

}  // namespace host_ipc
}  // namespace loc_util

#endif  // KIVO_HOST_IPC_SENDER_H_
