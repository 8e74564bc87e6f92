// The "connection" report parser on any bytes, its keyword line included, in a heap block of
// exactly their length. Checks each write (table indexes 0 to 9, values as the C library reads
// the lines), the single notification of a complete report, and the cache state after it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "support/channel_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo_sysinfocache;
  if (size > fuzz::kMaxInput) return 0;
  fuzz::CheckingCache& cache = fuzz::beginInput();
  const std::unique_ptr<char[]> report = fuzz::exactCopy(data, size);
  SysInfoCacheHalChannelTestPeer::onConnectionBytes(fuzz::channel(), report.get(),
                                                    static_cast<unsigned int>(size));
  fuzz::checkConnectionReport(std::string_view(report.get(), size), 0, 0);
  cache.checkState();
  return 0;
}
