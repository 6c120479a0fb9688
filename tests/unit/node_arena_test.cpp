// The node region: every index it hands out is distinct and names storage of
// its own, aligned and usable, also when many threads (more than there are
// stripes) take nodes at once and race to refill their stripe's block; it
// refuses, with std::bad_alloc, once every index is taken; its segments are
// freed with it (the AddressSanitizer build reports a leak otherwise).

#include <algorithm>
#include <cstdint>
#include <new>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/detail/narrow_layout.hpp>
#include <lock_free_map/detail/node_arena.hpp>

#include "run_together.hpp"

namespace {

using Bucket = lfm::detail::NarrowBucket;
using Arena = lfm::detail::NodeArena<Bucket, std::uint32_t>;
using Layout = lfm::detail::NarrowLayout;

TEST(NodeArena, IndicesAreDistinctAndNameDistinctAlignedStorageUnderConcurrency) {
  struct Case {
    int threads;
    int nodes_per_thread;
    std::uint32_t block_nodes;
  };
  // 160,000 nodes reach a segment mapped as zero pages; 80 threads share
  // stripes; blocks of one node make every take race on a refill.
  const Case cases[] = {{1, 5000, 8}, {8, 20000, 1024}, {80, 2000, 8}, {8, 2000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.nodes_per_thread
                                    << " nodes each, blocks of " << c.block_nodes);
    Arena arena(Layout::kMaxNodes, c.block_nodes);
    std::vector<std::vector<std::uint32_t>> taken(static_cast<std::size_t>(c.threads));
    lfm::test::run_together(c.threads, [&](int id) {
      auto& mine = taken[static_cast<std::size_t>(id)];
      for (int i = 0; i < c.nodes_per_thread; ++i) {
        const auto tag = static_cast<std::uint64_t>(id) << 32 | static_cast<std::uint32_t>(i);
        const std::uint32_t index = arena.allocate();
        ::new (&arena.at(index)) Bucket(tag, tag);
        mine.push_back(index);
      }
    });
    std::vector<std::uintptr_t> addresses;
    std::set<std::uint32_t> indices;
    for (int id = 0; id < c.threads; ++id) {
      const auto& mine = taken[static_cast<std::size_t>(id)];
      for (int i = 0; i < c.nodes_per_thread; ++i) {
        const std::uint32_t index = mine[static_cast<std::size_t>(i)];
        ASSERT_NE(index, Layout::kNoNode);
        ASSERT_LE(index, Layout::kMaxNodes);
        ASSERT_TRUE(indices.insert(index).second) << "index " << index << " handed out twice";
        const Bucket& node = arena.at(index);
        const auto tag = static_cast<std::uint64_t>(id) << 32 | static_cast<std::uint32_t>(i);
        // Storage shared by two indices would hold the other owner's tag.
        ASSERT_EQ(node.key_word.load(), tag);
        ASSERT_EQ(node.value_word.load(), tag);
        addresses.push_back(reinterpret_cast<std::uintptr_t>(&node));
      }
    }
    std::sort(addresses.begin(), addresses.end());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      ASSERT_EQ(addresses[i] % alignof(Bucket), 0u);
      if (i > 0) {
        ASSERT_GE(addresses[i] - addresses[i - 1], sizeof(Bucket)) << "overlapping nodes";
      }
    }
  }
}

TEST(NodeArena, RefusesOnceEveryIndexIsTaken) {
  constexpr std::uint32_t kMax = 100;
  {
    // One thread wastes no block: it gets exactly every index, then a refusal.
    Arena arena(kMax, 8);
    std::set<std::uint32_t> indices;
    for (std::uint32_t i = 0; i < kMax; ++i) indices.insert(arena.allocate());
    EXPECT_EQ(indices.size(), kMax);
    EXPECT_EQ(*indices.begin(), 1u);
    EXPECT_EQ(*indices.rbegin(), kMax);
    EXPECT_THROW(static_cast<void>(arena.allocate()), std::bad_alloc);
    EXPECT_THROW(static_cast<void>(arena.allocate()), std::bad_alloc);
  }
  {
    // Many threads: every one ends refused, with no index beyond the limit
    // and none handed out twice.
    Arena arena(kMax, 8);
    std::vector<std::vector<std::uint32_t>> taken(16);
    lfm::test::run_together(16, [&](int id) {
      for (;;) {
        try {
          taken[static_cast<std::size_t>(id)].push_back(arena.allocate());
        } catch (const std::bad_alloc&) {
          return;
        }
      }
    });
    std::set<std::uint32_t> indices;
    for (const auto& mine : taken) {
      for (std::uint32_t index : mine) {
        ASSERT_GE(index, 1u);
        ASSERT_LE(index, kMax);
        ASSERT_TRUE(indices.insert(index).second) << "index " << index << " handed out twice";
      }
    }
  }
}

}  // namespace
