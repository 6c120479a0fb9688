#pragma once

// Processor hints used by the map's loops. Each is a pure hint: it changes no
// program state, and a prefetch never faults, whatever address it is given.
//
// GCC and clang get the compiler builtins directly: <immintrin.h>, which
// would declare _mm_pause(), is some 39,000 lines of intrinsics that every
// includer of the map would parse for this one instruction. MSVC (which has
// no such builtins) gets its <intrin.h> declarations instead.

#if defined(_MSC_VER) && !defined(__clang__) && \
    (defined(_M_X64) || defined(_M_IX86) || defined(_M_ARM64))
#include <intrin.h>
#endif

namespace lfm::detail {

// Tells the processor that the caller is spinning on a value another thread
// will change: x86 `pause`, AArch64 `yield`, nothing elsewhere.
inline void cpu_relax() noexcept {
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
  __builtin_ia32_pause();
#elif defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
  asm volatile("yield" ::: "memory");
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
  _mm_pause();
#elif defined(_MSC_VER) && defined(_M_ARM64)
  __yield();
#endif
}

// Starts loading the cache line at `address` into every cache level (highest
// temporal locality): `prefetcht0` on x86, `prfm pldl1keep` on AArch64.
inline void prefetch_for_read(const void* address) noexcept {
#if defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
  asm volatile("prfm pldl1keep, [%0]" : : "r"(address));
#elif defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(address, /*rw=*/0, /*locality=*/3);
#else
  (void)address;
#endif
}

}  // namespace lfm::detail
