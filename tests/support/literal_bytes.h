// The bytes of a string literal as a string, zero bytes included.
#ifndef KIVO_SYSINFOCACHE_TESTS_SUPPORT_LITERAL_BYTES_H_
#define KIVO_SYSINFOCACHE_TESTS_SUPPORT_LITERAL_BYTES_H_

#include <cstddef>
#include <string>

namespace kivo_sysinfocache {
namespace testing_support {

// A string of all the bytes of a literal, zero bytes included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

}  // namespace testing_support
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_SUPPORT_LITERAL_BYTES_H_
