#pragma once

// Builds a chain of tombstones behind which the next insert of the chain
// asks for a rebuild.
//
// An insert that finds its key absent re-keys the chain's tail when the tail
// is dead, so keys that come and go one at a time reuse one node. Tombstones
// pile up only where keys are erased while a later key is live behind them:
// here each key is inserted before the one before it is erased, so every
// insert meets a live tail and appends.

#include <map>

#include <gtest/gtest.h>

namespace lfm::test {

// Leaves key_of(0) .. key_of(count - 1) erased, as `count` tombstones in
// their chain, followed by key_of(count), live with value_of(count) as its
// value. key_of(0) may be present already; `expected` follows the map. Each
// insert walks past fewer than `count` tombstones. The next insert of the
// chain, after erasing key_of(count), walks past count + 1 dead nodes (the
// last one the tail it then re-keys). Call inside ASSERT_NO_FATAL_FAILURE.
template <class Map, class KeyOf, class ValueOf, class K, class V>
void stack_tombstones(Map& map, int count, KeyOf key_of, ValueOf value_of,
                      std::map<K, V>& expected) {
  if (!map.find(key_of(0)).has_value()) {
    ASSERT_TRUE(map.insert(key_of(0), value_of(0)));
    expected[key_of(0)] = value_of(0);
  }
  for (int i = 1; i <= count; ++i) {
    ASSERT_TRUE(map.insert(key_of(i), value_of(i)));
    expected[key_of(i)] = value_of(i);
    ASSERT_TRUE(map.erase(key_of(i - 1)));
    expected.erase(key_of(i - 1));
  }
}

// The same, each key its own value.
template <class Map, class KeyOf, class K, class V>
void stack_tombstones(Map& map, int count, KeyOf key_of, std::map<K, V>& expected) {
  stack_tombstones(map, count, key_of, key_of, expected);
}

}  // namespace lfm::test
