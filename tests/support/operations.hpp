// The operations of a map as the checkers and the soak tool name them: their
// kinds and names, mixes of them and the weighted pick of one by a mix, the
// call of one on a map with its result, and what one does to a single key
// when nothing runs beside it (the sequential model that results are judged
// against).
//
// Keys K and values V are integers of up to 64 bits. An operation's inputs
// beyond its key are `arg`, `expected` and `init`, each taken only by the
// operations that name it:
//  insert, update, insert_or_assign:  arg is the value written
//  compare_exchange:                  expected, and arg the desired value
//  erase_if_equal:                    expected
//  modify:                            arg is the amount f(v) = v + arg adds
//  upsert:                            arg is the amount, init the value added when absent
//  find, erase, contains:             nothing
//  erase_if:                          expected is the parity of the values it erases
//  find_many:                         nothing
//
// erase_if and find_many are whole-map operations (the whole-map
// erase_if(pred) and the bulk find); a recorded round calls each once on
// many keys and records one event per key, each an operation on its key
// alone. Called on one key (call()), erase_if is the whole-map erase_if with
// a predicate of that key, and find_many a bulk find of that one key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace lfm::test {

// The order is fixed: mixes list their weights in it, and generators draw
// the first four (insert, find, update, erase) as the basic operations.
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
  erase_if,
  find_many,
};
inline constexpr std::size_t kOpKinds = 12;
// The operations on one key, the first kPointOpKinds of OpKind: what the soak
// tool's mixes weigh.
inline constexpr std::size_t kPointOpKinds = 10;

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
    case OpKind::erase_if: return "erase_if";
    case OpKind::find_many: return "find_many";
  }
  return "?";
}

// Whether the operation returns a value (find, modify) rather than a bool.
constexpr bool returns_value(OpKind op) {
  return op == OpKind::find || op == OpKind::modify || op == OpKind::find_many;
}

// Whether the operation is one of the whole map, which a round records as an
// event on each key it judged or looked up.
constexpr bool whole_map(OpKind op) { return op == OpKind::erase_if || op == OpKind::find_many; }

// Weights of the operations, in OpKind order; those left out weigh 0.
struct Mix {
  unsigned insert = 0, find = 0, update = 0, erase = 0;
  unsigned insert_or_assign = 0, compare_exchange = 0, erase_if_equal = 0;
  unsigned modify = 0, upsert = 0, contains = 0;
  unsigned erase_if = 0, find_many = 0;

  unsigned weight(OpKind op) const {
    const unsigned w[kOpKinds] = {
        insert,         find,   update, erase,    insert_or_assign, compare_exchange,
        erase_if_equal, modify, upsert, contains, erase_if,         find_many};
    return w[static_cast<std::size_t>(op)];
  }
  unsigned total() const {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kOpKinds; ++i) sum += weight(static_cast<OpKind>(i));
    return sum;
  }
};

// The operation that a draw `w` in [0, mix.total()) picks: each operation
// takes a run of draws as long as its weight, in OpKind order.
inline OpKind pick(const Mix& mix, unsigned w) {
  std::size_t op = 0;
  while (op + 1 < kOpKinds && w >= mix.weight(static_cast<OpKind>(op)))
    w -= mix.weight(static_cast<OpKind>(op++));
  return static_cast<OpKind>(op);
}

// The function that modify and upsert calls pass to the map:
// f(v) = v + amount, wrapping like the map's unsigned value bits.
template <class V>
V add_wrapping(V v, V amount) {
  static_assert(std::is_integral_v<V>, "the operations' values are integers");
  using U = std::make_unsigned_t<V>;
  return static_cast<V>(static_cast<U>(static_cast<U>(v) + static_cast<U>(amount)));
}

// The predicate of a recorded erase_if: the value's lowest bit is `parity`'s.
template <class V>
bool has_parity(V v, V parity) {
  static_assert(std::is_integral_v<V>, "the operations' values are integers");
  using U = std::make_unsigned_t<V>;
  return ((static_cast<U>(v) ^ static_cast<U>(parity)) & 1U) == 0;
}

// A key or value as reports show it: in decimal up to 32 bits, and as 16 hex
// digits above, where the bit pattern (which half differs) is what matters.
template <class T>
std::string show(T x) {
  static_assert(std::is_integral_v<T>, "the operations' keys and values are integers");
  if constexpr (sizeof(T) <= 4) {
    return std::to_string(x);
  } else {
    auto bits = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(x));
    std::string s = "0x0000000000000000";
    for (std::size_t i = s.size(); bits != 0; bits >>= 4) s[--i] = "0123456789abcdef"[bits & 15];
    return s;
  }
}

// What an operation returned: `ok` the bool it returned, or for find and
// modify whether a value came back, and `value` that value (V{} otherwise).
template <class V>
struct OpResult {
  bool ok = false;
  V value{};
  friend bool operator==(const OpResult&, const OpResult&) = default;
};

template <class V>
OpResult<V> returned(bool ok) {
  return {ok, V{}};
}
template <class V>
OpResult<V> returned(const std::optional<V>& r) {
  return {r.has_value(), r.value_or(V{})};
}

// Calls `op` on key k of `map`.
template <class Map, class K, class V>
OpResult<V> call(Map& map, OpKind op, K k, V arg, V expected, V init) {
  const auto add = [arg](V v) { return add_wrapping(v, arg); };
  switch (op) {
    case OpKind::insert: return returned<V>(map.insert(k, arg));
    case OpKind::find: return returned<V>(map.find(k));
    case OpKind::update: return returned<V>(map.update(k, arg));
    case OpKind::erase: return returned<V>(map.erase(k));
    case OpKind::insert_or_assign: return returned<V>(map.insert_or_assign(k, arg));
    case OpKind::compare_exchange: return returned<V>(map.compare_exchange(k, expected, arg));
    case OpKind::erase_if_equal: return returned<V>(map.erase_if_equal(k, expected));
    case OpKind::modify: return returned<V>(map.modify(k, add));
    case OpKind::upsert: return returned<V>(map.upsert(k, add, init));
    case OpKind::contains: return returned<V>(map.contains(k));
    case OpKind::erase_if:
      if constexpr (requires { map.erase_if([](const K&, const V&) { return false; }); }) {
        return returned<V>(map.erase_if([k, expected](const K& key, const V& v) {
          return key == k && has_parity(v, expected);
        }) != 0);
      } else {
        throw std::logic_error("this map has no whole-map erase_if");
      }
    case OpKind::find_many:
      if constexpr (requires(std::span<const K> keys, std::span<std::optional<V>> out) {
                      map.find(keys, out);
                    }) {
        std::optional<V> found;
        map.find(std::span<const K>(&k, 1), std::span<std::optional<V>>(&found, 1));
        return returned<V>(found);
      } else {
        throw std::logic_error("this map has no bulk find");
      }
  }
  return {};
}

// What `op` returns on one key in `state` (absent, or present with its
// value) when nothing runs beside it, and the state it leaves there:
//   insert(v)           true when absent (present with v after), false when present
//   update(v)           true when present (its value becomes v), false when absent
//   erase               true when present (absent after), false when absent
//   find                the value when present, nothing when absent
//   contains            whether present
//   insert_or_assign(v) true when absent, false when present; present with v after
//   compare_exchange(x, v)  true when present with x (its value becomes v), else false
//   erase_if_equal(x)   true when present with x (absent after), else false
//   modify(+d)          when present with w: w + d, which becomes its value; else nothing
//   upsert(+d, i)       when present with w: false, its value becomes w + d; when
//                       absent: true, present with i after
//   erase_if(p)         true when present with a value of parity p (absent after),
//                       else false
//   find_many           as find
// Every false (or nothing) leaves the state as it was.
template <class V>
OpResult<V> sequential(std::optional<V>& state, OpKind op, V arg, V expected, V init) {
  const bool present = state.has_value();
  switch (op) {
    case OpKind::insert:
      if (present) return returned<V>(false);
      state = arg;
      return returned<V>(true);
    case OpKind::find: return returned<V>(state);
    case OpKind::update:
      if (!present) return returned<V>(false);
      state = arg;
      return returned<V>(true);
    case OpKind::erase: state.reset(); return returned<V>(present);
    case OpKind::insert_or_assign: state = arg; return returned<V>(!present);
    case OpKind::compare_exchange:
      if (!present || *state != expected) return returned<V>(false);
      state = arg;
      return returned<V>(true);
    case OpKind::erase_if_equal:
      if (!present || *state != expected) return returned<V>(false);
      state.reset();
      return returned<V>(true);
    case OpKind::modify:
      if (present) state = add_wrapping(*state, arg);
      return returned<V>(state);
    case OpKind::upsert:
      state = present ? add_wrapping(*state, arg) : init;
      return returned<V>(!present);
    case OpKind::contains: return returned<V>(present);
    case OpKind::erase_if:
      if (!present || !has_parity(*state, expected)) return returned<V>(false);
      state.reset();
      return returned<V>(true);
    case OpKind::find_many: return returned<V>(state);
  }
  return {};
}

// "insert(k, v)", "compare_exchange(k, x, v)", "modify(k, +d)", ...: the
// call with the inputs its operation takes.
template <class K, class V>
std::string describe_call(OpKind op, K k, V arg, V expected, V init) {
  // Built with appends only: operator+ chains on temporaries trip a false
  // -Wrestrict in g++ 12's libstdc++.
  std::string s;
  s.append(op_name(op)).append("(").append(show(k));
  switch (op) {
    case OpKind::insert:
    case OpKind::update:
    case OpKind::insert_or_assign: s.append(", ").append(show(arg)); break;
    case OpKind::compare_exchange:
      s.append(", ").append(show(expected)).append(", ").append(show(arg));
      break;
    case OpKind::erase_if_equal: s.append(", ").append(show(expected)); break;
    case OpKind::erase_if: s.append(", parity ").append(show(expected)); break;
    case OpKind::modify: s.append(", +").append(show(arg)); break;
    case OpKind::upsert: s.append(", +").append(show(arg)).append(", ").append(show(init)); break;
    default: break;
  }
  return s.append(")");
}

// "true", "false", a value, or "none" (find or modify that found nothing).
template <class V>
std::string describe_result(OpKind op, const OpResult<V>& r) {
  if (returns_value(op)) return r.ok ? show(r.value) : std::string("none");
  return r.ok ? "true" : "false";
}

}  // namespace lfm::test
