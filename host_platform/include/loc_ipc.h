// The host platform's local IPC facility: its declaration of the location utility library's
// loc_util::LocIpc and the classes around it, implemented by libkivo_host_platform (loc_ipc.cc,
// ipc_sender.cc, ipc_receiver.cc). A device build compiles against the device platform's own header
// instead.
//
// Contract:
// - getLocIpcLocalSender(name) returns a sender for the local endpoint `name`.
// - getLocIpcLocalRecver(listener, name) returns a receiving endpoint named `name` that holds a
//   shared reference to `listener` for its whole life. On a thread of its own it calls
//   onListenerReady() once it can receive, then onReceive() once per message with the whole
//   message and its byte count. Destroying the receiver ends delivery.
// - send() delivers one message whole or returns false. It may be called from any thread.
#ifndef KIVO_HOST_LOC_IPC_H_
#define KIVO_HOST_LOC_IPC_H_

#include <memory>

namespace loc_util {

class LocIpcRecver;

// Receives the messages of one receiving endpoint, on that endpoint's delivering thread.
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

// A receiving endpoint. Opaque to the library; destroying it ends delivery.
class LocIpcRecver {
 public:
  virtual ~LocIpcRecver() = default;
};

class LocIpc {
 public:
  static std::shared_ptr<LocIpcSender> getLocIpcLocalSender(const char* localSocketName);
  static std::unique_ptr<LocIpcRecver> getLocIpcLocalRecver(
      const std::shared_ptr<ILocIpcListener>& listener, const char* localSocketName);
  // Sends `length` bytes of `data` as one message. `messageId` is -1 for a plain message.
  static bool send(LocIpcSender& sender, const unsigned char* data, unsigned int length,
                   int messageId);
};

}  // namespace loc_util

#endif  // KIVO_HOST_LOC_IPC_H_
