// The "respondStatus" status response parser, reached as the receiver reaches it: the input
// follows the keyword in one delivered message of exactly its length. Checks the writes and
// notifications line by line, and the cache state after them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "channel/ipc_listener.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo_sysinfocache;
  if (size > fuzz::kMaxInput) return 0;
  constexpr std::string_view kKeyword = "respondStatus";
  fuzz::beginInput();
  const std::unique_ptr<char[]> message = fuzz::exactCopy(kKeyword, data, size);
  const std::size_t length = kKeyword.size() + size;
  fuzz::listener().onReceive(message.get(), static_cast<unsigned int>(length), nullptr);
  fuzz::checkInboundMessage(std::string_view(message.get(), length));
  return 0;
}
