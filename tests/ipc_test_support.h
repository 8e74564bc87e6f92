// What the tests and benchmarks share about the channel's IPC on any platform, the device's
// included: the HAL side's endpoint name, the subscription mask of every kind, and a send of a
// whole string through the platform's local IPC.
#ifndef KIVO_SYSINFOCACHE_TESTS_IPC_TEST_SUPPORT_H_
#define KIVO_SYSINFOCACHE_TESTS_IPC_TEST_SUPPORT_H_

#include <cstdint>
#include <string>

#include "platform/loc_ipc.h"

namespace kivo_sysinfocache {
namespace testing_support {

constexpr char kHalSocketName[] = "/dev/socket/location/socket_hal";

// A subscription mask of every kind of sysInfoType.
constexpr uint32_t kAllKinds = 0xff;

// Sends all of `bytes` (zero bytes included) through the platform's IPC; the send's result.
inline bool ipcSend(loc_util::LocIpcSender& sender, const std::string& bytes) {
  return loc_util::LocIpc::send(sender, reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<unsigned int>(bytes.size()), -1);
}

}  // namespace testing_support
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_IPC_TEST_SUPPORT_H_
