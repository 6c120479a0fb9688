// Recording of concurrent operation histories for the linearizability checker.
//
// Every operation gets two tickets from one shared atomic counter: one taken
// just before the operation is invoked and one taken just after it returned.
// The counter is sequentially consistent, so the tickets form one total order
// that agrees with real time: if op A's response ticket is smaller than op B's
// invocation ticket, A really returned before B was invoked.  Overlapping
// ticket intervals mean "possibly concurrent"; the checker may order such ops
// either way.
//
// Each thread appends to its own preallocated buffer, so recording costs one
// fetch_add per ticket and a store into thread-private memory; no allocation
// happens while the threads run.
//
// Events and histories are of a map of integral keys K and values V of up to
// 64 bits (BasicEvent, BasicHistory); Event and History are those of
// LockFreeMap<int, int>.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace lfm::test {

enum class OpKind : std::uint8_t {
  insert,
  find,
  update,
  erase,
  insert_or_assign,
  compare_exchange,
  erase_if_equal,
  modify,
  upsert,
  contains,
};

inline const char* op_name(OpKind op) {
  switch (op) {
    case OpKind::insert: return "insert";
    case OpKind::find: return "find";
    case OpKind::update: return "update";
    case OpKind::erase: return "erase";
    case OpKind::insert_or_assign: return "insert_or_assign";
    case OpKind::compare_exchange: return "compare_exchange";
    case OpKind::erase_if_equal: return "erase_if_equal";
    case OpKind::modify: return "modify";
    case OpKind::upsert: return "upsert";
    case OpKind::contains: return "contains";
  }
  return "?";
}

// The function that recorded modify and upsert calls pass to the map:
// f(v) = v + amount, wrapping like the map's unsigned value bits.
template <class V>
V add_wrapping(V v, V amount) {
  static_assert(std::is_integral_v<V>, "recorded values are integers");
  using U = std::make_unsigned_t<V>;
  return static_cast<V>(static_cast<U>(static_cast<U>(v) + static_cast<U>(amount)));
}

// A key or value as reports show it: in decimal up to 32 bits, and as 16 hex
// digits above, where the bit pattern (which half differs) is what matters.
template <class T>
std::string show(T x) {
  static_assert(std::is_integral_v<T>, "recorded keys and values are integers");
  if constexpr (sizeof(T) <= 4) {
    return std::to_string(x);
  } else {
    auto bits = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(x));
    std::string s = "0x0000000000000000";
    for (std::size_t i = s.size(); bits != 0; bits >>= 4) s[--i] = "0123456789abcdef"[bits & 15];
    return s;
  }
}

// One completed operation on one key.
//  insert/update/insert_or_assign: `arg` is the value passed, `ok` the
//                   returned bool.
//  compare_exchange: `expected` and `arg` (the desired value), `ok` the
//                   returned bool.
//  erase:           `ok` the returned bool.
//  erase_if_equal:  `expected`, `ok` the returned bool.
//  modify:          `arg` is the amount f adds; `ok` tells whether a value
//                   came back, `value` is that value.
//  upsert:          `arg` is the amount f adds, `init` the value added when
//                   absent, `ok` the returned bool (true: it added).
//  find:            `ok` tells whether a value came back, `value` is that value.
//  contains:        `ok` the returned bool.
template <class K, class V>
struct BasicEvent {
  using Key = K;
  using Value = V;
  std::uint64_t inv = 0;   // ticket taken before the call
  std::uint64_t resp = 0;  // ticket taken after the call returned
  std::uint32_t thread = 0;
  OpKind op = OpKind::find;
  bool ok = false;
  K key = 0;
  V arg = 0;
  V value = 0;
  V expected = 0;
  V init = 0;
  // An op whose response the checker must not rely on: it may be linearized
  // (with this result) anywhere after its invocation, or left out.  Only the
  // last op of a thread can be open.  Never set by the recorder; the shrinker
  // uses it when it cuts a history short while ops were still in flight.
  bool open = false;
};

// The events of LockFreeMap<int, int> and of the maps the checker's own
// tests stand in for it.
using Event = BasicEvent<int, int>;

// The response ticket as the checker sees it: an open op has not returned.
template <class K, class V>
std::uint64_t effective_resp(const BasicEvent<K, V>& e) {
  return e.open ? UINT64_MAX : e.resp;
}

// Mutators that may have changed the map's state.  Everything else (find,
// contains, and the insert/update/erase/compare_exchange/erase_if_equal/modify
// calls that returned false) leaves the state unchanged in every
// linearization, which the shrinker relies on.  insert_or_assign and upsert
// write whatever they return.
template <class K, class V>
bool changes_state(const BasicEvent<K, V>& e) {
  switch (e.op) {
    case OpKind::find:
    case OpKind::contains: return false;
    case OpKind::insert_or_assign:
    case OpKind::upsert: return true;
    default: return e.ok;
  }
}

template <class K, class V>
std::string describe(const BasicEvent<K, V>& e) {
  // Built with appends only: operator+ chains on temporaries trip a false
  // -Wrestrict in g++ 12's libstdc++.
  std::string s;
  s.append("T").append(std::to_string(e.thread)).append(" ").append(op_name(e.op));
  s.append("(").append(show(e.key));
  switch (e.op) {
    case OpKind::insert:
    case OpKind::update:
    case OpKind::insert_or_assign: s.append(", ").append(show(e.arg)); break;
    case OpKind::compare_exchange:
      s.append(", ").append(show(e.expected)).append(", ").append(show(e.arg));
      break;
    case OpKind::erase_if_equal: s.append(", ").append(show(e.expected)); break;
    case OpKind::modify: s.append(", +").append(show(e.arg)); break;
    case OpKind::upsert:
      s.append(", +").append(show(e.arg)).append(", ").append(show(e.init));
      break;
    default: break;
  }
  s.append(") -> ");
  if (e.op == OpKind::find || e.op == OpKind::modify) {
    s.append(e.ok ? show(e.value) : std::string("none"));
  } else {
    s.append(e.ok ? "true" : "false");
  }
  s.append("  [")
      .append(std::to_string(e.inv))
      .append(",")
      .append(std::to_string(e.resp))
      .append("]");
  if (e.open) s.append("  (returns after the cut: may take effect or not)");
  return s;
}

// The operations on a map of keys K and values V, recorded thread by thread.
template <class K, class V>
class BasicHistory {
 public:
  using Event = BasicEvent<K, V>;

  // Reserves room for `events_per_thread` events in each of `threads` buffers.
  BasicHistory(std::size_t threads, std::size_t events_per_thread) : buffers_(threads) {
    for (auto& b : buffers_) b.events.reserve(events_per_thread);
  }

  BasicHistory(const BasicHistory&) = delete;
  BasicHistory& operator=(const BasicHistory&) = delete;

  std::size_t threads() const { return buffers_.size(); }

  // Empties every buffer (keeping their memory) for the next round.  Only call
  // while no thread records.  The ticket counter keeps counting, so tickets of
  // different rounds never collide.
  void clear() {
    for (auto& b : buffers_) b.events.clear();
  }

  std::uint64_t ticket() { return next_ticket_.fetch_add(1); }

  // The recording handle for one thread.  Each thread must use its own.
  class Recorder {
   public:
    Recorder(BasicHistory& h, std::uint32_t thread)
        : h_(&h), thread_(thread), buf_(&h.buffers_.at(thread).events) {}

    template <class Map>
    bool insert(Map& m, K k, V v) {
      const std::uint64_t inv = h_->ticket();
      const bool r = m.insert(k, v);
      push(inv, OpKind::insert, k, v, r, V{});
      return r;
    }

    template <class Map>
    std::optional<V> find(Map& m, K k) {
      const std::uint64_t inv = h_->ticket();
      const std::optional<V> r = m.find(k);
      push(inv, OpKind::find, k, V{}, r.has_value(), r.value_or(V{}));
      return r;
    }

    template <class Map>
    bool update(Map& m, K k, V v) {
      const std::uint64_t inv = h_->ticket();
      const bool r = m.update(k, v);
      push(inv, OpKind::update, k, v, r, V{});
      return r;
    }

    template <class Map>
    bool erase(Map& m, K k) {
      const std::uint64_t inv = h_->ticket();
      const bool r = m.erase(k);
      push(inv, OpKind::erase, k, V{}, r, V{});
      return r;
    }

    template <class Map>
    bool insert_or_assign(Map& m, K k, V v) {
      const std::uint64_t inv = h_->ticket();
      const bool r = m.insert_or_assign(k, v);
      push(inv, OpKind::insert_or_assign, k, v, r, V{});
      return r;
    }

    template <class Map>
    bool compare_exchange(Map& m, K k, V expected, V desired) {
      const std::uint64_t inv = h_->ticket();
      const bool r = m.compare_exchange(k, expected, desired);
      push(inv, OpKind::compare_exchange, k, desired, r, V{}, expected);
      return r;
    }

    template <class Map>
    bool erase_if_equal(Map& m, K k, V expected) {
      const std::uint64_t inv = h_->ticket();
      const bool r = m.erase_if_equal(k, expected);
      push(inv, OpKind::erase_if_equal, k, V{}, r, V{}, expected);
      return r;
    }

    template <class Map>
    std::optional<V> modify(Map& m, K k, V amount) {
      const std::uint64_t inv = h_->ticket();
      const std::optional<V> r = m.modify(k, [amount](V v) { return add_wrapping(v, amount); });
      push(inv, OpKind::modify, k, amount, r.has_value(), r.value_or(V{}));
      return r;
    }

    template <class Map>
    bool upsert(Map& m, K k, V amount, V init) {
      const std::uint64_t inv = h_->ticket();
      const bool r = m.upsert(
          k, [amount](V v) { return add_wrapping(v, amount); }, init);
      push(inv, OpKind::upsert, k, amount, r, V{}, V{}, init);
      return r;
    }

    template <class Map>
    bool contains(Map& m, K k) {
      const std::uint64_t inv = h_->ticket();
      const bool r = m.contains(k);
      push(inv, OpKind::contains, k, V{}, r, V{});
      return r;
    }

    std::uint32_t thread() const { return thread_; }

   private:
    void push(std::uint64_t inv, OpKind op, K k, V arg, bool ok, V value, V expected = V{},
              V init = V{}) {
      const std::uint64_t resp = h_->ticket();
      if (buf_->size() == buf_->capacity()) {
        // Growing here would allocate in the middle of a measured run and
        // move the buffer; size the history for the run instead.
        throw std::length_error("lfm::test::History: per-thread buffer full");
      }
      Event e;
      e.inv = inv;
      e.resp = resp;
      e.thread = thread_;
      e.op = op;
      e.ok = ok;
      e.key = k;
      e.arg = arg;
      e.value = value;
      e.expected = expected;
      e.init = init;
      buf_->push_back(e);
    }

    BasicHistory* h_;
    std::uint32_t thread_;
    std::vector<Event>* buf_;
  };

  Recorder recorder(std::uint32_t thread) { return Recorder(*this, thread); }

  // All recorded events, thread by thread.  Only call while no thread records.
  std::vector<Event> events() const {
    std::vector<Event> all;
    std::size_t n = 0;
    for (const auto& b : buffers_) n += b.events.size();
    all.reserve(n);
    for (const auto& b : buffers_) all.insert(all.end(), b.events.begin(), b.events.end());
    return all;
  }

  const std::vector<Event>& thread_events(std::size_t t) const { return buffers_.at(t).events; }

 private:
  // Buffers sit on their own cache lines so that appends by different threads
  // do not write to a shared line (only the vector headers are touched).
  struct alignas(64) Buffer {
    std::vector<Event> events;
  };

  alignas(64) std::atomic<std::uint64_t> next_ticket_{1};
  std::vector<Buffer> buffers_;
};

using History = BasicHistory<int, int>;

}  // namespace lfm::test
