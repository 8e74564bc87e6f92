// The host platform's local IPC facility: its declaration of the location utility library's
// loc_util::LocIpc and the classes around it, implemented by libkivo_host_platform (loc_ipc.cc,
// ipc_sender.cc, ipc_receiver.cc). A device build compiles against the device platform's own header
// instead.
//
// It meets the requirements decl.ipc, decl.listener and every ipc.* one of the platform contract
// (src/platform/platform_contract.h), which says what the library relies on.
#ifndef KIVO_HOST_LOC_IPC_H_
#define KIVO_HOST_LOC_IPC_H_

#include <memory>

namespace loc_util {

class LocIpcRecver;

// Receives the messages of one receiving endpoint, on that endpoint's delivering thread
// (ipc.ready-first-own-thread).
class ILocIpcListener {
 public:
  virtual ~ILocIpcListener() = default;
  // The endpoint can receive from now on.
  virtual void onListenerReady() {}
  // One whole message of `length` bytes.
  virtual void onReceive(const char* data, unsigned int length, const LocIpcRecver* recver) = 0;
};

// A sending endpoint. Opaque to the library.
class LocIpcSender {
 public:
  virtual ~LocIpcSender() = default;
};

// A receiving endpoint. Opaque to the library; destroying it ends delivery (ipc.destroy-waits).
class LocIpcRecver {
 public:
  virtual ~LocIpcRecver() = default;
};

class LocIpc {
 public:
  static std::shared_ptr<LocIpcSender> getLocIpcLocalSender(const char* localSocketName);
  // A receiver bound to its socket file, whose delivering thread runs; null, with an error line
  // saying why, when it cannot be made (a refused name, a refused folder, a failed bind).
  static std::unique_ptr<LocIpcRecver> getLocIpcLocalRecver(
      const std::shared_ptr<ILocIpcListener>& listener, const char* localSocketName);
  // Sends `length` bytes of `data` as one message. `messageId` is -1 for a plain message.
  static bool send(LocIpcSender& sender, const unsigned char* data, unsigned int length,
                   int messageId);
};

}  // namespace loc_util

#endif  // KIVO_HOST_LOC_IPC_H_
