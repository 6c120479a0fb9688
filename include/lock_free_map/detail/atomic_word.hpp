#pragma once

// A word of shared memory that is only ever accessed atomically.
//
// It offers the operations of std::atomic that the map uses, each
// sequentially consistent, through std::atomic_ref on a plain member. Unlike
// std::atomic it is trivially default constructible and trivially
// destructible, so a class made of such words is an implicit-lifetime type
// that zero-filled storage already holds (zero_pages.hpp relies on this).
// Copying is deleted: a plain copy would be a non-atomic read.

#include <atomic>
#include <type_traits>

namespace lfm::detail {

template <class T>
class AtomicWord {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(std::atomic_ref<T>::is_always_lock_free,
                "AtomicWord needs a lock-free atomic of this size");

 public:
  // Trivial: the value is that of the storage (zero in zeroed storage);
  // value-initialization also gives zero.
  AtomicWord() = default;
  constexpr explicit AtomicWord(T initial) noexcept : value_(initial) {}
  AtomicWord(const AtomicWord&) = delete;
  AtomicWord& operator=(const AtomicWord&) = delete;

  T load() const noexcept { return ref().load(); }
  void store(T desired) noexcept { ref().store(desired); }
  bool compare_exchange_strong(T& expected, T desired) noexcept {
    return ref().compare_exchange_strong(expected, desired);
  }
  T fetch_or(T operand) noexcept requires std::is_integral_v<T> { return ref().fetch_or(operand); }

 private:
  // atomic_ref takes a non-const reference; a load through it writes nothing.
  std::atomic_ref<T> ref() const noexcept { return std::atomic_ref<T>(const_cast<T&>(value_)); }

  alignas(std::atomic_ref<T>::required_alignment) T value_;
};

}  // namespace lfm::detail
