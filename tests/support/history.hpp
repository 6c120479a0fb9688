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
#include <vector>

#include "operations.hpp"

namespace lfm::test {

// One completed operation on one key: its inputs `arg`, `expected` and
// `init` as operations.hpp names them (zero where the operation takes none),
// and its result: `ok` the returned bool, or for find and modify whether a
// value came back, and `value` that value.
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
// find_many, contains, and the insert/update/erase/compare_exchange/erase_if_equal/erase_if/modify
// calls that returned false) leaves the state unchanged in every
// linearization, which the shrinker relies on.  insert_or_assign and upsert
// write whatever they return.
template <class K, class V>
bool changes_state(const BasicEvent<K, V>& e) {
  switch (e.op) {
    case OpKind::find:
    case OpKind::find_many:
    case OpKind::contains: return false;
    case OpKind::insert_or_assign:
    case OpKind::upsert: return true;
    default: return e.ok;
  }
}

template <class K, class V>
std::string describe(const BasicEvent<K, V>& e) {
  std::string s;
  s.append("T").append(std::to_string(e.thread)).append(" ");
  s.append(describe_call(e.op, e.key, e.arg, e.expected, e.init)).append(" -> ");
  s.append(describe_result(e.op, OpResult<V>{e.ok, e.value}));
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

    // Calls `op` on key k of `m` (operations.hpp says which of arg,
    // expected and init it takes) and records it with its result.
    template <class Map>
    OpResult<V> call(Map& m, OpKind op, K k, V arg = V{}, V expected = V{}, V init = V{}) {
      const std::uint64_t inv = h_->ticket();
      const OpResult<V> r = test::call(m, op, k, arg, expected, init);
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
      e.ok = r.ok;
      e.key = k;
      e.value = r.value;
      // Only the inputs the operation takes.
      switch (op) {
        case OpKind::erase_if:
        case OpKind::erase_if_equal: e.expected = expected; break;
        case OpKind::compare_exchange: e.expected = expected; [[fallthrough]];
        case OpKind::insert:
        case OpKind::update:
        case OpKind::insert_or_assign:
        case OpKind::modify: e.arg = arg; break;
        case OpKind::upsert:
          e.arg = arg;
          e.init = init;
          break;
        default: break;
      }
      buf_->push_back(e);
      return r;
    }

    // A recorded find: the reads that pin down where a round left each key.
    template <class Map>
    std::optional<V> find(Map& m, K k) {
      const OpResult<V> r = call(m, OpKind::find, k);
      return r.ok ? std::optional<V>(r.value) : std::nullopt;
    }

    std::uint32_t thread() const { return thread_; }

    // A ticket from the history's counter, for a call that records itself.
    std::uint64_t ticket() { return h_->ticket(); }

    // Records one event of a whole-map call (erase_if, find_many): `op` on
    // key k, with `expected` its input and `r` its result, over the tickets
    // [inv, resp] taken before and after the call, as thread `as_thread`.
    void record(OpKind op, K k, V expected, const OpResult<V>& r, std::uint64_t inv,
                std::uint64_t resp, std::uint32_t as_thread) {
      if (buf_->size() == buf_->capacity()) {
        throw std::length_error("lfm::test::History: per-thread buffer full");
      }
      Event e;
      e.inv = inv;
      e.resp = resp;
      e.thread = as_thread;
      e.op = op;
      e.ok = r.ok;
      e.key = k;
      e.value = r.value;
      e.expected = op == OpKind::erase_if ? expected : V{};
      buf_->push_back(e);
    }

   private:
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

// One operation of a random run (the recorded rounds, the soak tool) on key
// k of `m`, recorded by `rec`, or called on the map unrecorded when `rec` is
// null. `v` is the value it writes (insert, update, insert_or_assign, the
// desired value of compare_exchange, the init of upsert) and `amount` what
// modify and upsert add. `last` is the value this thread last saw or wrote
// for k: what compare_exchange and erase_if_equal expect, so that they often
// match, and it becomes what this operation saw or wrote.
template <class Map, class K, class V>
void random_step(Map& m, typename BasicHistory<K, V>::Recorder* rec, OpKind op, K k, V v, V amount,
                 V& last) {
  const V arg = op == OpKind::modify || op == OpKind::upsert ? amount : v;
  const OpResult<V> r =
      rec ? rec->call(m, op, k, arg, last, v) : test::call(m, op, k, arg, last, v);
  switch (op) {
    case OpKind::find:
    case OpKind::modify:
      if (r.ok) last = r.value;
      break;
    case OpKind::update:
    case OpKind::compare_exchange:
    case OpKind::upsert:
      if (r.ok) last = v;
      break;
    case OpKind::insert_or_assign: last = v; break;
    default: break;
  }
}

}  // namespace lfm::test
