// Maps with a known flaw, which the checkers must catch: the proof that a
// checker can fail. BrokenMap<K, V, F, Inner> puts flaw F in front of a map
// `Inner`: by default MutexMap, correct by construction (every operation
// under one mutex), so that whatever goes wrong is the flaw; or the real
// LockFreeMap, as the soak tool's fault builds do.
//
// Most flaws split one operation into a check and an act, with a yield in
// the window; the others lose or ignore the high half of a 64-bit key or
// value, report an erase that did nothing, or never return from an insert.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lfm::test {

enum class Flaw {
  none,
  // A check, a yield, then the act: another call passes the same check in
  // the window.
  insert_check_then_act,              // two inserts of one key both succeed
  update_check_then_act,              // an erase in the window is undone: the update re-adds
  erase_check_then_act,               // two erases of one key both succeed
  compare_exchange_find_then_update,  // two compare_exchanges both see `expected`
  upsert_insert_then_update,          // racing upserts read one value: an addition is lost
  update_erase_then_insert,  // a find in the window misses a present key, an insert slips in
  // The keys these hit are those whose bits are a multiple of 61 (0 among them).
  erase_reports_without_erasing,  // says whether the key is there, removes nothing
  insert_never_returns,           // liveness: the caller hangs
  // For 64-bit keys and values: the map keeps a key's low half only (keys
  // that differ in the high half are one), keeps a written value's low half
  // only (on every write, or on update only), or compare_exchange and
  // erase_if_equal compare the low halves only.
  key_low_half,
  value_low_half,
  update_value_low_half,
  compare_low_half,
};

// Every operation under one mutex.
template <class K, class V>
class MutexMap {
 public:
  explicit MutexMap(std::uint64_t /*capacity*/) {}

  bool insert(K k, V v) {
    std::lock_guard<std::mutex> g(mu_);
    return m_.emplace(k, v).second;
  }
  std::optional<V> find(K k) const {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(K k) const { return find(k).has_value(); }
  bool update(K k, V v) {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = m_.find(k);
    if (it == m_.end()) return false;
    it->second = v;
    return true;
  }
  bool erase(K k) {
    std::lock_guard<std::mutex> g(mu_);
    return m_.erase(k) == 1;
  }
  bool insert_or_assign(K k, V v) {
    std::lock_guard<std::mutex> g(mu_);
    return m_.insert_or_assign(k, v).second;
  }
  bool compare_exchange(K k, V expected, V desired) {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = m_.find(k);
    if (it == m_.end() || it->second != expected) return false;
    it->second = desired;
    return true;
  }
  bool erase_if_equal(K k, V expected) {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = m_.find(k);
    if (it == m_.end() || it->second != expected) return false;
    m_.erase(it);
    return true;
  }
  template <class Fn>
  std::optional<V> modify(K k, Fn f) {
    std::lock_guard<std::mutex> g(mu_);
    const auto it = m_.find(k);
    if (it == m_.end()) return std::nullopt;
    return it->second = f(it->second);
  }
  template <class Fn>
  bool upsert(K k, Fn f, V init) {
    std::lock_guard<std::mutex> g(mu_);
    const auto [it, added] = m_.emplace(k, init);
    if (!added) it->second = f(it->second);
    return added;
  }
  std::uint64_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return m_.size();
  }
  std::vector<K> keys() const {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<K> out;
    out.reserve(m_.size());
    for (const auto& kv : m_) out.push_back(kv.first);
    return out;
  }
  std::vector<std::pair<K, V>> entries() const {
    std::lock_guard<std::mutex> g(mu_);
    return {m_.begin(), m_.end()};
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<K, V> m_;
};

template <class K, class V, Flaw F, class Inner = MutexMap<K, V>>
class BrokenMap {
 public:
  explicit BrokenMap(std::uint64_t capacity) : inner_(capacity) {}

  bool insert(K key, V value) {
    const K k = kept_key(key);
    if constexpr (F == Flaw::insert_never_returns) {
      // NOLINTNEXTLINE(bugprone-infinite-loop): the hang is this flaw's point
      while (hit(k)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if constexpr (F == Flaw::insert_check_then_act) {
      if (inner_.contains(k)) return false;
      std::this_thread::yield();
      inner_.insert_or_assign(k, value);
      return true;
    } else {
      return inner_.insert(k, kept_value(value));
    }
  }

  std::optional<V> find(K key) const { return inner_.find(kept_key(key)); }
  bool contains(K key) const { return inner_.contains(kept_key(key)); }

  bool update(K key, V value) {
    const K k = kept_key(key);
    if constexpr (F == Flaw::update_check_then_act) {
      if (!inner_.contains(k)) return false;
      std::this_thread::yield();
      inner_.insert_or_assign(k, value);
      return true;
    } else if constexpr (F == Flaw::update_erase_then_insert) {
      if (!inner_.erase(k)) return false;
      std::this_thread::yield();
      inner_.insert(k, value);
      return true;
    } else if constexpr (F == Flaw::update_value_low_half) {
      return inner_.update(k, low_half(value));
    } else {
      return inner_.update(k, kept_value(value));
    }
  }

  bool erase(K key) {
    const K k = kept_key(key);
    if constexpr (F == Flaw::erase_check_then_act) {
      if (!inner_.contains(k)) return false;
      std::this_thread::yield();
      inner_.erase(k);
      return true;
    } else if constexpr (F == Flaw::erase_reports_without_erasing) {
      return hit(k) ? inner_.contains(k) : inner_.erase(k);
    } else {
      return inner_.erase(k);
    }
  }

  bool insert_or_assign(K key, V value) {
    return inner_.insert_or_assign(kept_key(key), kept_value(value));
  }

  bool compare_exchange(K key, V expected, V desired) {
    const K k = kept_key(key);
    if constexpr (F == Flaw::compare_exchange_find_then_update) {
      if (inner_.find(k) != expected) return false;
      std::this_thread::yield();
      return inner_.update(k, desired);
    } else if constexpr (F == Flaw::compare_low_half) {
      // Any value with expected's low half matches: swap it for desired.
      for (;;) {
        const std::optional<V> seen = inner_.find(k);
        if (!seen || low_half(*seen) != low_half(expected)) return false;
        if (inner_.compare_exchange(k, *seen, desired)) return true;
      }
    } else {
      return inner_.compare_exchange(k, expected, kept_value(desired));
    }
  }

  bool erase_if_equal(K key, V expected) {
    const K k = kept_key(key);
    if constexpr (F == Flaw::compare_low_half) {
      for (;;) {
        const std::optional<V> seen = inner_.find(k);
        if (!seen || low_half(*seen) != low_half(expected)) return false;
        if (inner_.erase_if_equal(k, *seen)) return true;
      }
    } else {
      return inner_.erase_if_equal(k, expected);
    }
  }

  template <class Fn>
  std::optional<V> modify(K key, Fn f) {
    return inner_.modify(kept_key(key), [&f](V v) { return kept_value(f(v)); });
  }

  template <class Fn>
  bool upsert(K key, Fn f, V init) {
    const K k = kept_key(key);
    if constexpr (F == Flaw::upsert_insert_then_update) {
      if (inner_.insert(k, init)) return true;
      const std::optional<V> v = inner_.find(k);
      std::this_thread::yield();
      if (v) inner_.update(k, f(*v));
      return false;
    } else {
      return inner_.upsert(
          k, [&f](V v) { return kept_value(f(v)); }, kept_value(init));
    }
  }

  std::uint64_t size() const { return inner_.size(); }
  std::vector<K> keys() const { return inner_.keys(); }
  std::vector<std::pair<K, V>> entries() const { return inner_.entries(); }

  const Inner& inner() const { return inner_; }
  Inner& inner() { return inner_; }

 private:
  template <class T>
  static T low_half(T x) {
    return static_cast<T>(static_cast<std::uint32_t>(x));
  }
  static bool hit(K k) { return static_cast<std::uint64_t>(k) % 61 == 0; }
  // What the map keeps of a key or of a written value.
  static K kept_key(K k) {
    if constexpr (F == Flaw::key_low_half) return low_half(k);
    return k;
  }
  static V kept_value(V v) {
    if constexpr (F == Flaw::value_low_half) return low_half(v);
    return v;
  }

  Inner inner_;
};

}  // namespace lfm::test
