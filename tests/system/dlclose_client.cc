// A client module for the dlclose test: links the shared library, subscribes, counts what it is
// notified of, and lets go of its callback before it is unloaded.
#include <atomic>
#include <string>

#include "kivo_sysinfocache/kivo_sysinfocache.h"

namespace {

std::atomic<int> gNotified{0};

void countingCallback(kivo_sysinfocache::sysInfoType bit) {
  (void)bit;
  gNotified.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void kivoDlcloseClientStart(const char* name) {
  std::string clientName(name);
  kivo_sysinfocache::SysInfoCacheHalChannel::getInstance()->subscribeClient(
      clientName, kivo_sysinfocache::SYSINFO_TAC, &countingCallback);
}

__attribute__((visibility("default"))) int kivoDlcloseClientNotified() {
  return gNotified.load(std::memory_order_relaxed);
}

// Subscribes again without a callback, so that nothing of this module is called once it is gone.
__attribute__((visibility("default"))) void kivoDlcloseClientStop(const char* name) {
  std::string clientName(name);
  kivo_sysinfocache::SysInfoCacheHalChannel::getInstance()->subscribeClient(clientName, 0, nullptr);
}

}  // extern "C"
