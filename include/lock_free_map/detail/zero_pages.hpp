#pragma once

// Storage for a table's head slots that needs no pass over them.
//
// Why a fresh table is ready at once, whatever its size: an empty head slot
// is all zero bytes, and a slot type of atomic words (AtomicWord,
// AtomicPair) is an implicit-lifetime type, so zero-filled storage already
// holds empty slots with no constructor run (each layout asserts both). On Linux, an array of a
// huge page (2 MiB) or more is mapped anonymously: such pages read as zero until first written, so
// no pass over the array is needed; each page is faulted in by the first
// thread that writes to it. So even a growth to millions of slots allocates
// its target in microseconds. A smaller array is allocated and its slots
// written empty: at most 2 MiB of writes; it starts on a cache line.
//
// A huge-page fault zeroes 2 MiB, and on a virtual machine the host may have
// to fault that memory in too, so one fault can take milliseconds
// (bench/README.md, "Measurements behind the design"). So the map's
// worker faults a growth's target in (populate) before it publishes it, and
// the inserts need not take those faults; the cost is that the target's
// pages become resident when the growth starts, not as keys reach them.
//
// The mapping is one huge page longer than the array, so that the array can
// start on a huge-page boundary, and the array is advised as transparent huge
// pages (advisory: where they are off, normal pages serve). Its pages are then
// faulted in once per 2 MiB rather than once per 4 KiB, and lookups miss the
// TLB far less. The slack around the array is never touched, so never
// resident.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace lfm::detail {

// Test seam: called just before a head-slot array is mapped from the system
// (arrays of 2 MiB or more, on Linux); a test may make it throw
// std::bad_alloc to simulate an allocation failure.
inline std::atomic<void (*)()> array_allocation_hook{nullptr};

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
inline constexpr std::size_t kPageBytes = std::size_t{4} << 10;

// An array of value-initialized (all zero bytes) `Slot`s, owned until
// destruction, when it is freed without running destructors.
template <class Slot>
class ZeroedArray {
  static_assert(std::is_trivially_default_constructible_v<Slot> &&
                std::is_trivially_destructible_v<Slot>);

 public:
  // Throws std::length_error for a count no array can hold, std::bad_alloc
  // when memory runs out.
  explicit ZeroedArray(std::uint64_t count) : storage_(allocate(count)) {}
  ~ZeroedArray() { release(storage_); }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;

  Slot* first() const noexcept { return storage_.first; }

  // True if the slots are mapped pages, each faulted in by its first write
  // (arrays of 2 MiB or more, on Linux), false if they were written empty.
  bool maps_pages() const noexcept { return storage_.mapped != 0; }

  // Faults in the huge pages of a mapped array ahead of its users, in order:
  // for each huge page whose slots [first, last) `wanted(first, last)` asks
  // for, calls `touch(slot)` on one slot of every 4 KiB page in it, which must
  // write the slot without changing it (an atomic read-modify-write that
  // changes no bit, so it is harmless even if others use the slot already).
  // The first touch of a huge page faults all of it in (one page where
  // transparent huge pages are off, hence one touch per 4 KiB); the others
  // then cost a cache miss each. Does nothing for an array written empty.
  //
  // Touching rather than madvise(MADV_POPULATE_WRITE): that call holds the
  // process's mmap lock for reading while it faults, and a huge-page fault
  // can take milliseconds (zeroing 2 MiB; on a virtual machine, the host
  // faulting it in too), so every mmap, mprotect and munmap of other threads
  // (a growing malloc arena, an overflow-node block) waits behind it. A
  // fault taken by a write holds only the lock of the array's own mapping.
  template <class Wanted, class Touch>
  void populate(Wanted wanted, Touch touch) const {
    if (!maps_pages()) return;
    const std::uint64_t count = storage_.count;
    constexpr std::uint64_t kPerHugePage = kHugePageBytes / sizeof(Slot);
    constexpr std::uint64_t kPerPage = kPageBytes >= sizeof(Slot) ? kPageBytes / sizeof(Slot) : 1;
    for (std::uint64_t first = 0; first < count; first += kPerHugePage) {
      const std::uint64_t last = std::min(first + kPerHugePage, count);
      if (!wanted(first, last)) continue;
      for (std::uint64_t i = first; i < last; i += kPerPage) touch(storage_.first[i]);
    }
  }

  // The largest count an array can hold: a mapped one is one huge page
  // longer than its slots, and no object may exceed PTRDIFF_MAX bytes.
  static constexpr std::uint64_t max_count() noexcept {
    return (static_cast<std::uint64_t>(PTRDIFF_MAX) - kHugePageBytes) / sizeof(Slot);
  }

 private:
  struct Storage {
    void* raw;            // what was allocated or mapped, to be released
    std::size_t mapped;   // bytes mapped from the system, or 0 if allocated
    Slot* first;          // the first slot
    std::uint64_t count;  // slots
  };

  static Storage allocate(std::uint64_t count) {
    if (count > max_count()) {
      throw std::length_error("LockFreeMap: table capacity exceeds the maximum array size");
    }
    const auto bytes = static_cast<std::size_t>(count) * sizeof(Slot);
#if defined(__linux__)
    if (bytes >= kHugePageBytes) return map_zeroed(bytes, count);
#endif
    void* raw = ::operator new (bytes, std::align_val_t{kAlignment});
    auto* first = static_cast<Slot*>(raw);
    std::uninitialized_value_construct_n(first, static_cast<std::size_t>(count));
    return {raw, 0, first, count};
  }

  static void release(const Storage& s) noexcept {
#if defined(__linux__)
    if (s.mapped != 0) {
      ::munmap(s.raw, s.mapped);
      return;
    }
#endif
    ::operator delete (s.raw, std::align_val_t{kAlignment});
  }

#if defined(__linux__)
  // Anonymous private pages: zero until written, which is what makes them
  // hold value-initialized Slots (see the top of this file).
  static Storage map_zeroed(std::size_t bytes, std::uint64_t count) {
    if (auto hook = array_allocation_hook.load()) hook();
    const std::size_t mapped = bytes + kHugePageBytes;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto address = reinterpret_cast<std::uintptr_t>(raw);
    const std::size_t offset = (kHugePageBytes - address % kHugePageBytes) % kHugePageBytes;
    void* aligned = static_cast<std::byte*>(raw) + offset;
#if defined(MADV_HUGEPAGE)
    ::madvise(aligned, bytes, MADV_HUGEPAGE);
#endif
    return {raw, mapped, std::launder(static_cast<Slot*>(aligned)), count};
  }
#endif

  // A small array starts on a cache line, so no slot straddles two.
  static constexpr std::size_t kAlignment = std::max<std::size_t>(64, alignof(Slot));

  const Storage storage_;
};

}  // namespace lfm::detail
