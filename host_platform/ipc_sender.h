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

  // The steps of send. Whether the message can be sent at all: false, with an error line, for a
  // name without a path, a message above the largest size or one without data.
  bool sendable(const unsigned char* data, unsigned int length) const;
  // reconnect(generation), and `generation` then the new connection's.
  bool reconnectFrom(uint64_t& generation) KIVO_EXCLUDES(mMutex);
  // The connection a send goes out on: made on the first send, and made again when the look at
  // the peer's socket file, due once an interval, finds it replaced; `generation` gets its
  // generation. False when the peer cannot be reached.
  bool currentConnection(uint64_t& generation) KIVO_EXCLUDES(mMutex);
  // A message went out: the next connect failure gets its line again.
  void delivered();
  // The retry loop after the first send on `fd` failed with `err`: waits for room in a full queue
  // until the send time-out, and connects again once to a peer whose socket closed or whose
  // socket file was re-created. False, with an error line, when the message is not sent.
  bool sendAgain(int fd, const unsigned char* data, unsigned int length, int err,
                 unsigned int timeoutMs, uint64_t generation) KIVO_EXCLUDES(mMutex);

  // Why a connect failed, for its line.
  struct ConnectFailure {
    enum Kind {
      kNone,
      kFolder,  // a folder on the way is refused: `folder`
      kNoPeer,  // nothing listens at the path (`error` ENOENT or ECONNREFUSED)
      kNoProc,  // the connect through the socket file's descriptor needs /proc, which is missing
      kOwner,   // the socket file belongs to `owner`, who may not be the peer
      kOther,   // `error` says why
    };
    Kind kind = kNone;
    int error = 0;
    FolderProblem folder;
    uid_t owner = 0;
  };
  // Connects `fd` to the peer's socket file, reached by the receivers' walk, when its owner may be
  // the peer: true, with `peer` the file's status; false with `failure` saying why.
  bool connectChecked(int fd, ConnectFailure& failure, struct stat& peer);
  // Writes the line of `failure`, unless the same failure was the last one written (a sender
  // polling an absent peer writes one line, not one per send).
  void logConnectFailure(const ConnectFailure& failure);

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
  // The last connect failure written (a code of its kind and detail; 0: none), cleared by a
  // delivered message: a sender polling an absent peer logs once, not at every send.
  std::atomic<uint64_t> mLoggedFailure{0};
  // When the peer's socket file is looked up again (coarse monotonic clock, nanoseconds).
  std::atomic<int64_t> mNextIdentityCheckNs{0};
  // The send time-out the socket has (SO_SNDTIMEO). Written under mMutex.
  std::atomic<unsigned int> mAppliedTimeoutMs{0};
};

}  // namespace host_ipc
}  // namespace loc_util

#endif  // KIVO_HOST_IPC_SENDER_H_
