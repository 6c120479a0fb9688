#pragma once

// Checks of a whole map against what a test knows it must hold.

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "test_access.hpp"

namespace lfm::test {

// With no operation in flight (a growth may still run): size(), keys() and
// entries() agree, no key is listed twice, and every listed entry is what
// find() returns.
template <class Map>
void expect_consistent_at_rest(Map& map) {
  const auto entries = map.entries();
  const auto keys = map.keys();
  EXPECT_EQ(map.size(), entries.size());
  EXPECT_EQ(keys.size(), entries.size());
  const std::set<typename decltype(keys)::value_type> distinct(keys.begin(), keys.end());
  EXPECT_EQ(distinct.size(), keys.size()) << "a key is listed twice";
  for (const auto& [key, value] : entries) ASSERT_EQ(map.find(key), value) << "key " << key;
}

// Waits until the map is idle (no growth, no worker), then checks that it
// holds exactly `expected`: consistent as above, keys() in the order of
// entries(), entries() equal to `expected`, and find() returning each
// expected value.
template <class Map, class Key, class Value>
void expect_holds_exactly(Map& map, const std::map<Key, Value>& expected) {
  TestAccess::wait_for_growth(map);
  ASSERT_NO_FATAL_FAILURE(expect_consistent_at_rest(map));
  auto entries = map.entries();
  const auto keys = map.keys();
  ASSERT_EQ(keys.size(), entries.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(keys[i], entries[i].first) << "keys() and entries() disagree at " << i;
  }
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::pair<Key, Value>>(expected.begin(), expected.end())));
  EXPECT_EQ(map.size(), expected.size());
  for (const auto& [key, value] : expected) ASSERT_EQ(map.find(key), value) << "key " << key;
}

}  // namespace lfm::test
