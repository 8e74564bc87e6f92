// The host platform's local IPC in its tests: the fixture LocIpcTest (a private socket root for
// each test, and the socket file path of an endpoint name under it), a raw socket of the test's
// own bound at a path, and the host platform's error lines.
#ifndef KIVO_SYSINFOCACHE_TESTS_SUPPORT_LOC_IPC_TEST_SUPPORT_H_
#define KIVO_SYSINFOCACHE_TESTS_SUPPORT_LOC_IPC_TEST_SUPPORT_H_

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "support/log_test_support.h"
#include "support/raw_socket.h"
#include "support/socket_test_support.h"

namespace kivo_sysinfocache {
namespace testing_support {

class LocIpcTest : public ::testing::Test {
 protected:
  std::string pathOf(const std::string& name) const { return kivo_host::socketPathForName(name); }

  ScopedSocketRoot mRoot;
};

// A raw socket bound at `path` by the test itself (the folders on the way made); a failed bind
// fails the test.
inline std::unique_ptr<RawSocket> bindRawSocket(const std::string& path) {
  auto socket = std::make_unique<RawSocket>(path);
  EXPECT_TRUE(socket->bound()) << "raw bind " << path << ": " << std::strerror(errno);
  return socket;
}

// Whether the host platform wrote an error line (priority 6, tag kivo_host) holding `needle`.
inline bool hasErrorLine(const kivo_host::ScopedLogCapture& capture, const std::string& needle) {
  return !logTextsWith(capture, needle, 6, "kivo_host").empty();
}

}  // namespace testing_support
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_SUPPORT_LOC_IPC_TEST_SUPPORT_H_
