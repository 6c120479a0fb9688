// The node arena: every slot it hands out is distinct, aligned and usable,
// also when many threads (more than there are stripes) take slots at once
// and race to replace full blocks; the blocks are freed with the arena
// (the AddressSanitizer build reports a leak otherwise).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/detail/node_arena.hpp>
#include <lock_free_map/lock_free_map.hpp>

#include "run_together.hpp"
#include "test_access.hpp"

namespace {

using Arena = lfm::detail::NodeArena<lfm::detail::Bucket>;

TEST(NodeArena, SlotsAreDistinctAlignedAndUsableUnderConcurrency) {
  struct Case {
    int threads;
    int nodes_per_thread;
    bool one_node_per_block;
  };
  // 80 threads share stripes; one node per block makes every take race on a
  // block replacement.
  const Case cases[] = {{1, 5000, false}, {8, 20000, false}, {80, 2000, false}, {8, 2000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.threads << " threads, " << c.nodes_per_thread << " nodes each"
                 << (c.one_node_per_block ? ", one per block" : ""));
    std::optional<lfm::TestAccess::OneNodePerBlock> single;
    if (c.one_node_per_block) single.emplace();
    Arena arena;
    std::vector<std::vector<lfm::detail::Bucket*>> taken(static_cast<std::size_t>(c.threads));
    lfm::test::run_together(c.threads, [&](int id) {
      auto& mine = taken[static_cast<std::size_t>(id)];
      for (int i = 0; i < c.nodes_per_thread; ++i) {
        const auto tag = static_cast<std::uint64_t>(id) << 32 | static_cast<std::uint32_t>(i);
        mine.push_back(::new (arena.allocate()) lfm::detail::Bucket(tag, tag));
      }
    });
    std::vector<std::uintptr_t> addresses;
    for (int id = 0; id < c.threads; ++id) {
      const auto& mine = taken[static_cast<std::size_t>(id)];
      for (int i = 0; i < c.nodes_per_thread; ++i) {
        const lfm::detail::Bucket* node = mine[static_cast<std::size_t>(i)];
        const auto tag = static_cast<std::uint64_t>(id) << 32 | static_cast<std::uint32_t>(i);
        // A slot handed out twice would hold the other owner's tag.
        ASSERT_EQ(node->key_word.load(), tag);
        ASSERT_EQ(node->value_word.load(), tag);
        addresses.push_back(reinterpret_cast<std::uintptr_t>(node));
      }
    }
    std::sort(addresses.begin(), addresses.end());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      ASSERT_EQ(addresses[i] % alignof(lfm::detail::Bucket), 0u);
      if (i > 0) {
        ASSERT_GE(addresses[i] - addresses[i - 1], sizeof(lfm::detail::Bucket))
            << "overlapping slots";
      }
    }
  }
}

}  // namespace
