#pragma once

// Epoch-based reclamation of retired tables, per map.
//
// A thread that may read a table pins itself for the duration of one map
// operation: it copies the global epoch into its own record, on its own cache
// line, and names there the map the pin is for. Readers therefore write
// nothing shared. A map's worker that has unlinked a table calls
// synchronize_unless(map, ...), which advances the global epoch and waits
// until every record that may hold that map's tables is either quiescent (0)
// or pinned at the new epoch or later. A thread pinned at an older epoch may
// still hold the unlinked table; one that pins afterwards loads the table
// handles after the unlink and cannot reach it. A record pinned for another
// map is not waited for (the argument is at (2b)). After the wait the
// unlinked table can be freed.
//
// Records. A thread owns one record, through a thread_local slot made at its
// first pin, until the slot is destroyed as the thread exits; the record is
// then free for a later thread. Every pin names exactly one map (or, for a
// guard made without one, any map), and a record's name does not change
// while it is pinned. A thread_local constructed before the
// thread's first pin is destroyed after the slot, and its destructor may
// still use a map: a pin after the slot is gone must not touch the slot's
// record, which a new thread may own and unpin by now (ending this pin and
// letting a grace period pass under it). Such a pin takes a free record for
// itself alone and its unpin gives the record back. So every pin is on a
// record its thread owns, and since records are reused there are never more
// of them than pins that wanted one at the same time.
//
// Nesting. An operation may run inside another of the same thread (a
// for_each callback that calls back into a map). The inner guard finds the
// thread's record pinned and does not touch it. If the map it is for is
// covered already, by the record's name or by an enclosing nested guard of
// the thread, it pins nothing: the covering pin was published before the
// inner operation loads any table handle and ends only after it returns, so
// it protects everything the inner one reaches. Otherwise it pins a second
// record, named for its map, taken from the free records as a pin after the
// thread's slot is gone takes one (below), and gives it back at its end
// (1b). So no map's grace period waits for a callback of another map, and
// the record's name stays the outermost pin's. A pin after the thread's slot
// is gone takes a record of its own each time, so a nested one there pins a
// second record and gives it back, which is as safe.
//
// Rule: synchronize() is never called by a pinned thread (it would wait for
// itself).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "force_inline.hpp"

namespace lfm {
struct TestAccess;
}  // namespace lfm

namespace lfm::detail {

class EpochDomain {
  struct Record;

 public:
  // The process-wide domain: constant-initialised (no initialisation check
  // on any call) and never destroyed, so that threads that exit during
  // static destruction can still release their records.
  static EpochDomain& global();

  // A pin: the record that covers it, and whether this pin set it (only
  // then does its unpin clear it).
  struct Pin {
    Record& record;
    bool outermost;
  };

  // Pins the calling thread's record for `map` (any map if null), unless an
  // enclosing operation of the thread has pinned it already; then the caller
  // is nested (see Nesting above; EpochGuard pins a second record if the
  // map is not covered).
  LFM_FORCE_INLINE Pin pin(const void* map) {
    Record& record = local_record();
    // Only this thread writes its record's pin, so the load sees the
    // thread's own last store; the line is the one the pin writes anyway.
    if (record.pinned_epoch.load() != 0) [[unlikely]] {
      return {record, false};
    }
    // (1a) Name the map before the epoch is loaded. A pin for the map the
    // record last named writes nothing here (a load of its own line).
    if (record.pinned_for.load() != map) [[unlikely]] {
      record.pinned_for.store(map);
    }
    // (1) Publish the pin before the caller loads any table handle; the
    // synchronizer's load of this record at (2) either sees the pin, or
    // the caller's later handle loads see the unlink that preceded (2).
    record.pinned_epoch.store(epoch_.load());
    return {record, true};
  }

  // True if the calling thread holds a pin on its own record. Creates no
  // record; a pin after the thread's slot is gone does not count.
  static bool pinned_here() {
    const Record* record = cached_record;
    return record != nullptr && record->pinned_epoch.load() != 0;
  }

  // True if an operation on `map` is in flight on the calling thread, as the
  // outermost pin or a nested one (a map called from a callback). Pins after
  // the thread's slot is gone are not seen.
  static bool inside_operation_of(const void* map);

  // True if a pin of the calling thread already protects `map` for a guard
  // nested in it: the thread's pinned `record` names `map` or any map, or a
  // live nested guard of the thread is for `map`.
  static bool covered(const Record& record, const void* map);

  // Ends the pin that returned `record`; a record taken for that pin alone
  // is given back.
  LFM_FORCE_INLINE static void unpin(Record& record) {
    record.pinned_epoch.store(0);
    if (record.single_pin) [[unlikely]] {
      release_single_pin(record);
    }
  }

  // Waits until no thread can still hold anything unlinked before the call.
  // pre: the calling thread is not pinned.
  void synchronize() {
    synchronize_unless(nullptr, [] { return false; });
  }

  // Waits until no thread can still hold anything of `map` (of any map, if
  // null) unlinked before the call; but gives up, returning false, once
  // `stop()` returns true while it waits for a pinned thread; true once the
  // grace period passed. pre: the calling thread is not pinned.
  template <class Stop>
  bool synchronize_unless(const void* map, Stop stop) {
    const std::uint64_t target = epoch_.fetch_add(1) + 1;
    for (Record* r = records_.load(); r != nullptr; r = r->next) {
      for (Backoff backoff;; backoff.pause()) {
        const std::uint64_t e = r->pinned_epoch.load();  // (2)
        if (e == 0 || e >= target) break;
        if (!may_hold(*r, map)) break;
        if (stop()) return false;
      }
    }
    return true;
  }

 private:
  // Whether the pin of `record`, which (2) read at an epoch older than the
  // grace period's, may hold a table of `map`.
  // (2b) Why skipping a record named for another map is safe. Every handle
  // of `map` a thread loads is loaded under a pin named `map` or "any": the
  // outermost pin's, or an enclosing nested guard's own record (1b), or one
  // taken after the slot is gone. Before that pin's epoch store (1) the
  // owner has stored its name (1a, 1b), or found it in place, and it does
  // not write the name again until after the unpin (only the owner writes
  // it, and never while pinned). (2) read this pin's epoch, so this load,
  // after it, returns that name or a later owner's, written after the
  // unpin: a load that returns another map comes after the unpin, and the
  // pin holds nothing unlinked of `map`. A record is named by each of its
  // owners in turn, and the argument needs only the total order of the
  // stores to its name and epoch.
  static bool may_hold(const Record& record, const void* map) {
    if (map == nullptr) return true;
    const void* pinned_for = record.pinned_for.load();
    return pinned_for == nullptr || pinned_for == map;
  }

  // A pin lasts one map operation, so a wait for it is short unless its
  // thread was descheduled while pinned: yield a few times, then sleep, for
  // at most a millisecond a time, so that waiting for such a thread does not
  // burn a core.
  class Backoff {
   public:
    void pause() {
      if (yields_ < kYields) {
        ++yields_;
        std::this_thread::yield();
        return;
      }
      std::this_thread::sleep_for(sleep_);
      sleep_ = std::min(2 * sleep_, kMaxSleep);
    }

   private:
    static constexpr int kYields = 64;
    static constexpr std::chrono::microseconds kMaxSleep{1000};
    int yields_ = 0;
    std::chrono::microseconds sleep_{10};
  };

  struct alignas(64) Record {
    // 0 while the owning thread is quiescent, otherwise the epoch it read
    // when it pinned. Written only by the owning thread.
    std::atomic<std::uint64_t> pinned_epoch{0};
    // The map the record's pin is for, null for any map: while pinned, the
    // one its pin named, unchanged until the unpin; while quiescent, what the
    // last pin named. Written only by the owning thread, and only while
    // quiescent, before the epoch load of a pin (1a, 1b).
    std::atomic<const void*> pinned_for{nullptr};
    // True while a live thread owns this record; records are reused by later
    // threads and never freed.
    std::atomic<bool> in_use{true};
    // True while the record is held for one pin only (its thread's slot is
    // gone), so that its unpin gives it back. Accessed only by the owner:
    // ownership passes from one thread to the next through `in_use`, and
    // the flag is false whenever the record is free.
    bool single_pin = false;
    // Immutable once the record is pushed onto the list.
    Record* next = nullptr;
  };

  // A thread's claim on a record, released when the thread exits.
  struct ThreadSlot {
    Record* record;
    explicit ThreadSlot(EpochDomain& domain) : record(domain.acquire_record()) {}
    ~ThreadSlot() {
      record->pinned_epoch.store(0);
      record->in_use.store(false);
      cached_record = nullptr;
      slot_destroyed = true;
    }
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;
  };

  // A nested guard's entry on its thread's list of nested operations: the
  // map it is for and, if no enclosing pin covered that map, the record it
  // pinned for it (else null).
  struct NestedPin {
    const void* map;
    Record* own;
    NestedPin* enclosing;
  };
  // The thread's innermost nested guard, or null; guards live on the stack
  // and leave in reverse order.
  static inline constinit thread_local NestedPin* nested_pins = nullptr;
  // The record the thread's last nested guard that pinned one gave back,
  // tried first by the next one: usually still free. Only a hint; it may
  // belong to another thread by then.
  static inline constinit thread_local Record* nested_spare = nullptr;

  // Pins a record of the caller's own for `map`, for a nested guard; the
  // caller's slot exists. Throws what acquire_record throws (a new record).
  [[gnu::noinline]] Record& pin_nested(const void* map) {
    Record* record = nested_spare;
    if (record == nullptr || !try_claim(*record)) record = acquire_record();
    nested_spare = record;
    // (1b) As (1a) and (1) of an outermost pin: the record is on the list
    // before these stores (the argument at single_pin_record), named before
    // the epoch load, and pinned before the nested operation loads any
    // handle of `map`.
    if (record->pinned_for.load() != map) record->pinned_for.store(map);
    record->pinned_epoch.store(epoch_.load());
    return *record;
  }
  // Ends a nested guard's own pin and gives its record back; the next
  // owner's claim reads the `in_use` store, so it finds the record quiescent.
  static void unpin_nested(Record& record) {
    record.pinned_epoch.store(0);
    record.in_use.store(false);
  }

  friend union GlobalEpochDomain;
  friend class EpochGuard;
  friend struct ::lfm::TestAccess;
  constexpr EpochDomain() = default;

  // The record for the calling thread's next pin. The fast path reads a
  // constant-initialised thread-local pointer (no initialisation check); the
  // first call on a thread makes the slot, whose destructor releases the
  // record at exit. Once the slot is destroyed each pin takes a record of its
  // own: control must not pass the slot's definition again (that would use a
  // destroyed object), nor may the pin reuse the released record.
  Record& local_record() {
    if (Record* record = cached_record) return *record;
    return make_local_record();
  }
  // Kept out of line: it runs once per thread, and inlined into pin() it
  // makes pin() too large for g++ to inline into the operations once a
  // program holds two map instantiations (bench/README.md, "Measurements
  // behind the design", has what that costs).
  [[gnu::noinline]] Record& make_local_record() {
    if (slot_destroyed) return single_pin_record();
    thread_local ThreadSlot slot(*this);
    cached_record = slot.record;
    return *slot.record;
  }
  static inline constinit thread_local Record* cached_record = nullptr;
  // Set by the slot's destructor, never cleared: the thread is exiting.
  static inline constinit thread_local bool slot_destroyed = false;
  // The record of the thread's last pin after its slot was destroyed.
  static inline constinit thread_local Record* last_single_pin = nullptr;

  // A record owned by the caller for one pin; unpin() releases it. It is on
  // the list before the pin's store, so synchronize() waits for that pin
  // like any other (a synchronizer that loaded the list head before a fresh
  // record was pushed had advanced the epoch before the push, so the pin
  // reads the new epoch and loads the table handles after the unlink).
  // The thread's previous such record is tried first: it is usually still
  // free, and claiming it spares a walk over other threads' record lines
  // and a race with other exiting threads for the first free record.
  Record& single_pin_record() {
    Record* record = last_single_pin;
    if (record == nullptr || !try_claim(*record)) record = acquire_record();
    last_single_pin = record;
    record->single_pin = true;
    return *record;
  }
  // Called by the owner after its unpin. The next owner's CAS on `in_use`
  // reads this store, so it finds the record quiescent and `single_pin`
  // false.
  static void release_single_pin(Record& record) {
    record.single_pin = false;
    record.in_use.store(false);
  }

  // Makes the caller the owner of `record` if no thread owns it.
  static bool try_claim(Record& record) {
    bool free = false;
    return !record.in_use.load() && record.in_use.compare_exchange_strong(free, true);
  }

  Record* acquire_record() {
    for (Record* r = records_.load(); r != nullptr; r = r->next) {
      if (try_claim(*r)) return r;
    }
    auto* fresh = new Record();
    Record* head = records_.load();
    do {
      fresh->next = head;
    } while (!records_.compare_exchange_weak(head, fresh));
    return fresh;
  }

  // Global epoch, starts at 1 so that 0 can mean "quiescent". Advanced only
  // by synchronize().
  alignas(64) std::atomic<std::uint64_t> epoch_{1};
  // Push-only list of every record ever made.
  alignas(64) std::atomic<Record*> records_{nullptr};
};

// Storage of the process-wide domain. A union with a user-provided destructor
// does not destroy its member, so the domain stays alive after static
// destruction begins, for every thread that still exits then.
union GlobalEpochDomain {
  EpochDomain domain;
  constexpr GlobalEpochDomain() : domain() {}
  ~GlobalEpochDomain() {}  // NOLINT(modernize-use-equals-default): must not destroy `domain`
};
inline constinit GlobalEpochDomain global_epoch_domain;

inline EpochDomain& EpochDomain::global() { return global_epoch_domain.domain; }

// Keeps the calling thread pinned for the lifetime of the guard. Each public
// map operation makes exactly one, naming its map; the functions it calls
// rely on that pin. A guard made while the thread is pinned (an operation
// called from inside another) leaves the record to the enclosing guard; if
// no enclosing pin covers its map, it pins a second record for that map
// until it ends. While it lives it is on the thread's list of nested
// operations (for inside_operation_of and for the cover of later ones).
class EpochGuard {
 public:
  // Pinned for any map: every grace period waits for it.
  // Inlined into every operation (force_inline.hpp): out of line, as g++
  // left them, a find took a fifth longer.
  EpochGuard() : EpochGuard(nullptr) {}
  LFM_FORCE_INLINE explicit EpochGuard(const void* map)
      : EpochGuard(EpochDomain::global().pin(map), map) {}
  LFM_FORCE_INLINE ~EpochGuard() {
    if (outermost_) [[likely]] {
      EpochDomain::unpin(record_);
    } else {
      leave_nested();
    }
  }
  EpochGuard(const EpochGuard&) = delete;
  EpochGuard& operator=(const EpochGuard&) = delete;

 private:
  friend struct ::lfm::TestAccess;
  friend class EpochDomain;
  LFM_FORCE_INLINE EpochGuard(EpochDomain::Pin pin, const void* map)
      : record_(pin.record), outermost_(pin.outermost) {
    if (!outermost_) [[unlikely]] {
      enter_nested(map);
    }
  }

  // Kept out of line: nesting is rare, and pin() must stay small.
  [[gnu::noinline]] void enter_nested(const void* map) {
    nested_ = {map, nullptr, EpochDomain::nested_pins};
    if (!EpochDomain::covered(record_, map)) {
      nested_.own = &EpochDomain::global().pin_nested(map);
    }
    EpochDomain::nested_pins = &nested_;
  }
  // Opaque to g++ (LFM_COLD_CALL): split into two arguments, as g++ did, it
  // cost the operations that inline the guard 0.5% more instructions.
  LFM_COLD_CALL void leave_nested() {
    EpochDomain::nested_pins = nested_.enclosing;
    if (nested_.own != nullptr) EpochDomain::unpin_nested(*nested_.own);
  }

  EpochDomain::Record& record_;
  const bool outermost_;
  // Set only for a nested guard.
  EpochDomain::NestedPin nested_;
};

inline bool EpochDomain::inside_operation_of(const void* map) {
  const Record* record = cached_record;
  if (record == nullptr || record->pinned_epoch.load() == 0) return false;
  if (record->pinned_for.load() == map) return true;  // the outermost pin's map
  for (const NestedPin* n = nested_pins; n != nullptr; n = n->enclosing) {
    if (n->map == map) return true;
  }
  return false;
}

inline bool EpochDomain::covered(const Record& record, const void* map) {
  const void* named = record.pinned_for.load();
  if (named == nullptr || named == map) return true;
  for (const NestedPin* n = nested_pins; n != nullptr; n = n->enclosing) {
    if (n->map == map) return true;  // pinned for it, or covered itself
  }
  return false;
}

}  // namespace lfm::detail
