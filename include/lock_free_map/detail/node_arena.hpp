#pragma once

// Storage for the overflow nodes of one table, freed all at once with it.
//
// Nodes are never unlinked from a chain while their table lives, so they
// need no individual free: a table hands them out from blocks it owns and
// releases the blocks when it is destroyed. That takes the general-purpose
// allocator off the insert path (one allocation per block instead of one per
// node) and returns a retired table's nodes to the system as whole blocks,
// not as scattered small chunks that the allocator keeps.
//
// Each thread takes nodes from the current block of its own stripe
// (thread_stripe.hpp), each stripe on its own cache line, so inserts on
// different threads write no shared line here either. Blocks of a stripe
// double in size from kFirstBlockNodes up to kMaxBlockNodes, so a table with
// few overflow nodes spends little on them, and at most one partly used
// block per stripe is ever unused space.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>

#include "thread_stripe.hpp"

namespace lfm::detail {

// Test seam: when non-zero, every new block holds exactly this many nodes
// (a test sets 1 to make each node an allocation of its own).
inline std::atomic<std::size_t> fixed_block_nodes{0};

template <class Node>
class NodeArena {
  // Blocks are freed without running node destructors.
  static_assert(std::is_trivially_destructible_v<Node>);

 public:
  static constexpr std::size_t kFirstBlockNodes = 8;
  static constexpr std::size_t kMaxBlockNodes = 2048;

  NodeArena() = default;
  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  // Pre: no thread uses the arena any more, nor any node taken from it.
  ~NodeArena() {
    for (Stripe& stripe : stripes_) {
      Block* block = stripe.current.load();
      while (block != nullptr) {
        Block* previous = block->previous;
        free_block(block);
        block = previous;
      }
    }
  }

  // Uninitialised storage for one Node, owned by the arena. Throws
  // std::bad_alloc if a new block is needed and cannot be allocated.
  void* allocate() {
    Stripe& stripe = stripes_[thread_stripe()];
    Block* block = stripe.current.load();
    for (;;) {
      if (block != nullptr) {
        // Slots are handed out by fetch-add; a count past the capacity just
        // means the block is full (the counter may overshoot, harmlessly).
        const std::size_t slot = block->used.fetch_add(1);
        if (slot < block->capacity) return block->slot(slot);
      }
      const std::size_t capacity = next_block_nodes(block);
      Block* fresh = make_block(capacity, block);  // may throw; nothing changed yet
      // Slot 0 is ours before the block is published.
      if (stripe.current.compare_exchange_strong(block, fresh)) return fresh->slot(0);
      free_block(fresh);  // another thread of this stripe installed a block first: use it
    }
  }

 private:
  struct Block {
    Block(std::size_t capacity_in, Block* previous_in)
        : previous(previous_in), capacity(capacity_in) {}

    Node* slot(std::size_t i) {
      return reinterpret_cast<Node*>(reinterpret_cast<std::byte*>(this) + kHeaderBytes) + i;
    }

    // The stripe's block before this one; fixed before the block is published.
    Block* const previous;
    const std::size_t capacity;
    // Slots handed out so far, or more once the block is full. Starts at 1:
    // the thread that makes a block takes slot 0.
    std::atomic<std::size_t> used{1};
  };

  // Blocks start on a cache line, so no node in them straddles two.
  static constexpr std::size_t kAlignment =
      std::max({std::size_t{64}, alignof(Node), alignof(Block)});
  static constexpr std::size_t kHeaderBytes =
      (sizeof(Block) + alignof(Node) - 1) / alignof(Node) * alignof(Node);

  static std::size_t next_block_nodes(const Block* full) {
    if (const std::size_t fixed = fixed_block_nodes.load(); fixed != 0) return fixed;
    return full == nullptr ? kFirstBlockNodes : std::min(2 * full->capacity, kMaxBlockNodes);
  }

  static Block* make_block(std::size_t capacity, Block* previous) {
    void* raw =
        ::operator new (kHeaderBytes + capacity * sizeof(Node), std::align_val_t{kAlignment});
    return ::new (raw) Block(capacity, previous);
  }
  static void free_block(Block* block) {
    block->~Block();
    ::operator delete (block, std::align_val_t{kAlignment});
  }

  struct alignas(64) Stripe {
    // The block this stripe's threads take nodes from; null until the first
    // node. Replaced only by CAS from the full block it was read as, so the
    // chain through `previous` holds every block the stripe ever made.
    std::atomic<Block*> current{nullptr};
  };
  std::array<Stripe, kThreadStripes> stripes_{};
};

}  // namespace lfm::detail
