// Replaces the allocator's entry points in the benchmark executable. The executable's definitions
// take precedence over the C library's for every shared object of the process, so allocations made
// inside libstdc++, the C library (stdio, time conversion) and the host platform are counted too.
// Each forwards to the C library's allocator under its internal name.
#include <malloc.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "alloc_counter.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void* __libc_valloc(std::size_t size);
void* __libc_pvalloc(std::size_t size);
void __libc_free(void* pointer);
}

namespace {

// Static TLS of the executable: usable from the first allocation on, and never allocates itself.
thread_local std::uint64_t tAllocations = 0;

}  // namespace

namespace kivo_bench {

std::uint64_t threadAllocations() { return tAllocations; }

}  // namespace kivo_bench

extern "C" {

void* malloc(std::size_t size) noexcept {
  ++tAllocations;
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  ++tAllocations;
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) noexcept {
  ++tAllocations;
  return __libc_realloc(pointer, size);
}

void free(void* pointer) noexcept { __libc_free(pointer); }

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  ++tAllocations;
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  ++tAllocations;
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  ++tAllocations;
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *result = pointer;
  return 0;
}

void* valloc(std::size_t size) noexcept {
  ++tAllocations;
  return __libc_valloc(size);
}

void* pvalloc(std::size_t size) noexcept {
  ++tAllocations;
  return __libc_pvalloc(size);
}

}  // extern "C"
