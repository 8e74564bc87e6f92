// dlopen and dlclose of the library while its threads run and the HAL side sends: the library and
// the host platform stay loaded once loaded, so their delivering and timer threads go on running
// after the last dlclose. This test links neither library: only the client module that it loads
// does.
#include <dlfcn.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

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

// A datagram socket bound at `path` (the folders on the way made); -1 on failure.
int bindAt(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

bool sendTo(int fd, const std::string& path, const std::string& text) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return ::sendto(fd, text.data(), text.size(), MSG_DONTWAIT,
                  reinterpret_cast<const sockaddr*>(&addr),
                  sizeof addr) == static_cast<ssize_t>(text.size());
}

// The next datagram that starts with `prefix`, within a generous time; empty when none came.
std::string receiveStartingWith(int fd, const std::string& prefix) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 100) != 1) continue;
    char buffer[70000];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)).rfind(prefix, 0) == 0) {
      return std::string(buffer, static_cast<std::size_t>(n));
    }
  }
  return std::string();
}

template <typename Function>
Function symbol(void* module, const char* name) {
  return reinterpret_cast<Function>(::dlsym(module, name));
}

TEST(DlcloseTest, LibrariesStayLoadedAndRunAfterTheLastDlcloseUnderTraffic) {
  char pattern[] = "/tmp/kivo_dlclose_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  // Read by the host platform on first use, which comes after this.
  ASSERT_EQ(::setenv("KIVO_HOST_SOCKET_ROOT", root.c_str(), 1), 0);
  ASSERT_EQ(::setenv("KIVO_HOST_LOG_LEVEL", "1", 1), 0);
  const int hal = bindAt(root + "/dev/socket/location/socket_hal");
  ASSERT_GE(hal, 0);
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
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (notified() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
  const auto sendUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(sent = sendTo(hal, clientPath, "halinit")) && errno == EAGAIN &&
         std::chrono::steady_clock::now() < sendUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(sent) << std::strerror(errno);
  EXPECT_EQ(receiveStartingWith(hal, "requestStatus 1 "),
            std::string("requestStatus 1 ") + kClient);
  ::close(hal);
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

}  // namespace
