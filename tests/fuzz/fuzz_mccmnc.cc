// The MCC/MNC update of the cache on any text: first the whole input as one update, then each of
// its lines in turn, so that an update meets the values of earlier ones. After each update the
// MCC/MNC and the country must be what the split rules derive from the texts given so far.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kivo_sysinfocache;
  if (size > fuzz::kMaxInput) return 0;
  fuzz::CheckingCache& cache = fuzz::beginInput();
  const std::string text(reinterpret_cast<const char*>(data), size);
  cache.updatePyraMccmnc(text);
  cache.checkState();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    cache.updatePyraMccmnc(text.substr(start, end - start));
    cache.checkState();
    start = end + 1;
  }
  return 0;
}
