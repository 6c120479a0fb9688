#pragma once

// A counter that many threads change at once without sharing a cache line.
//
// Each thread adds to one of kCells cells (its own unless more than kCells
// threads run), each on its own cache line, and moves the cell's value into
// the shared `total_` once its magnitude reaches a fold threshold chosen by
// the caller. So the shared line is written once per `threshold` changes per
// thread instead of on every change.
//
// Readings:
// - exact(): total plus every cell. It equals the true count whenever no
//   add() is in flight. A fold adds to the total before it subtracts from
//   the cell, so during a fold the sum reads high, never low.
// - local_estimate(): total plus the calling thread's own cell. Exact in a
//   single thread; under concurrency it lags the true count by less than
//   threshold for each other thread's cell, the slack the caller accepts.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "thread_stripe.hpp"

namespace lfm::detail {

class StripedCounter {
 public:
  static constexpr std::size_t kCells = kThreadStripes;

  // Adds `delta` to the calling thread's cell; folds the cell into the total
  // once its magnitude reaches `threshold` (at least 1).
  void add(std::int64_t delta, std::int64_t threshold) {
    Cell& cell = own_cell();
    const std::int64_t now = cell.value.fetch_add(delta) + delta;
    if (now >= threshold || now <= -threshold) {
      total_.fetch_add(now);      // (1) first raise the total ...
      cell.value.fetch_sub(now);  // (2) ... then drain what was moved
    }
  }

  std::uint64_t exact() const {
    std::int64_t sum = total_.load();
    for (const Cell& cell : cells_) sum += cell.value.load();
    return clamp(sum);
  }

  std::uint64_t local_estimate() const { return clamp(total_.load() + own_cell().value.load()); }

 private:
  struct alignas(64) Cell {
    // Changes not yet folded into total_, by the threads mapped to this cell.
    std::atomic<std::int64_t> value{0};
  };

  static std::uint64_t clamp(std::int64_t sum) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(sum, 0));
  }

  Cell& own_cell() { return cells_[thread_stripe()]; }
  const Cell& own_cell() const { return cells_[thread_stripe()]; }

  // Folded changes; written once per fold.
  alignas(64) std::atomic<std::int64_t> total_{0};
  std::array<Cell, kCells> cells_{};
};

}  // namespace lfm::detail
