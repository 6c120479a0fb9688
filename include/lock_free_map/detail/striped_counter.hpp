#pragma once

// A counter that many threads change at once without sharing a cache line.
//
// Each thread counts into one of kCells cells (its own unless more than
// kCells threads run), each on its own cache line. A cell keeps two
// monotone counts, of increments and of decrements, and a record of how much
// of its net change (increments minus decrements) has been folded into the
// shared `total_`. A change that takes the cell's unfolded part to the
// caller's `threshold` folds it, so the shared line is written once per
// `threshold` changes per cell instead of on every change.
//
// The caller pairs its changes: every -1 comes after (happens after) a +1
// it cancels. The map adds +1 before the CAS that publishes an entry, and
// -1 after the CAS that deletes it or after that publishing CAS failed.
//
// Readings:
// - exact(): every cell's decrements, then every cell's increments; their
//   difference. Never below the entries that are live throughout the call,
//   whatever folds or changes land during it, and equal to the true count
//   whenever no add() is in flight. It does not read the total.
// - exact_or_below(): the same loads the other way round, every cell's
//   increments, then every cell's decrements. Never above the true count at
//   the moment between its passes (an entry must have been counted in by
//   then to count, and an erase counted out by then is subtracted), and
//   equal to the true count whenever no add() is in flight. For decisions
//   that a high reading would get wrong.
// - local_estimate(): the total plus the unfolded part of the calling
//   thread's own cell, one shared line and one of its own. Exact in a single
//   thread; under concurrency it lags the true count by less than threshold
//   for each other cell without an add() in flight, the slack the caller
//   accepts.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "force_inline.hpp"
#include "thread_stripe.hpp"

namespace lfm::detail {

// Points where a test can stop a counter: in a fold after it has read the
// cell but before it claims a part of it, after the claim but before the
// total holds that part, and in exact() between its two groups of loads.
// The production counter calls these empty functions.
struct NoSeams {
  static void before_fold_claim() {}
  static void between_fold_steps() {}
  static void between_exact_reads() {}
};

template <class Seams>
class BasicStripedCounter {
 public:
  static constexpr std::size_t kCells = kThreadStripes;

  // Adds `delta` to the calling thread's cell; folds the cell into the total
  // once its unfolded part reaches `threshold` (at least 1) in magnitude.
  LFM_FORCE_INLINE void add(std::int64_t delta, std::int64_t threshold) {
    Cell& cell = own_cell();
    if (delta >= 0) {
      cell.increments.fetch_add(static_cast<std::uint64_t>(delta));
    } else {
      cell.decrements.fetch_add(0 - static_cast<std::uint64_t>(delta));
    }
    fold_if_due(cell, std::max<std::int64_t>(threshold, 1));
  }

  std::uint64_t exact() const {
    const std::uint64_t decrements = sum(&Cell::decrements);
    Seams::between_exact_reads();
    // Each decrement counted above happens after its paired increment, and
    // the load that saw it (its own value or a later add to that count)
    // synchronizes with it; so that increment happens before the loads
    // below and is counted by them. Every counted decrement thus cancels a
    // counted increment, and what remains still counts each entry whose
    // increment preceded the call and whose decrement did not: all the
    // entries live throughout. Reading the increments first would let an
    // erase's -1 count without its insert's +1.
    const std::uint64_t increments = sum(&Cell::increments);
    return clamp(static_cast<std::int64_t>(increments - decrements));
  }

  std::uint64_t exact_or_below() const {
    const std::uint64_t increments = sum(&Cell::increments);
    Seams::between_exact_reads();
    // An increment counted above happened before the moment between the
    // passes; a decrement that happened before that moment is counted below
    // (its cell's count only grows). So what was live then, or counted in
    // and not yet out, bounds the difference from above.
    const std::uint64_t decrements = sum(&Cell::decrements);
    return clamp(static_cast<std::int64_t>(increments - decrements));
  }

  // Folds every cell's unfolded part into the total, one attempt per cell
  // (a failed CAS means another fold of that cell moved it): afterwards each
  // cell lags only by the changes in flight during the call. For a caller
  // about to lower the threshold, whose parts left unfolded under the old
  // one would otherwise stay for as long as their threads are idle.
  void fold_every_cell() {
    for (Cell& cell : cells_) {
      std::int64_t folded = cell.folded.load();
      const std::int64_t net = net_of(cell);
      if (net == folded) continue;
      // As in fold_if_due: whoever moves `folded` adds that step to the total.
      if (cell.folded.compare_exchange_strong(folded, net)) total_.fetch_add(net - folded);
    }
  }

  std::uint64_t local_estimate() const {
    // The own cell changes only in this thread's add() calls, which are not
    // in flight now, unless more than kCells threads share it; then a fold
    // by another of them may, for its duration, be in its `folded` but not
    // yet in the total.
    return clamp(total_.load() + unfolded(own_cell()));
  }

 private:
  struct alignas(64) Cell {
    // Sum of the increments by the threads mapped to this cell; only grows.
    std::atomic<std::uint64_t> increments{0};
    // Sum of the decrements (as magnitudes) by those threads; only grows.
    std::atomic<std::uint64_t> decrements{0};
    // How much of this cell's net change has been folded into total_: each
    // fold that moves it adds the same step to total_ right after, so
    // total_ is the sum of all cells' `folded` once the folds in flight are
    // done. Goes up and down with the net.
    std::atomic<std::int64_t> folded{0};
  };

  // Brings the cell's unfolded part below `threshold`. Any thread mapped to
  // the cell may fold: the one whose CAS moves `folded` adds that step to
  // the total. It looks again after every attempt, since the net it moved
  // may be stale (another thread of the cell changed it after the loads)
  // and a failed CAS means another fold moved `folded`. So once the changes
  // to a cell stop, the last thread to change it or its `folded` has seen
  // the final state below threshold: at rest every cell lags by less than
  // threshold. Lock-free: an attempt fails only when another succeeds.
  void fold_if_due(Cell& cell, std::int64_t threshold) {
    for (;;) {
      std::int64_t folded = cell.folded.load();
      const std::int64_t net = net_of(cell);
      if (net - folded < threshold && folded - net < threshold) return;
      Seams::before_fold_claim();
      if (cell.folded.compare_exchange_strong(folded, net)) {
        Seams::between_fold_steps();
        total_.fetch_add(net - folded);
      }
    }
  }

  // One of the two monotone counts, summed over every cell in cell order.
  std::uint64_t sum(std::atomic<std::uint64_t> Cell::*count) const {
    std::uint64_t total = 0;
    for (const Cell& cell : cells_) total += (cell.*count).load();
    return total;
  }

  static std::int64_t net_of(const Cell& cell) {
    // Modular: the difference is right even once a count wraps.
    return static_cast<std::int64_t>(cell.increments.load() - cell.decrements.load());
  }
  static std::int64_t unfolded(const Cell& cell) { return net_of(cell) - cell.folded.load(); }

  static std::uint64_t clamp(std::int64_t sum) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(sum, 0));
  }

  Cell& own_cell() { return cells_[thread_stripe()]; }
  const Cell& own_cell() const { return cells_[thread_stripe()]; }

  // The folded parts of all cells: the sum of every cell's `folded`, but for
  // folds in flight. Written once per fold; exact() never reads it.
  alignas(64) std::atomic<std::int64_t> total_{0};
  std::array<Cell, kCells> cells_{};
};

using StripedCounter = BasicStripedCounter<NoSeams>;

}  // namespace lfm::detail
