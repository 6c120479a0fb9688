// Per-key linearizability checker for histories recorded with history.hpp,
// for keys and values of any integral type of up to 64 bits: keys are told
// apart, and values compared, by all their bits.
//
// Keys of a map are independent objects: a history of the whole map is
// linearizable iff the sub-history of every key is (locality of
// linearizability).  So each key is checked on its own against the sequential
// model of one map slot, absent or present with a value (`sequential` in
// operations.hpp says what each operation returns and leaves).
//
// The search is the Wing & Gong backtracking search with Lowe's memoisation,
// run over a doubly linked list of call/return entries sorted by ticket (as in
// Porcupine):  walking from the front, a call whose op is consistent with the
// model is linearized (both its entries are unlinked, so the walk restarts at
// the new front); reaching a return entry means that op's response came
// before every op still in the list could be invoked, so it must have been
// linearized already: backtrack.  A (model state, set of linearized ops) pair
// that was seen before is never explored twice.
//
// The set of linearized ops is downward closed in real-time order (an op is
// tried only once everything that returned before its invocation is
// linearized), and each thread's ops are totally ordered in real time, so the
// set is exactly described by how many ops of each thread are linearized.  The
// memo stores that vector of per-thread prefix lengths instead of an n-bit
// set: the same information in a few words.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "history.hpp"

namespace lfm::test {

// The state of one key: absent (nothing), or present with its value.
template <class V>
using BasicSlotState = std::optional<V>;
using SlotState = BasicSlotState<int>;

template <class V>
std::string describe(const BasicSlotState<V>& s) {
  return s ? "present " + show(*s) : std::string("absent");
}

enum class Verdict { linearizable, not_linearizable, gave_up };

struct CheckOptions {
  // Upper bound on search steps for one search; beyond it the answer is
  // gave_up rather than a guess.
  std::uint64_t max_steps = 200'000'000;
  // Upper bound on searches the shrinker may run for one counterexample.
  std::size_t shrink_budget = 3000;
};

namespace detail {

// Model state as the search keeps it: the value's bits, zero-extended to 64
// (every bit of a 64-bit value counts), and whether the key is present. An
// absent state is all zero, so two states are equal iff they are the same
// model state.
struct Packed {
  std::uint64_t bits = 0;
  bool present = false;
  friend bool operator==(const Packed&, const Packed&) = default;
  // Any strict order will do: the shrinker sorts states to drop duplicates.
  friend bool operator<(const Packed& a, const Packed& b) {
    return a.present != b.present ? a.present < b.present : a.bits < b.bits;
  }
};

template <class V>
std::uint64_t to_bits(V v) {
  return static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<V>>(v));
}
template <class V>
V from_bits(std::uint64_t bits) {
  return static_cast<V>(static_cast<std::make_unsigned_t<V>>(bits));
}
template <class V>
Packed pack_value(V v) {
  return {to_bits(v), true};
}
template <class V>
Packed pack(const BasicSlotState<V>& s) {
  return s ? pack_value(*s) : Packed{};
}
template <class V>
BasicSlotState<V> unpack(Packed w) {
  if (!w.present) return std::nullopt;
  return from_bits<V>(w.bits);
}

// Applies `e` to model state `s` (operations.hpp's sequential model); false
// if `e`'s result is impossible in `s`, which is then left as it was.
template <class K, class V>
bool step(Packed& s, const BasicEvent<K, V>& e) {
  BasicSlotState<V> state = unpack<V>(s);
  const OpResult<V> recorded{e.ok, e.ok && returns_value(e.op) ? e.value : V{}};
  if (sequential(state, e.op, e.arg, e.expected, e.init) != recorded) return false;
  s = pack(state);
  return true;
}

struct VecHash {
  std::size_t operator()(const std::vector<std::uint32_t>& v) const {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint32_t x : v) {
      h ^= x;
      h *= 1099511628211ull;
      h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
  }
};

// Checks that every op is well formed and that no thread has two overlapping
// ops (a thread runs one op at a time, so its ops must be ordered).
template <class Event>
void validate(const std::vector<Event>& ev) {
  std::map<std::uint32_t, std::vector<const Event*>> by_thread;
  std::vector<std::uint64_t> tickets;
  tickets.reserve(ev.size() * 2);
  for (const Event& e : ev) {
    if (e.inv >= e.resp) throw std::invalid_argument("event with inv >= resp: " + describe(e));
    by_thread[e.thread].push_back(&e);
    tickets.push_back(e.inv);
    tickets.push_back(e.resp);
  }
  std::sort(tickets.begin(), tickets.end());
  if (std::adjacent_find(tickets.begin(), tickets.end()) != tickets.end())
    throw std::invalid_argument("two events share a ticket");
  for (auto& [t, v] : by_thread) {
    std::sort(v.begin(), v.end(), [](const Event* a, const Event* b) { return a->inv < b->inv; });
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (v[i - 1]->open)
        throw std::invalid_argument("open op followed by another op of its thread: " +
                                    describe(*v[i - 1]));
      if (v[i - 1]->resp > v[i]->inv)
        throw std::invalid_argument("overlapping ops of one thread: " + describe(*v[i - 1]) +
                                    " / " + describe(*v[i]));
    }
  }
}

// The search.  `ev` holds the ops of one key (validated).  On success and if
// `final_state` is given, stores the state the found linearization ends in.
template <class Event>
Verdict search(const std::vector<Event>& ev, Packed initial, std::uint64_t max_steps,
               std::uint64_t* steps_used = nullptr) {
  const std::size_t n = ev.size();
  if (n == 0) return Verdict::linearizable;

  // Dense thread indices.
  std::vector<std::uint32_t> tid(n);
  {
    std::map<std::uint32_t, std::uint32_t> dense;
    for (std::size_t i = 0; i < n; ++i) {
      auto it = dense.emplace(ev[i].thread, static_cast<std::uint32_t>(dense.size())).first;
      tid[i] = it->second;
    }
  }
  std::uint32_t nthreads = 0;
  for (std::uint32_t t : tid) nthreads = std::max(nthreads, t + 1);

  // Entries 1..2n in ticket order; 0 is the list head, 2n+1 the end marker.
  struct Entry {
    std::uint64_t ticket;
    std::uint32_t op;
    bool call;
  };
  std::vector<Entry> order;
  order.reserve(2 * n);
  for (std::uint32_t i = 0; i < n; ++i) {
    order.push_back({ev[i].inv, i, true});
    order.push_back({effective_resp(ev[i]), i, false});
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Entry& a, const Entry& b) { return a.ticket < b.ticket; });
  // Open ops' return entries sit after every other entry: the walk reaches
  // them only when every other op is linearized, so they never force a
  // backtrack, and the search succeeds once no op that returned is left.
  std::size_t required_left = 0;
  for (const Event& e : ev) required_left += e.open ? 0 : 1;

  // Index 2n+1 is the end marker; the walk never reaches it, since a return
  // entry of an op still to linearize always comes before it.
  std::vector<std::size_t> next(2 * n + 2), prev(2 * n + 2);
  std::vector<std::size_t> ret_of(n);  // list index of each op's return entry
  std::vector<std::uint32_t> op_at(2 * n + 2, 0);
  std::vector<bool> is_call(2 * n + 2, false);
  for (std::size_t i = 0; i < 2 * n; ++i) {
    const std::size_t idx = i + 1;
    op_at[idx] = order[i].op;
    is_call[idx] = order[i].call;
    if (!order[i].call) ret_of[order[i].op] = idx;
  }
  for (std::size_t i = 0; i <= 2 * n; ++i) {
    next[i] = i + 1;
    prev[i + 1] = i;
  }

  auto unlink = [&](std::size_t x) {
    next[prev[x]] = next[x];
    prev[next[x]] = prev[x];
  };
  auto relink = [&](std::size_t x) {
    next[prev[x]] = x;
    prev[next[x]] = x;
  };
  // Unlinking the call then the return, and relinking in the opposite order,
  // restores the list exactly (dancing links): removals are undone LIFO.
  auto lift = [&](std::size_t call) {
    unlink(call);
    unlink(ret_of[op_at[call]]);
  };
  auto unlift = [&](std::size_t call) {
    relink(ret_of[op_at[call]]);
    relink(call);
  };

  // The memo key: the state's words, then the per-thread counts. Values of
  // up to 32 bits need one word, wider ones two; the last state word says
  // whether the key is present.
  constexpr std::size_t kStateWords = sizeof(typename Event::Value) <= 4 ? 2 : 3;
  std::vector<std::uint32_t> key(kStateWords + nthreads, 0);
  std::unordered_set<std::vector<std::uint32_t>, VecHash> seen;
  struct Frame {
    std::size_t call;
    Packed state;
  };
  std::vector<Frame> stack;
  stack.reserve(n);

  Packed state = initial;
  std::size_t entry = next[0];
  std::uint64_t steps = 0;
  Verdict verdict = Verdict::linearizable;
  while (required_left > 0) {
    if (++steps > max_steps) {
      verdict = Verdict::gave_up;
      break;
    }
    if (is_call[entry]) {
      const std::uint32_t op = op_at[entry];
      Packed s = state;
      bool advanced = false;
      if (step(s, ev[op])) {
        key[0] = static_cast<std::uint32_t>(s.bits);
        if constexpr (kStateWords == 3) key[1] = static_cast<std::uint32_t>(s.bits >> 32);
        key[kStateWords - 1] = s.present ? 1 : 0;
        ++key[kStateWords + tid[op]];
        if (seen.insert(key).second) {
          stack.push_back({entry, state});
          state = s;
          required_left -= ev[op].open ? 0 : 1;
          lift(entry);
          entry = next[0];
          advanced = true;
        } else {
          --key[kStateWords + tid[op]];
        }
      }
      if (!advanced) entry = next[entry];
    } else {
      // Backtrack.  An op that leaves the state unchanged (find, or a call
      // that returned false) never needs to be tried elsewhere: it was
      // linearized only when consistent and when everything that must precede
      // it already was, and moving such an op to the front of any valid
      // continuation keeps that continuation valid.  So if no continuation
      // exists with it linearized, none exists without it: keep unwinding.
      bool exhausted = false;
      for (;;) {
        if (stack.empty()) {
          exhausted = true;
          break;
        }
        const Frame f = stack.back();
        stack.pop_back();
        state = f.state;
        --key[kStateWords + tid[op_at[f.call]]];
        required_left += ev[op_at[f.call]].open ? 0 : 1;
        unlift(f.call);
        if (changes_state(ev[op_at[f.call]])) {
          entry = next[f.call];
          break;
        }
      }
      if (exhausted) {
        verdict = Verdict::not_linearizable;
        break;
      }
    }
  }
  if (steps_used) *steps_used += steps;
  return verdict;
}

template <class Event>
std::vector<Event> sorted_by_inv(std::vector<Event> ev) {
  std::sort(ev.begin(), ev.end(), [](const Event& a, const Event& b) { return a.inv < b.inv; });
  return ev;
}

}  // namespace detail

// Checks one key's ops (all events must have the same key) starting from
// `initial`.  Throws std::invalid_argument for a malformed history.
template <class K, class V>
Verdict check_key(const std::vector<BasicEvent<K, V>>& ev,
                  std::type_identity_t<BasicSlotState<V>> initial = std::nullopt,
                  const CheckOptions& opt = {}) {
  detail::validate(ev);
  return detail::search(ev, detail::pack(initial), opt.max_steps);
}

// A key whose history is not linearizable, with a small sub-history that is
// still not linearizable from any of `initial_states`.
//
// The sub-history is built only by reductions that keep the conclusion valid
// for the recorded history:
//  - ops that leave the state unchanged in every linearization (find, and
//    insert/update/erase that returned false) are dropped: removing such an op
//    from a linearization leaves a linearization, so if the rest cannot be
//    linearized neither could the whole;
//  - the tail is cut off: only ops invoked before some point are kept, and
//    those still running at that point become open (they may take effect or
//    not), which any linearization of the whole restricts to;
//  - at a quiescent point (no op spans it, so every linearization puts the
//    ops before it first) a leading part is replaced by the set of states it
//    can leave the key in.
// Successful mutators are never dropped on their own, because a later find
// may be justified only by them.
template <class K, class V>
struct BasicViolation {
  using Event = BasicEvent<K, V>;
  K key = 0;
  std::size_t recorded_ops = 0;                   // ops of this key in the checked history
  std::vector<BasicSlotState<V>> initial_states;  // the key starts in one of these
  std::vector<Event> ops;                         // ordered by invocation
  // When a leading part of the history was replaced by `initial_states`: its
  // last writes (no other write follows them in real time), which left those
  // states.  Shown for context; they are not part of the failing sub-history.
  std::vector<Event> left_by;
  bool shrink_exhausted = false;  // shrink budget ran out before a fixpoint

  std::string report() const {
    std::ostringstream os;
    os << "key " << show(key) << ": not linearizable (" << recorded_ops
       << " ops recorded on this key; " << ops.size() << "-op sub-history that already fails"
       << (shrink_exhausted ? ", shrinking stopped at its budget" : "") << ")\n";
    os << "  state before: ";
    for (std::size_t i = 0; i < initial_states.size(); ++i) {
      if (i) os << " | ";
      os << describe(initial_states[i]);
    }
    os << (initial_states.size() > 1 ? "  (fails from each)" : "") << "\n";
    for (const Event& e : left_by) os << "    left by earlier " << describe(e) << "\n";
    for (const Event& e : ops) os << "  " << describe(e) << "\n";
    os << "  (A precedes B in real time iff A.resp < B.inv; ops with overlapping [inv,resp] may be "
          "ordered either way)\n";
    return os.str();
  }
};

using Violation = BasicViolation<int, int>;

namespace detail {

template <class K, class V>
class Shrinker {
 public:
  using Event = BasicEvent<K, V>;

  explicit Shrinker(const CheckOptions& opt) : opt_(opt) {}

  BasicViolation<K, V> run(K key, const std::vector<Event>& ev, BasicSlotState<V> initial) {
    BasicViolation<K, V> v;
    v.key = key;
    v.recorded_ops = ev.size();
    std::vector<Event> cur = sorted_by_inv(ev);
    std::vector<Packed> inits{pack(initial)};
    for (int pass = 0; pass < 3; ++pass) {
      const std::size_t before = cur.size();
      trim_tail(cur, inits);
      trim_head(cur, inits);
      drop_state_preserving(cur, inits);
      if (cur.size() == before || out_of_budget()) break;
    }
    trim_tail(cur, inits);
    trim_head(cur, inits);
    v.ops = cur;
    v.left_by = left_by_;
    for (Packed s : inits) v.initial_states.push_back(unpack<V>(s));
    v.shrink_exhausted = out_of_budget();
    return v;
  }

 private:
  bool out_of_budget() const { return searches_ >= opt_.shrink_budget; }

  // The state a successful mutator leaves, or nothing if that depends on
  // the state before it (an upsert that found the key present).
  static std::optional<Packed> effect(const Event& e) {
    switch (e.op) {
      case OpKind::erase:
      case OpKind::erase_if_equal:
      case OpKind::erase_if: return Packed{};
      case OpKind::modify: return pack_value(e.value);
      case OpKind::upsert:
        if (!e.ok) return std::nullopt;
        return pack_value(e.init);
      default: return pack_value(e.arg);
    }
  }

  // Successful mutators that no other successful mutator follows in real time.
  static std::vector<Event> last_writes(const std::vector<Event>& ev) {
    std::uint64_t max_inv = 0;
    for (const Event& e : ev)
      if (changes_state(e)) max_inv = std::max(max_inv, e.inv);
    std::vector<Event> out;
    for (const Event& e : ev)
      if (changes_state(e) && effective_resp(e) > max_inv) out.push_back(e);
    return out;
  }

  // True if `ev` is certainly not linearizable from each state in `inits`.
  // Without budget left, or when a search gives up, the answer is "not known
  // to fail", so no reduction is taken on that basis.
  bool fails(const std::vector<Event>& ev, const std::vector<Packed>& inits) {
    if (inits.empty()) return false;
    for (Packed s : inits) {
      if (out_of_budget()) return false;
      ++searches_;
      if (search(ev, s, opt_.max_steps) != Verdict::not_linearizable) return false;
    }
    return true;
  }

  // Indices i in (0, n] such that every op before i returned before op i was
  // invoked (i == n always counts).
  static std::vector<std::size_t> cuts(const std::vector<Event>& ev) {
    std::vector<std::size_t> c;
    std::uint64_t max_resp = 0;
    for (std::size_t i = 0; i < ev.size(); ++i) {
      if (i > 0 && max_resp < ev[i].inv) c.push_back(i);
      max_resp = std::max(max_resp, effective_resp(ev[i]));
    }
    c.push_back(ev.size());
    return c;
  }

  // The history truncated before op i (in invocation order): the ops invoked
  // earlier, where those still running at that moment become open.  If the
  // whole history has a linearization, the part of it before the first
  // dropped op is one of the truncation (every op that returned before the
  // cut precedes every dropped op in real time; ops running across the cut
  // may be in or out).  So a failing truncation is a sound witness, and a
  // failing truncation implies that every longer one fails: bisect for the
  // shortest.
  static std::vector<Event> truncated(const std::vector<Event>& ev, std::size_t i) {
    std::vector<Event> out(ev.begin(), ev.begin() + static_cast<std::ptrdiff_t>(i));
    if (i < ev.size()) {
      const std::uint64_t cut = ev[i].inv;
      for (Event& e : out)
        if (effective_resp(e) > cut) e.open = true;
    }
    return out;
  }

  void trim_tail(std::vector<Event>& ev, const std::vector<Packed>& inits) {
    std::size_t lo = 1, hi = ev.size();  // truncated(ev, ev.size()) == ev fails
    while (lo < hi && !out_of_budget()) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (fails(truncated(ev, mid), inits))
        hi = mid;
      else
        lo = mid + 1;
    }
    ev = truncated(ev, hi);
  }

  // States the key can be in after linearizing `prefix` from one of `inits`.
  std::vector<Packed> reachable(const std::vector<Event>& prefix,
                                const std::vector<Packed>& inits) {
    // The last mutator of a linearization decides its final state, and it
    // cannot be one that returned before another mutator was invoked.  So
    // only the mutators that no other mutator follows in real time (at most
    // one per thread) are candidates, or the initial states if none exists.
    std::vector<Packed> cand;
    const std::vector<Event> last = last_writes(prefix);
    if (last.empty()) cand = inits;
    for (const Event& e : last) {
      const std::optional<Packed> left = effect(e);
      if (!left) return {};  // unknown: no reduction at this cut
      cand.push_back(*left);
    }
    std::sort(cand.begin(), cand.end());
    cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
    std::uint64_t end_ticket = 0;
    for (const Event& e : prefix) end_ticket = std::max(end_ticket, e.resp);
    std::vector<Packed> out;
    for (Packed c : cand) {
      // A find after everything else that observes state c is linearizable
      // iff some linearization of the prefix ends in c.
      Event probe;
      probe.inv = end_ticket + 1;
      probe.resp = end_ticket + 2;
      probe.thread = 0xFFFFFFFFu;
      probe.op = OpKind::find;
      probe.key = prefix.empty() ? K{} : prefix.front().key;
      probe.ok = c.present;
      probe.value = from_bits<V>(c.bits);
      std::vector<Event> with = prefix;
      with.push_back(probe);
      for (Packed s : inits) {
        if (out_of_budget()) return {};
        ++searches_;
        if (search(with, s, opt_.max_steps) == Verdict::linearizable) {
          out.push_back(c);
          break;
        }
      }
    }
    return out;
  }

  // If the part after cut j fails from every state the part before it can
  // leave, so does the part after any earlier cut: bisect for the last such j.
  void trim_head(std::vector<Event>& ev, std::vector<Packed>& inits) {
    std::vector<std::size_t> c = cuts(ev);
    c.pop_back();                       // the cut at n leaves nothing
    std::size_t lo = 0, hi = c.size();  // answer in [0, hi]: index into c, or none (= hi sentinel)
    std::size_t best = c.size();
    std::vector<Packed> best_inits;
    while (lo < hi && !out_of_budget()) {
      const std::size_t mid = lo + (hi - lo) / 2;
      std::vector<Event> prefix(ev.begin(), ev.begin() + static_cast<std::ptrdiff_t>(c[mid]));
      std::vector<Event> suffix(ev.begin() + static_cast<std::ptrdiff_t>(c[mid]), ev.end());
      std::vector<Packed> r = reachable(prefix, inits);
      if (!r.empty() && fails(suffix, r)) {
        best = mid;
        best_inits = r;
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (best < c.size()) {
      const std::vector<Event> dropped(ev.begin(),
                                       ev.begin() + static_cast<std::ptrdiff_t>(c[best]));
      std::vector<Event> last = last_writes(dropped);
      if (!last.empty()) {
        left_by_.clear();
        for (const Event& e : last)
          if (const std::optional<Packed> left = effect(e);
              left && std::find(best_inits.begin(), best_inits.end(), *left) != best_inits.end())
            left_by_.push_back(e);
      }
      ev.erase(ev.begin(), ev.begin() + static_cast<std::ptrdiff_t>(c[best]));
      inits = best_inits;
    }
  }

  // Delta-debugging over the ops that cannot change the state: try to drop
  // chunks, halving the chunk size down to single ops.
  void drop_state_preserving(std::vector<Event>& ev, const std::vector<Packed>& inits) {
    std::size_t droppable = 0;
    for (const Event& e : ev) droppable += changes_state(e) ? 0 : 1;
    for (std::size_t chunk = std::max<std::size_t>(1, droppable / 2);
         chunk >= 1 && !out_of_budget(); chunk /= 2) {
      std::size_t start = 0;  // index among the droppable ops of the current ev
      while (!out_of_budget()) {
        std::vector<Event> trial;
        trial.reserve(ev.size());
        std::size_t k = 0, dropped = 0;
        for (const Event& e : ev) {
          if (!changes_state(e)) {
            if (k >= start && k < start + chunk) {
              ++k;
              ++dropped;
              continue;
            }
            ++k;
          }
          trial.push_back(e);
        }
        if (dropped == 0) break;
        if (fails(trial, inits))
          ev.swap(trial);
        else
          start += chunk;
      }
      if (chunk == 1) break;
    }
  }

  CheckOptions opt_;
  std::size_t searches_ = 0;
  std::vector<Event> left_by_;
};

}  // namespace detail

// Checks one key and, if it is not linearizable, builds the counterexample.
// Returns nothing when the key is linearizable.  Throws std::runtime_error if
// the search gave up (the answer is unknown, never silently "fine").
template <class K, class V>
std::optional<BasicViolation<K, V>> check_one_key(
    std::type_identity_t<K> key, const std::vector<BasicEvent<K, V>>& ev,
    std::type_identity_t<BasicSlotState<V>> initial = std::nullopt, const CheckOptions& opt = {}) {
  const Verdict v = check_key(ev, initial, opt);
  if (v == Verdict::linearizable) return std::nullopt;
  if (v == Verdict::gave_up)
    throw std::runtime_error("linearizability search gave up on key " + show(key) + " (" +
                             std::to_string(ev.size()) + " ops)");
  return detail::Shrinker<K, V>(opt).run(key, ev, initial);
}

// Splits a history by key (events of each key keep their relative order).
// Keys are told apart by all their bits.
template <class K, class V>
std::map<K, std::vector<BasicEvent<K, V>>> split_by_key(
    const std::vector<BasicEvent<K, V>>& events) {
  std::map<K, std::vector<BasicEvent<K, V>>> by_key;
  for (const BasicEvent<K, V>& e : events) by_key[e.key].push_back(e);
  return by_key;
}

template <class K, class V>
struct BasicCheckResult {
  std::size_t keys = 0;
  std::size_t ops = 0;
  std::size_t violating_keys = 0;
  // Counterexamples for the first few violating keys.
  std::vector<BasicViolation<K, V>> violations;

  bool ok() const { return violating_keys == 0; }
  std::string report() const {
    std::ostringstream os;
    os << violating_keys << " of " << keys << " keys not linearizable (" << ops << " ops)\n";
    for (const BasicViolation<K, V>& v : violations) os << v.report();
    return os.str();
  }
};

using CheckResult = BasicCheckResult<int, int>;

// Checks every key of `events`.  `initial(key)` gives the state a key starts
// in (absent unless told otherwise).  Counterexamples are built for the first
// `max_reported` violating keys; every key is checked.
template <class K, class V>
BasicCheckResult<K, V> check_history(
    const std::vector<BasicEvent<K, V>>& events,
    const std::type_identity_t<std::function<BasicSlotState<V>(K)>>& initial = {},
    const CheckOptions& opt = {}, std::size_t max_reported = 3) {
  BasicCheckResult<K, V> r;
  for (const auto& [key, ev] : split_by_key(events)) {
    ++r.keys;
    r.ops += ev.size();
    const BasicSlotState<V> init = initial ? initial(key) : std::nullopt;
    const Verdict v = check_key(ev, init, opt);
    if (v == Verdict::gave_up)
      throw std::runtime_error("linearizability search gave up on key " + show(key) + " (" +
                               std::to_string(ev.size()) + " ops)");
    if (v == Verdict::linearizable) continue;
    ++r.violating_keys;
    if (r.violations.size() < max_reported)
      r.violations.push_back(detail::Shrinker<K, V>(opt).run(key, ev, init));
  }
  return r;
}

}  // namespace lfm::test
