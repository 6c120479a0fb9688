#pragma once

// A table: a fixed-capacity array of head slots, the overflow nodes of its
// chains, and the progress of the growth that fills it.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "node_arena.hpp"
#include "zero_pages.hpp"

namespace lfm::detail {

// The growth fields below mean something only while the table is the target
// of a growth. `Layout` is the bucket layout (narrow_layout.hpp or
// wide_layout.hpp).
template <class Layout>
struct Table {
  using Bucket = typename Layout::Bucket;
  using NodeIndex = typename Layout::NodeIndex;

  // Allocates the head slots, empty and with no pass over them (see
  // zero_pages.hpp). Throws std::length_error for a capacity no array can
  // hold, std::bad_alloc when memory runs out.
  explicit Table(std::uint64_t capacity_in, Table* source_in = nullptr)
      : capacity(capacity_in),
        storage(capacity_in),
        buckets(storage.first(), static_cast<std::size_t>(capacity_in)),
        nodes(Layout::kMaxNodes, block_nodes_for(capacity_in)) {
    source.store(source_in);
  }

  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The largest capacity a table can have; beyond it the constructor throws
  // std::length_error.
  static constexpr std::uint64_t kMaxCapacity = ZeroedArray<Bucket>::max_count();

  const std::uint64_t capacity;
  // Owns the head slots (trivially destructible) and frees them with the table.
  const ZeroedArray<Bucket> storage;
  // The head slots, in one contiguous array owned by the table.
  const std::span<Bucket> buckets;
  // Every overflow node of this table's chains (and the few built for an
  // append that lost its race), named by the next indices of the chains;
  // freed with the table.
  NodeArena<Bucket, NodeIndex> nodes;

  // The node a next index names. pre: `index` is neither kNoNode nor
  // kFrozenTail, read from a chain of this table.
  Bucket& node(NodeIndex index) const noexcept { return nodes.at(index); }

  // The table this one is being filled from; non-null exactly while that
  // growth runs. Set at construction, cleared once, by the completing thread.
  // Read by every operation on this table: it has a line of its own, apart
  // from the copiers' counters.
  alignas(64) std::atomic<Table*> source{nullptr};
  // The next source chain to hand out to a copier, a stride at a time; only
  // grows (fetch-add). Every insert during a growth claims a stride here, so
  // it has a line of its own.
  alignas(64) std::atomic<std::uint64_t> next_chain_to_copy{0};
  // Source chains whose migrated mark has been set and counted; reaching the
  // source's capacity completes the growth. Each chain is counted once, by
  // the thread whose fetch-or set its mark, after the mark, in batches of up
  // to a stride (MarkedChains); so it never runs ahead of the marks.
  alignas(64) std::atomic<std::uint64_t> chains_migrated{0};
  // How far the growth that fills this table has got: kCopying, then
  // kCompleting once one thread has won the right to complete it (a CAS;
  // the count reaching the capacity and a full pass over the source both
  // ask), then kCompleted once that thread has made this table current.
  // Only moves forward; the worker blocks on it (atomic wait) until
  // kCompleted before it retires the source.
  std::atomic<std::uint8_t> completion{kCopying};
  // Set by an insert that walked past many tombstones in this table; read by
  // the worker once the growth into this table has completed, which then
  // rebuilds it. Written at most once by each such insert, never cleared
  // (the rebuild replaces the table).
  std::atomic<bool> rebuild_wanted{false};
  static constexpr std::uint8_t kCopying = 0;

  // Nodes a stripe takes from the region at a time: few for a small table,
  // so that its region stays small, up to 1024 for a large one, so that the
  // region's shared count is written rarely.
  static std::uint32_t block_nodes_for(std::uint64_t capacity) {
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(capacity / 256, 8, 1024));
  }
  static constexpr std::uint8_t kCompleting = 1;
  static constexpr std::uint8_t kCompleted = 2;
};

}  // namespace lfm::detail
