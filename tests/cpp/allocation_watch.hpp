#pragma once
// Watches every heap allocation of a test binary from below: defines malloc
// and friends (forwarding to glibc's own entry points) to count them, and to
// make the next one fail on request. operator new and Eigen's allocator both
// end here. Include it in exactly one source file of a test binary.
//
// Under AddressSanitizer or ThreadSanitizer the sanitizer owns malloc: the
// watch is off there and the tests that need it skip.

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_ALLOCATION_WATCH 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_ALLOCATION_WATCH 0
#endif
#endif
#ifndef VELMORA_ALLOCATION_WATCH
#define VELMORA_ALLOCATION_WATCH 1
#endif

namespace velmora::testing {

inline constexpr bool kAllocationWatch = VELMORA_ALLOCATION_WATCH;

inline std::atomic<long> allocation_count{0};
inline std::atomic<bool> fail_next_allocation{false};

inline bool allocation_refused() {
  ++allocation_count;
  return fail_next_allocation.exchange(false);
}

}  // namespace velmora::testing

#if VELMORA_ALLOCATION_WATCH
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);

void* malloc(std::size_t n) noexcept {
  return velmora::testing::allocation_refused() ? nullptr : __libc_malloc(n);
}
void* calloc(std::size_t k, std::size_t n) noexcept {
  return velmora::testing::allocation_refused() ? nullptr : __libc_calloc(k, n);
}
void* realloc(void* p, std::size_t n) noexcept {
  return velmora::testing::allocation_refused() ? nullptr : __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t a, std::size_t n) noexcept {
  return velmora::testing::allocation_refused() ? nullptr : __libc_memalign(a, n);
}
void* memalign(std::size_t a, std::size_t n) noexcept {
  return velmora::testing::allocation_refused() ? nullptr : __libc_memalign(a, n);
}
int posix_memalign(void** out, std::size_t a, std::size_t n) noexcept {
  if (velmora::testing::allocation_refused()) return ENOMEM;
  *out = __libc_memalign(a, n);
  return *out ? 0 : ENOMEM;
}
}
#endif  // VELMORA_ALLOCATION_WATCH
