// navkit: local message channels between processes, in the location utility library's namespace.
//
// An endpoint name maps to a stream socket in the folder named by NAVKIT_RUNTIME_DIR (default
// /tmp/navkit): every '/' of the name becomes '_'. Messages are framed on the stream, so each one
// arrives whole, zero bytes included. A receiver delivers on a thread of its own: first
// onListenerReady(), then onReceive() for each message, with exactly the bytes sent (no
// terminator is added). Destroying a receiver ends its delivery and waits for a delivery that is
// running on another thread; from inside its own delivery it does not wait.
#ifndef NAVKIT_IPC_CHANNEL_HPP
#define NAVKIT_IPC_CHANNEL_HPP

#include <cstdint>
#include <memory>
#include <string>

namespace loc_util {

class LocIpcRecver;

class ILocIpcListener {
  // Checked by navkit before each call into the listener.
  std::uint32_t mNavkitTag = 0x4e4b4c53u;

 public:
  virtual ~ILocIpcListener();
  virtual void onListenerReady() {}
  virtual void onReceive(const char* data, unsigned int length, const LocIpcRecver* recver) = 0;
  bool navkitTagIntact() const { return mNavkitTag == 0x4e4b4c53u; }

 protected:
  ILocIpcListener() = default;
  ILocIpcListener(const ILocIpcListener&) = default;
  ILocIpcListener& operator=(const ILocIpcListener&) = default;

 private:
  std::uint16_t mNavkitFlags = 0;
};

class LocIpcSender {
 public:
  explicit LocIpcSender(const std::string& socketPath);
  ~LocIpcSender();
  LocIpcSender(const LocIpcSender&) = delete;
  LocIpcSender& operator=(const LocIpcSender&) = delete;

 private:
  friend class LocIpc;
  struct Connection;
  std::uint64_t mSent = 0;
  std::unique_ptr<Connection> mConnection;
  std::string mPath;
};

class LocIpcRecver {
 public:
  struct Core;
  explicit LocIpcRecver(std::shared_ptr<Core> core);
  ~LocIpcRecver();
  LocIpcRecver(const LocIpcRecver&) = delete;
  LocIpcRecver& operator=(const LocIpcRecver&) = delete;

 private:
  std::shared_ptr<Core> mCore;
  std::uint32_t mMagic;
};

class LocIpc {
 public:
  static std::shared_ptr<LocIpcSender> getLocIpcLocalSender(const char* localSocketName);
  static std::unique_ptr<LocIpcRecver> getLocIpcLocalRecver(
      const std::shared_ptr<ILocIpcListener>& listener, const char* localSocketName);
  // Sends one message; false when nothing listens at the endpoint or the message could not be
  // written within two seconds. `msgId` is not used.
  static bool send(LocIpcSender& sender, const std::uint8_t* data, std::uint32_t length,
                   int32_t msgId = -1);
};

}  // namespace loc_util

#endif  // NAVKIT_IPC_CHANNEL_HPP
