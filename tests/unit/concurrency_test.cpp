// Concurrent behaviour that a sound map guarantees and a racy one breaks:
// one winner per key, no lost write across growths, exact counts at rest.
// Each test runs on both layouts (typed_maps.hpp): the tests number their
// keys and values, and key(i) and value(i) are the map's own.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "map_checks.hpp"
#include "run_together.hpp"
#include "test_access.hpp"
#include "test_scale.hpp"
#include "typed_maps.hpp"

namespace {

using lfm::TestAccess;
using lfm::test::expect_consistent_at_rest;
using lfm::test::run_together;
using lfm::test::scaled;

constexpr int kThreads = 8;

template <class Map>
class Concurrency : public lfm::test::TypedMapTest<Map> {};
TYPED_TEST_SUITE(Concurrency, lfm::test::NarrowAndWideMaps, lfm::test::MapTypeNames);

TYPED_TEST(Concurrency, RacingInsertsOfOneKeyHaveExactlyOneWinner) {
  using T = TestFixture;
  using V = typename T::V;
  const int rounds = scaled(200, 10);
  const int keys = 16;
  // Thread id writes value(id + 1).
  const auto written = [](V v) {
    for (int id = 0; id < kThreads; ++id)
      if (v == T::value(id + 1)) return true;
    return false;
  };
  for (int round = 0; round < rounds; ++round) {
    TypeParam map(/*initial_capacity=*/1 + round % 4);  // tiny: growths race too
    std::vector<std::atomic<int>> winners(keys);
    std::atomic<bool> bad_read{false};
    run_together(kThreads, [&](int id) {
      for (int key = 0; key < keys; ++key) {
        if (map.insert(T::key(key), T::value(id + 1))) winners[key].fetch_add(1);
        // A half-filled slot would read as zero, or a value torn between writers.
        if (auto v = map.find(T::key(key)); v && !written(*v)) bad_read.store(true);
      }
    });
    for (int key = 0; key < keys; ++key) ASSERT_EQ(winners[key].load(), 1) << "key " << key;
    ASSERT_FALSE(bad_read.load()) << "read a value nobody wrote";
    ASSERT_EQ(map.size(), static_cast<std::uint64_t>(keys));
    expect_consistent_at_rest(map);
  }
}

TYPED_TEST(Concurrency, RacingErasesOfOneKeyHaveExactlyOneWinner) {
  using T = TestFixture;
  const int rounds = scaled(200, 10);
  const int keys = 16;
  for (int round = 0; round < rounds; ++round) {
    TypeParam map(/*initial_capacity=*/2);
    for (int key = 0; key < keys; ++key) ASSERT_TRUE(map.insert(T::key(key), T::value(key)));
    std::vector<std::atomic<int>> winners(keys);
    run_together(kThreads, [&](int) {
      for (int key = 0; key < keys; ++key) {
        if (map.erase(T::key(key))) winners[key].fetch_add(1);
      }
    });
    for (int key = 0; key < keys; ++key) ASSERT_EQ(winners[key].load(), 1) << "key " << key;
    ASSERT_EQ(map.size(), 0u) << "count must not go below the live entries or wrap";
    ASSERT_TRUE(map.keys().empty());
  }
}

// Each thread owns the keys congruent to its id and checks every result
// against its own shadow, while growth after growth runs underneath (the map
// starts at capacity 1 and keeps growing). Any lost insert, update or erase,
// a false negative during a growth, or an insert that succeeds for a key
// still held by the old table shows up as a wrong result.
TYPED_TEST(Concurrency, OwnedKeysBehaveSequentiallyThroughGrowths) {
  using T = TestFixture;
  using V = typename T::V;
  const int rounds = scaled(6, 2);
  const int ops = scaled(40000, 2000);
  for (int round = 0; round < rounds; ++round) {
    TypeParam map(/*initial_capacity=*/1);
    std::vector<std::map<int, int>> shadows(kThreads);
    run_together(kThreads, [&](int id) {
      std::mt19937 rng(static_cast<unsigned>(round * 100 + id));
      auto& shadow = shadows[static_cast<std::size_t>(id)];
      // The key range widens as the run goes on, so the table keeps growing.
      // The shadow maps key and value numbers.
      for (int i = 0; i < ops; ++i) {
        const int range = 16 + i / 4;
        const int key = static_cast<int>(rng() % static_cast<unsigned>(range)) * kThreads + id;
        const int value = i;
        const auto it = shadow.find(key);
        const bool present = it != shadow.end();
        switch (rng() % 4) {
          case 0:
            ASSERT_EQ(map.insert(T::key(key), T::value(value)), !present) << "insert " << key;
            if (!present) shadow[key] = value;
            break;
          case 1:
            ASSERT_EQ(map.find(T::key(key)),
                      present ? std::optional<V>(T::value(it->second)) : std::nullopt)
                << "find " << key;
            break;
          case 2:
            ASSERT_EQ(map.update(T::key(key), T::value(value)), present) << "update " << key;
            if (present) it->second = value;
            break;
          default:
            ASSERT_EQ(map.erase(T::key(key)), present) << "erase " << key;
            if (present) shadow.erase(it);
            break;
        }
      }
    });
    std::uint64_t expected = 0;
    for (const auto& shadow : shadows) {
      expected += shadow.size();
      for (const auto& [key, value] : shadow)
        ASSERT_EQ(map.find(T::key(key)), T::value(value)) << "key " << key;
    }
    EXPECT_EQ(map.size(), expected);
    expect_consistent_at_rest(map);
  }
}

// Readers look up keys that were acknowledged before they looked, and
// readers of keys being updated must see the latest or a later value.
TYPED_TEST(Concurrency, FindsAndUpdatesDuringGrowthNeverMissAcknowledgedWrites) {
  using T = TestFixture;
  const int rounds = scaled(10, 2);
  const int total = scaled(30000, 3000);
  for (int round = 0; round < rounds; ++round) {
    TypeParam map(/*initial_capacity=*/1);
    std::atomic<int> inserted{0};  // keys below this are acknowledged
    std::atomic<int> counter_value{0};
    // The counter key, updated by one thread with ever larger values.
    ASSERT_TRUE(map.insert(T::key(-1), T::value(0)));
    run_together(4, [&](int id) {
      if (id == 0) {
        for (int key = 0; key < total; ++key) {
          ASSERT_TRUE(map.insert(T::key(key), T::value(key)));
          inserted.store(key + 1);
        }
      } else if (id == 1) {
        for (int v = 1; inserted.load() < total; ++v) {
          ASSERT_TRUE(map.update(T::key(-1), T::value(v)));
          counter_value.store(v);
        }
      } else {
        std::mt19937 rng(static_cast<unsigned>(id));
        while (inserted.load() < total) {
          const int limit = inserted.load();
          if (limit > 0) {
            const int key = static_cast<int>(rng() % static_cast<unsigned>(limit));
            ASSERT_EQ(map.find(T::key(key)), T::value(key)) << "lost key " << key;
          }
          const int floor = counter_value.load();
          const auto seen = map.find(T::key(-1));
          ASSERT_TRUE(seen.has_value());
          ASSERT_GE(*seen, T::value(floor)) << "read a value older than an acknowledged update";
        }
      }
    });
    EXPECT_EQ(map.size(), static_cast<std::uint64_t>(total + 1));
    expect_consistent_at_rest(map);
  }
}

// The views beside writers that keep claiming fresh head slots (a table of
// one slot growing, keys coming and going): every entry a view reports pairs
// a key with that key's own value. A walk that reads a head's key word
// before an insert claims it and its value word after the insert publishes
// it sees one generation, an unclaimed key and a live value; reported as an
// entry, that is key 0 with another key's value.
TYPED_TEST(Concurrency, ViewsBesideClaimsOfFreshHeadsPairEachKeyWithItsOwnValue) {
  using T = TestFixture;
  using K = typename T::K;
  using V = typename T::V;
  const int rounds = scaled(8, 2);
  const int ops = scaled(150000, 20000);
  constexpr int kKeys = 100000;
  for (int round = 0; round < rounds; ++round) {
    TypeParam map(/*initial_capacity=*/1);
    std::atomic<int> writers_left{2};
    std::atomic<long> mismatches{0};
    run_together(4, [&](int id) {
      if (id < 2) {
        std::mt19937 rng(static_cast<unsigned>(round * 4 + id));
        for (int i = 0; i < ops; ++i) {
          const int key = static_cast<int>(rng() % kKeys);
          if (rng() % 3 != 0) {
            map.insert_or_assign(T::slot_key(key), T::value(key));
          } else {
            map.erase(T::slot_key(key));
          }
        }
        writers_left.fetch_sub(1);
        return;
      }
      while (writers_left.load() > 0) {
        // slot_key(i) has i as its low half.
        map.for_each([&](const K& k, const V& v) {
          if (v != T::value(static_cast<int>(static_cast<std::uint32_t>(k)))) {
            mismatches.fetch_add(1);
          }
        });
      }
    });
    ASSERT_EQ(mismatches.load(), 0) << "a view paired a key with another key's value";
  }
}

// The driver's own stress workload, at the driver's capacity and at a tiny
// one; afterwards size, keys and entries must agree exactly, right away
// (while a growth may still run) and again at rest.
TYPED_TEST(Concurrency, DriverLikeStressLeavesExactCounts) {
  using T = TestFixture;
  const int rounds = scaled(20, 3);
  for (int round = 0; round < rounds; ++round) {
    TypeParam map(/*initial_capacity=*/round % 2 == 0 ? 1024 : 1);
    run_together(kThreads, [&](int id) {
      std::mt19937 rng(static_cast<std::mt19937::result_type>(id + round * kThreads));
      std::uniform_int_distribution<int> dist(0, 99999);
      for (int i = 0; i < 10000; ++i) {
        const int op = dist(rng) % 4;
        const auto key = T::key(dist(rng));
        const int value = id * 1000 + i;
        switch (op) {
          case 0: map.insert(key, T::value(value)); break;
          case 1: static_cast<void>(map.find(key)); break;  // the load is the point
          case 2: map.update(key, T::value(value + 1)); break;
          default: map.erase(key); break;
        }
      }
    });
    const std::uint64_t size = map.size();
    EXPECT_EQ(map.keys().size(), size);
    EXPECT_EQ(map.entries().size(), size);
    TestAccess::wait_for_growth(map);
    expect_consistent_at_rest(map);
  }
}

// size() never reads below the entries that are live for the whole call.
// Untouched entries are inserted first and never changed; meanwhile one
// thread inserts keys that another erases, a third inserts and at once
// erases its own keys, and a sampler reads size() a fixed number of times.
// Every read must count all the untouched entries. Small capacities make
// the count's cells fold often and the table grow and rebuild underneath.
TYPED_TEST(Concurrency, SizeNeverReadsBelowEntriesLiveThroughout) {
  using T = TestFixture;
  struct Case {
    std::uint64_t initial_capacity;
    int untouched;
  };
  const Case cases[] = {{1, 100}, {1 << 22, 10000}};
  const int samples = scaled(600000, 20000);
  const int churn_keys = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.initial_capacity << ", " << c.untouched
                                    << " untouched entries");
    TypeParam map(c.initial_capacity);
    for (int key = 0; key < c.untouched; ++key) ASSERT_TRUE(map.insert(T::key(key), T::value(key)));
    const int shared_base = c.untouched;            // inserted by one thread, erased by another
    const int own_base = c.untouched + churn_keys;  // the churner's own keys
    std::atomic<bool> sampling{true};
    std::uint64_t lowest = UINT64_MAX;
    run_together(4, [&](int id) {
      switch (id) {
        case 0:
          for (int i = 0; i < samples; ++i) lowest = std::min(lowest, map.size());
          sampling.store(false);
          break;
        case 1:
          while (sampling.load()) {
            for (int k = 0; k < churn_keys; ++k) map.insert(T::key(shared_base + k), T::value(k));
          }
          break;
        case 2:
          while (sampling.load()) {
            for (int k = 0; k < churn_keys; ++k) map.erase(T::key(shared_base + k));
          }
          break;
        default:
          for (int k = 0; sampling.load(); k = (k + 1) % churn_keys) {
            map.insert(T::key(own_base + k), T::value(k));
            map.erase(T::key(own_base + k));
          }
          break;
      }
    });
    EXPECT_GE(lowest, static_cast<std::uint64_t>(c.untouched))
        << "size() read " << lowest << " while " << c.untouched << " entries were live throughout";
    for (int key = 0; key < c.untouched; ++key)
      ASSERT_EQ(map.find(T::key(key)), T::value(key)) << "key " << key;
    for (int k = 0; k < churn_keys; ++k)
      ASSERT_FALSE(map.find(T::key(own_base + k))) << "key " << own_base + k;
    expect_consistent_at_rest(map);
  }
}

}  // namespace
