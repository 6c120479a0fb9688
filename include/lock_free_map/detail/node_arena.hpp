#pragma once

// The node region of one table: its overflow nodes, named by index, and
// freed all at once with it.
//
// Nodes are never unlinked from a chain while their table lives, so they
// need no individual free, and an index is never handed out twice. A chain
// links its nodes by index (narrow_layout.hpp), which is what lets a bucket
// be two words: the index of the next node shares the key's word.
//
// Index i names position p = i - 1 (0 is "no node"). Positions live in
// segments that double in size: segment s holds 64 * 2^s nodes, positions
// 64 * (2^s - 1) onwards, so position p is in segment bit_width(p / 64 + 1) - 1
// and a node is found with one shift, one bit count and one load of its
// segment. A segment is allocated by the first thread that takes a position
// in it (ZeroedArray: a large one is mapped as zero pages, so positions
// that are never written are never resident) and published by one CAS;
// nobody waits for anybody.
//
// Each thread takes positions from the current block of its own stripe
// (thread_stripe.hpp), each stripe on its own cache line, so inserts on
// different threads write no shared line here but once per block: a fresh
// block is one fetch-add on the region's shared count of positions.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "thread_stripe.hpp"
#include "zero_pages.hpp"

namespace lfm::detail {

// Test seam: called at the start of every take of a node, before anything
// changes; a test may make it throw std::bad_alloc, so that each place that
// makes a node is an allocation point of its own.
inline std::atomic<void (*)()> node_take_hook{nullptr};

template <class Node, class Index = std::uint32_t>
class NodeArena {
  // Segments are freed without running node destructors.
  static_assert(std::is_trivially_destructible_v<Node>);
  static_assert(std::is_unsigned_v<Index> && sizeof(Index) <= 4);

 public:
  static constexpr unsigned kFirstSegmentLog = 6;  // 64 nodes, 1 KiB of 16-byte nodes

  // An arena that names at most `max_nodes` nodes (indices 1 .. max_nodes)
  // and hands them to each stripe in blocks of `block_nodes`.
  NodeArena(Index max_nodes, std::uint32_t block_nodes)
      : max_nodes_(max_nodes), block_nodes_(std::max<std::uint32_t>(block_nodes, 1)) {}
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  // Pre: no thread uses the arena any more, nor any node taken from it.
  ~NodeArena() {
    for (auto& segment : segments_) delete segment.load();
  }

  // The index of a node no one else has been given; its storage is the
  // caller's to construct. Throws std::bad_alloc if its segment cannot be
  // allocated or every index has been handed out.
  Index allocate() {
    if (auto hook = node_take_hook.load()) hook();
    Stripe& stripe = stripes_[thread_stripe()];
    std::uint64_t cursor = stripe.cursor.load();
    for (;;) {
      const std::uint64_t position = cursor >> 32;
      if (position < (cursor & kEndMask)) {
        // Positions of a block go by CAS, so two threads of one stripe never
        // take the same one.
        if (stripe.cursor.compare_exchange_strong(cursor, cursor + (std::uint64_t{1} << 32))) {
          return take(position);
        }
        continue;
      }
      const std::uint64_t first = next_position_.fetch_add(block_nodes_);
      if (first >= max_nodes_) throw std::bad_alloc();
      const std::uint64_t end = std::min<std::uint64_t>(first + block_nodes_, max_nodes_);
      // `first` is this thread's whatever happens to the CAS; if another
      // thread of the stripe refilled it meanwhile, the rest of this block is
      // never handed out (and, never written, costs no resident memory in a
      // mapped segment).
      stripe.cursor.compare_exchange_strong(cursor, (first + 1) << 32 | end);
      return take(first);
    }
  }

  // The node an index from allocate() names.
  Node& at(Index index) const noexcept {
    const std::uint64_t position = std::uint64_t{index} - 1;
    const unsigned segment = segment_of(position);
    // The segment was published before the index was handed out, so before
    // any chain could link the node.
    return segments_[segment].load()->first()[position - segment_start(segment)];
  }

 private:
  static unsigned segment_of(std::uint64_t position) noexcept {
    return static_cast<unsigned>(std::bit_width((position >> kFirstSegmentLog) + 1)) - 1;
  }
  static std::uint64_t segment_start(unsigned segment) noexcept {
    return ((std::uint64_t{1} << segment) - 1) << kFirstSegmentLog;
  }
  static std::uint64_t segment_nodes(unsigned segment) noexcept {
    return std::uint64_t{1} << (segment + kFirstSegmentLog);
  }

  // Makes sure the position's segment exists, then names the position.
  Index take(std::uint64_t position) {
    const unsigned segment = segment_of(position);
    if (segments_[segment].load() == nullptr) {
      auto fresh = std::make_unique<ZeroedArray<Node>>(segment_nodes(segment));  // may throw
      ZeroedArray<Node>* none = nullptr;
      // The loser frees its copy and uses the winner's.
      if (segments_[segment].compare_exchange_strong(none, fresh.get())) {
        static_cast<void>(fresh.release());  // owned by the arena from now on
      }
    }
    return static_cast<Index>(position + 1);
  }

  static constexpr std::uint64_t kEndMask = 0xFFFF'FFFFu;
  // Enough segments for every position an Index can name.
  static constexpr unsigned kSegments = static_cast<unsigned>(
      std::bit_width((std::uint64_t{1} << (8 * sizeof(Index))) >> kFirstSegmentLog));

  const std::uint64_t max_nodes_;
  const std::uint32_t block_nodes_;
  // Each segment: null until the first take of a position in it, then set
  // once, by CAS; the arena owns what it points to.
  std::array<std::atomic<ZeroedArray<Node>*>, kSegments> segments_{};
  // Positions handed out to stripes so far (or more, once all are gone):
  // only grows, by one fetch-add per block.
  alignas(64) std::atomic<std::uint64_t> next_position_{0};

  struct alignas(64) Stripe {
    // The stripe's block: (next position << 32) | end position. Next only
    // grows within a block; a fresh block replaces a used-up one by CAS.
    std::atomic<std::uint64_t> cursor{0};
  };
  std::array<Stripe, kThreadStripes> stripes_{};
};

}  // namespace lfm::detail
