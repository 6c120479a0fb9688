#pragma once

// Epoch-based reclamation of retired tables.
//
// A thread that may read a table pins itself for the duration of one map
// operation: it copies the global epoch into its own record, on its own cache
// line. Readers therefore write nothing shared. A thread that has unlinked a
// table calls synchronize(), which advances the global epoch and waits until
// every record is either quiescent (0) or pinned at the new epoch or later.
// A thread pinned at an older epoch may still hold the unlinked table; one
// that pins afterwards loads the table handles after the unlink and cannot
// reach it. After synchronize() returns the unlinked table can be freed.
//
// Rules: pins do not nest (an inner unpin would end the outer pin early), and
// synchronize() is never called by a pinned thread (it would wait for
// itself).

#include <atomic>
#include <cassert>
#include <cstdint>
#include <thread>

namespace lfm::detail {

class EpochDomain {
  struct Record;

 public:
  // The process-wide domain: constant-initialised (no initialisation check
  // on any call) and never destroyed, so that threads that exit during
  // static destruction can still release their records.
  static EpochDomain& global();

  // Pins the calling thread; returns its record, which unpin() takes back.
  // pre: the calling thread is not pinned (pins do not nest).
  Record& pin() {
    Record& record = local_record();
    assert(record.pinned_epoch.load() == 0 && "epoch pins do not nest");
    // (1) Publish the pin before the caller loads any table handle; the
    // synchronizer's load of this record at (2) either sees the pin, or
    // the caller's later handle loads see the unlink that preceded (2).
    record.pinned_epoch.store(epoch_.load());
    return record;
  }

  static void unpin(Record& record) { record.pinned_epoch.store(0); }

  // Waits until no thread can still hold anything unlinked before the call.
  // pre: the calling thread is not pinned.
  void synchronize() {
    const std::uint64_t target = epoch_.fetch_add(1) + 1;
    for (Record* r = records_.load(); r != nullptr; r = r->next) {
      for (;;) {
        const std::uint64_t e = r->pinned_epoch.load();  // (2)
        if (e == 0 || e >= target) break;
        std::this_thread::yield();
      }
    }
  }

 private:
  struct alignas(64) Record {
    // 0 while the owning thread is quiescent, otherwise the epoch it read
    // when it pinned. Written only by the owning thread.
    std::atomic<std::uint64_t> pinned_epoch{0};
    // True while a live thread owns this record; records are reused by later
    // threads and never freed.
    std::atomic<bool> in_use{true};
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
    }
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;
  };

  friend union GlobalEpochDomain;
  friend class EpochGuard;
  constexpr EpochDomain() = default;

  // The calling thread's record. The fast path reads a constant-initialised
  // thread-local pointer (no initialisation check); the first call on a
  // thread makes the slot, whose destructor releases the record at exit.
  Record& local_record() {
    if (Record* record = cached_record) return *record;
    return make_local_record();
  }
  Record& make_local_record() {
    thread_local ThreadSlot slot(*this);
    cached_record = slot.record;
    return *slot.record;
  }
  static inline constinit thread_local Record* cached_record = nullptr;

  Record* acquire_record() {
    for (Record* r = records_.load(); r != nullptr; r = r->next) {
      bool free = false;
      if (!r->in_use.load() && r->in_use.compare_exchange_strong(free, true)) return r;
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

// Pins the calling thread for the lifetime of the guard. Each public map
// operation makes exactly one; the functions it calls rely on that pin.
class EpochGuard {
 public:
  EpochGuard() : record_(EpochDomain::global().pin()) {}
  ~EpochGuard() { EpochDomain::unpin(record_); }
  EpochGuard(const EpochGuard&) = delete;
  EpochGuard& operator=(const EpochGuard&) = delete;

 private:
  EpochDomain::Record& record_;
};

}  // namespace lfm::detail
