#pragma once

// Two adjacent 64-bit words of shared memory, 16 bytes aligned to 16, that
// change together by one double-width compare-and-swap and are read one word
// at a time.
//
// Every access is atomic and sequentially consistent: the CAS is a full
// barrier (x86-64 `lock cmpxchg16b`, AArch64 `caspal` or an exclusive pair
// loop), each word is loaded by a plain atomic load, and `fetch_or_first` is
// an atomic read-modify-write of the first word alone. Reads write nothing:
// a reader that needs both words consistent loads them around a word that
// changes with every CAS (see wide_layout.hpp), rather than by a 16-byte
// atomic load, which on these processors is itself a CAS.
//
// The first word lies at the lower address. Loads of it order against the
// CAS as loads of one atomic object (ThreadSanitizer too keys its
// happens-before on that address), so a reader loads the first word before
// anything that the CAS published.
//
// Like AtomicWord it is trivially default constructible and destructible, so
// zero-filled storage holds pairs of zero words without construction.

#include <atomic>
#include <bit>
#include <cstdint>
#include <type_traits>

namespace lfm::detail {

// True where this compiler emits a lock-free 16-byte CAS inline: on x86-64
// only with cmpxchg16b enabled (-mcx16, or any -march from x86-64-v2 on); on
// AArch64 always. Without it a pair is refused at compile time, never
// emulated with a lock.
#if defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_16) && defined(__SIZEOF_INT128__)
inline constexpr bool kLockFreePairCas = true;
#else
inline constexpr bool kLockFreePairCas = false;
#endif

// `Words` is the pair as a value: a trivially copyable struct of two 64-bit
// words, the first of which is stored at the lower address.
template <class Words>
class AtomicPair {
  static_assert(sizeof(Words) == 16 && std::is_trivially_copyable_v<Words>);
  static_assert(std::endian::native == std::endian::little,
                "the pair's first word is the low half of the 16-byte CAS operand");

 public:
  AtomicPair() = default;
  constexpr explicit AtomicPair(Words initial) noexcept
      : first_(std::bit_cast<Halves>(initial).first),
        second_(std::bit_cast<Halves>(initial).second) {}
  AtomicPair(const AtomicPair&) = delete;
  AtomicPair& operator=(const AtomicPair&) = delete;

  std::uint64_t load_first() const noexcept { return ref(first_).load(); }
  std::uint64_t load_second() const noexcept { return ref(second_).load(); }
  std::uint64_t fetch_or_first(std::uint64_t operand) noexcept {
    return ref(first_).fetch_or(operand);
  }

  // Replaces both words by `desired` if both equal `expected`; else loads
  // both, as one, into `expected`.
  bool compare_exchange_strong([[maybe_unused]] Words& expected,
                               [[maybe_unused]] Words desired) noexcept {
#if defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_16) && defined(__SIZEOF_INT128__)
    const Operand want = operand(expected);
    const Operand seen =
        __sync_val_compare_and_swap(reinterpret_cast<Operand*>(&first_), want, operand(desired));
    if (seen == want) return true;
    expected = std::bit_cast<Words>(
        Halves{static_cast<std::uint64_t>(seen), static_cast<std::uint64_t>(seen >> 64)});
    return false;
#else
    static_assert(kLockFreePairCas && sizeof(Words) == 0,
                  "a 16-byte lock-free compare-and-swap is not available: on x86-64 compile "
                  "with -mcx16 (cmpxchg16b)");
    return false;
#endif
  }

 private:
  struct Halves {
    std::uint64_t first;
    std::uint64_t second;
  };
#if defined(__SIZEOF_INT128__)
  // The CAS operand: both words, the first in the low half. May alias the
  // two words it is formed from.
  using Operand [[gnu::may_alias]] = __uint128_t;
  // Built from the halves in registers (a bit_cast of the struct goes
  // through memory).
  static Operand operand(const Words& words) noexcept {
    const auto halves = std::bit_cast<Halves>(words);
    return Operand{halves.second} << 64 | halves.first;
  }
#endif
  static std::atomic_ref<std::uint64_t> ref(const std::uint64_t& word) noexcept {
    return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(word));
  }

  alignas(16) std::uint64_t first_;
  std::uint64_t second_;
};

}  // namespace lfm::detail
