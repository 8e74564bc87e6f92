// dlopen and dlclose of the library while its threads run and the HAL side sends: the library and
// the host platform stay loaded once loaded, so their delivering and timer threads go on running
// after the last dlclose. This test links neither library: only the client module that it loads
// does.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "support/private_folder.h"
#include "support/raw_socket.h"
#include "support/wait_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
// LeakSanitizer's check at exit walks the dynamic TLS of every thread, and the library's threads
// still hold entries of the module that was unloaded: the check itself crashes there. Leaks are
// not what this test is about, and every other test is checked for them.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {  // NOLINT
  return 1;
}
#endif

namespace {

constexpr char kClient[] = "/dev/socket/kivo_dlclose_client";

using kivo_sysinfocache::testing_support::RawSocket;

// The next datagram that starts with `prefix`, within a generous time; empty when none came.
std::string receiveStartingWith(RawSocket& socket, const std::string& prefix) {
  std::string found;
  kivo_sysinfocache::testing_support::waitUntil([&] {
    const std::optional<std::string> got = socket.receive(std::chrono::milliseconds(100));
    if (!got || got->rfind(prefix, 0) != 0) return false;
    found = *got;
    return true;
  });
  return found;
}

// Sends without waiting for room: the client's queue may be full.
bool sendTo(const RawSocket& socket, const std::string& path, const std::string& text) {
  return socket.sendToPath(path, text, MSG_DONTWAIT);
}

template <typename Function>
Function symbol(void* module, const char* name) {
  return reinterpret_cast<Function>(::dlsym(module, name));
}

TEST(DlcloseTest, LibrariesStayLoadedAndRunAfterTheLastDlcloseUnderTraffic) {
  const kivo_sysinfocache::testing_support::PrivateFolder folder("kivo_dlclose");
  const std::string& root = folder.path();
  // Read by the host platform on first use, which comes after this.
  ASSERT_EQ(::setenv("KIVO_HOST_SOCKET_ROOT", root.c_str(), 1), 0);
  ASSERT_EQ(::setenv("KIVO_HOST_LOG_LEVEL", "1", 1), 0);
  RawSocket hal(root + "/dev/socket/location/socket_hal");
  ASSERT_TRUE(hal.bound());
  const std::string clientPath = root + kClient;

  void* module = ::dlopen(KIVO_DLCLOSE_CLIENT, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto start = symbol<void (*)(const char*)>(module, "kivoDlcloseClientStart");
  auto notified = symbol<int (*)()>(module, "kivoDlcloseClientNotified");
  auto stop = symbol<void (*)(const char*)>(module, "kivoDlcloseClientStop");
  ASSERT_TRUE(start != nullptr && notified != nullptr && stop != nullptr);
  start(kClient);
  ASSERT_FALSE(receiveStartingWith(hal, "requestStatus 0 ").empty());
  // A complete status response ends the handshake: from then on the only status requests are
  // the forced ones ("requestStatus 1 ...").
  std::string status = "respondStatus\n1\n3\n";
  for (int i = 0; i < 10; ++i)
    status += std::to_string(100 + i) + ":" + std::to_string(i % 2) + "\n";
  ASSERT_TRUE(sendTo(hal, clientPath, status + "4711\n262|01|de\n1"));

  // The HAL side sends all along, across the dlclose.
  std::atomic<bool> sending{true};
  std::thread traffic([&] {
    for (int i = 0; sending.load(); ++i) {
      sendTo(hal, clientPath, "tac " + std::to_string(i));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  kivo_sysinfocache::testing_support::waitUntil([&] { return notified() != 0; });
  EXPECT_GT(notified(), 0);
  stop(kClient);
  ASSERT_EQ(::dlclose(module), 0);

  // Both libraries are still loaded ...
  for (const char* library : {KIVO_LIBRARY, KIVO_HOST_PLATFORM_LIBRARY}) {
    void* still = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(still, nullptr) << library << " was unloaded by the last dlclose";
    if (still != nullptr) ::dlclose(still);
  }
  // ... and their threads still deliver and send: "halinit" makes the channel's delivering
  // thread send a forced status request. The traffic stops first: on a slow machine (an emulator)
  // it can keep the client's queue full, and a send that does not wait would find no room.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  sending.store(false);
  traffic.join();
  bool sent = false;
  int error = 0;
  kivo_sysinfocache::testing_support::waitUntil([&] {
    sent = sendTo(hal, clientPath, "halinit");
    error = sent ? 0 : errno;
    return error != EAGAIN;  // sent, or failed for another reason than a full queue
  });
  ASSERT_TRUE(sent) << std::strerror(error);
  EXPECT_EQ(receiveStartingWith(hal, "requestStatus 1 "),
            std::string("requestStatus 1 ") + kClient);
}

}  // namespace
