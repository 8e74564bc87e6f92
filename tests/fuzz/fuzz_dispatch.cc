// Inbound dispatch exactly as the receiver feeds it: any bytes as one delivered message, in a heap
// block of exactly their length, handed to IpcListener::onReceive. After each message the cache
// writes and notifications must be those its keyword calls for, and every getter must answer what
// those writes imply.
#include <cstddef>
#include <cstdint>

#include "channel/ipc_listener.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo_sysinfocache;
  if (size > fuzz::kMaxInput) return 0;
  fuzz::beginInput();
  const std::unique_ptr<char[]> message = fuzz::exactCopy(data, size);
  fuzz::listener().onReceive(message.get(), static_cast<unsigned int>(size), nullptr);
  fuzz::checkInboundMessage(std::string_view(message.get(), size));
  return 0;
}
