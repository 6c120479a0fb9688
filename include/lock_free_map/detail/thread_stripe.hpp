#pragma once

// A small per-thread number that spreads threads over per-thread cells.
//
// Threads are numbered in the order they first ask; thread n gets stripe
// n mod kThreadStripes. Up to kThreadStripes threads that start together
// therefore never share a stripe, and structures that give each stripe its
// own cache line let them work without writing a shared line.

#include <atomic>
#include <cstddef>

namespace lfm::detail {

inline constexpr std::size_t kThreadStripes = 64;

inline std::size_t thread_stripe() {
  static std::atomic<std::size_t> next_thread{0};
  thread_local const std::size_t stripe = next_thread.fetch_add(1) % kThreadStripes;
  return stripe;
}

}  // namespace lfm::detail
