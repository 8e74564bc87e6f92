// The helper from a plain main: the status handshake and a disconnect request, with the
// simulator's recording shown on a failure. Exits 0 when all is as expected.
#include <kivo_sysinfocache/kivo_sysinfocache.h>
#include <kivo_sysinfocache/testing/hal_simulator.h>

#include <cstdio>
#include <string>

namespace {
void onUpdate(kivo_sysinfocache::sysInfoType) {}
}  // namespace

int main() {
  kivo_sysinfocache::testing::HalSimulator hal;
  if (!hal.start()) {
    std::fprintf(stderr, "plain_main_test: %s\n", hal.error().c_str());
    return 1;
  }
  std::string name = hal.clientName();
  auto* channel = kivo_sysinfocache::SysInfoCacheHalChannel::getInstance();
  channel->subscribeClient(name, kivo_sysinfocache::SYSINFO_CONNECTION_STATUS, &onUpdate);
  std::string interface = "wlan0";
  const bool handshake = hal.waitRequest("requestStatus").has_value();
  const bool sent = handshake && channel->requestDisconnectBackhaul(interface);
  const bool received =
      sent && hal.waitRequest("disconnectBackhaul") == "disconnectBackhaul\n wlan0";
  if (!received) {
    std::fprintf(stderr, "plain_main_test: handshake %d, sent %d, received %d; the recording:\n%s",
                 handshake, sent, received, hal.recording().c_str());
    return 1;
  }
  return hal.stop() == 0 ? 0 : 1;
}
