#pragma once

// Processor hints used by the map's loops. Each is a pure hint: it changes no
// program state, and a prefetch never faults, whatever address it is given.

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
#include <immintrin.h>
#endif

namespace lfm::detail {

// Tells the processor that the caller is spinning on a value another thread
// will change: x86 `pause`, AArch64 `yield`, nothing elsewhere.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Starts loading the cache line at `address` into every cache level (highest
// temporal locality): `prefetcht0` on x86, `prfm pldl1keep` on AArch64.
inline void prefetch_for_read(const void* address) noexcept {
#if defined(__aarch64__)
  asm volatile("prfm pldl1keep, [%0]" : : "r"(address));
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, /*rw=*/0, /*locality=*/3);
#else
  (void)address;
#endif
}

}  // namespace lfm::detail
