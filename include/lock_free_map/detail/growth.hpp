#pragma once

// The growth machinery: a map's current table and the growths that replace
// it, in the order an insert meets them: the check that asks for a growth,
// its start, the background worker, the copy that inserts, readers and the
// worker share, its completion, and the freeing of the old table.
//
// An insert that finds the load above 3/4 calls start_resize, which
// allocates an empty target (ready at once, see zero_pages.hpp) and queues
// the growth for the map's one background worker. Old chains are migrated
// (frozen, copied by migrate_entry, marked) by the worker, by inserts that
// each copy a stride, and at the gate. Invariant B: every write of a key on
// the target first migrates the key's old chain (pass_gate), so until the
// mark only copiers write there. Whoever finds every chain marked completes
// the growth; the worker then frees the old table after an epoch grace
// period and starts the growth now due, if any. A rebuild is a growth to the
// same capacity; a shrink, asked for by an erase that finds the table under
// 1/8 full, a growth to half of it (never below the floor: the capacity the
// map was made or reserved with). docs/design.md, "Which table an operation
// uses", "Growth" (with "Shrinking") and "Reclamation", has the argument.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "bucket_layout.hpp"
#include "chain.hpp"
#include "epoch.hpp"
#include "force_inline.hpp"
#include "striped_counter.hpp"
#include "table.hpp"
#include "test_seams.hpp"

namespace lfm {
struct TestAccess;
}  // namespace lfm

namespace lfm::detail {

// `Placement` gives a key's head index from its bits
// (head_index_of_bits(key_bits, capacity)); it and `count` outlive this.
template <BucketLayout Layout, class Placement>
class Growth {
 public:
  using Table = detail::Table<Layout>;
  using Bucket = typename Layout::Bucket;
  using KeyWord = typename Layout::KeyWord;
  using View = NodeView<Layout>;
  using Chain = detail::Chain<Layout>;

  // Old chains an inserter copies when it finds a growth running; the
  // worker hands itself strides of the same length.
  static constexpr std::uint64_t kStride = 128;

  // Makes the first table. Throws what its allocation throws.
  Growth(std::uint64_t initial_capacity, const Placement& placement_in, StripedCounter& count_in)
      : min_capacity(initial_capacity), placement(placement_in), count(count_in) {
    table.store(new Table(initial_capacity));
  }
  Growth(const Growth&) = delete;
  Growth& operator=(const Growth&) = delete;

  // Contract: no operation of the map is in flight, nor starts. So no
  // grace period is needed: the worker finishes the growth it carries out,
  // if any, without waiting for pins (it stops on `stopping`), and is
  // joined; then every table left is freed here. Pins for other maps never
  // delay it. Called inside an operation of this map on this thread (from
  // one of its callbacks), it aborts with a message instead: the operation
  // would go on in freed memory, and a destructor cannot throw.
  ~Growth() {
    if (EpochDomain::inside_operation_of(this)) [[unlikely]] {
      refuse_destruction_inside_own_operation();
    }
    {
      std::lock_guard<std::mutex> lock(resize_mutex);
      stopping.store(true);
    }
    if (worker.joinable()) worker.join();
    delete_remaining_tables();
  }

  // --- which table -------------------------------------------------------

  // new_table if a growth runs, else table.
  // (8) Why this order: a completed growth stores `table` at (7) before it
  // empties `new_table`, so a caller that sees `new_table` empty and then
  // loads `table` gets the newer table; it never gets the old one once a
  // growth has been installed.
  Table* active_table() const {
    if (Table* growing = new_table.load()) return growing;
    return table.load();
  }

  // The current table: the source of a running growth, else the table
  // operations use. pre: the caller is pinned, or holds resize_mutex.
  Table& current() const { return *table.load(); }

  // How many growths have completed since construction, by kind: doublings
  // (or more), same-size rebuilds and halvings. Each is counted once, by the
  // thread that completes it; a reader sees every growth completed before
  // its load.
  struct Completed {
    std::uint64_t growths = 0;
    std::uint64_t rebuilds = 0;
    std::uint64_t shrinks = 0;
  };
  Completed completed() const {
    return {completed_growths.load(), completed_rebuilds.load(), completed_shrinks.load()};
  }

  // --- asking for a growth ------------------------------------------------

  // Growth check, before an insert: starts a growth once (count + 1) /
  // capacity > 3/4, with the capacity of the current table and the caller's
  // view of the striped count (exact in one thread, under concurrency off by
  // less than capacity / 16: see fold_threshold in the map). An insert that
  // finds a growth running takes no lock.
  // pre: the caller is pinned (the table it reads stays allocated).
  void check_growth() {
    if (growth_running.load()) {
      // A target the worker is still faulting in waits for it only while the
      // old table holds at most 3/2 entries per head slot: past that the
      // inserts publish it themselves, so a stopped worker cannot let them
      // overfill the old table (docs/design.md, Growth, "The growth check").
      if (Table* waiting = unpublished_target.load()) {
        const std::uint64_t slots = table.load()->capacity;
        if (count.local_estimate() + 1 > slots + slots / 2) publish_target(*waiting);
      }
      return;
    }
    Table& now = *table.load();
    if (!over_load_limit(count.local_estimate() + 1, now.capacity)) return;
    if (worker_failed.load()) [[unlikely]] {
      report_worker_failure();
    }
    if (auto hook = growth_decision_hook.load()) hook();
    start_resize(kGrowthFactor * now.capacity, now);
  }

  // Asks for a same-size rebuild of `walked`, which an insert found full of
  // tombstones; a table due to grow grows instead (that drops them too).
  // While a growth runs the request waits on the table for
  // start_growth_if_due. Advisory: the insert has taken effect, so a failure
  // is dropped here, and while a worker's failure waits to be reported it
  // starts nothing (start_resize_locked). pre: the caller is pinned.
  void request_rebuild(Table& walked) noexcept {
    if (!walked.rebuild_wanted.load()) walked.rebuild_wanted.store(true);
    if (growth_running.load()) return;  // (6) pairs with (5)
    try {
      const bool due_to_grow = over_load_limit(count.local_estimate() + 1, walked.capacity);
      if (auto hook = growth_decision_hook.load()) hook();
      start_resize(due_to_grow ? kGrowthFactor * walked.capacity : walked.capacity, walked);
    } catch (...) {
    }
  }

  // Grows the table, if needed, so that `n` entries fit without a further
  // growth, in one growth, and returns once it has completed; helps and
  // waits for a running growth first. Throws std::length_error past the
  // largest table, else what starting a growth throws, leaving the map as it
  // was. Never waits for the worker or a grace period.
  void grow_to_fit(std::uint64_t n) {
    for (;;) {
      if (worker_failed.load()) [[unlikely]] {
        report_worker_failure();
      }
      {
        std::unique_lock<std::mutex> lock(resize_mutex);
        if (!growth_running.load()) {
          // No growth runs and the mutex is held: `table` stays current, and
          // with that allocated.
          const Table& now = *table.load();
          const std::uint64_t wanted = capacity_for(n, now.capacity);
          raise_floor_to_fit(n);
          if (wanted == now.capacity) return;
          // A doubling or more: it starts whatever the worker is busy with.
          start_resize_locked(wanted, now);
        }
      }
      finish_and_await_growth();
    }
  }

  // --- asking for a shrink -------------------------------------------------

  // Shrink check, after an erase: halves the table once its entries fall
  // under 1/8 of its capacity, unless that would go below the floor. The
  // cheap test reads the caller's local_estimate(), which may be off by
  // less than capacity / 16 either way; the decision takes exact(), which
  // never reads below the entries live throughout, so no shrink starts on a
  // table that holds 1/8 of its capacity all along (docs/design.md, Growth,
  // "Shrinking"). An erase that finds a growth running pays one load, one
  // that finds the table at the floor four. Advisory: the erase has taken effect, so a failure to
  // start the shrink is dropped. pre: the caller is pinned.
  LFM_FORCE_INLINE void check_shrink() noexcept {
    if (growth_running.load()) return;
    Table& now = *table.load();
    if (now.capacity <= min_capacity.load()) return;
    if (under_shrink_limit(count.local_estimate(), now.capacity)) shrink_if_due(now);
  }

  // Asks for a shrink to the smallest capacity, the floor doubled as often
  // as needed, that holds the entries present within the load limit, and
  // returns without waiting for its copy. If a growth runs, or old tables
  // still wait to be freed, the request waits for the worker's follow-up.
  // A table that fits already is left as it is. Throws an error a growth
  // met on the worker, as reserve() does, or what starting a growth throws,
  // leaving the map as it was and nothing asked for. Needs no pin, as
  // start_resize.
  void shrink_to_fit() {
    if (worker_failed.load()) [[unlikely]] {
      report_worker_failure();
    }
    shrink_wanted.store(true);
    if (growth_running.load()) return;  // (11) pairs with (10)
    std::lock_guard<std::mutex> lock(resize_mutex);
    // While a worker's failure waits to be reported nothing starts (see
    // start_resize_locked): the request waits for the follow-up of a worker
    // started after the report.
    if (growth_running.load() || unfreed_sources > 1 || worker_failed.load()) return;
    shrink_wanted.store(false);
    // No growth runs and the mutex is held: `table` stays current.
    const Table& now = *table.load();
    const std::uint64_t fitting = fitting_capacity(count.exact(), now.capacity);
    if (fitting < now.capacity) start_resize_locked(fitting, now);
  }

  // --- the copy, as inserts, writers and readers share it ----------------

  // An insert's share of a running growth: one stride of old chains while
  // any is left to hand out. Once all are handed out, a growth whose target
  // the inserts have already loaded past 3/4 is held back by a copier that
  // stopped mid-stride (descheduled, and with it perhaps the worker): then
  // the insert passes over every old chain itself, as the worker would, so
  // no stopped thread can let the inserts fill the target without bound.
  void copy_inserters_share(Table& source, Table& target) {
    if (copy_next_stride(source, target)) return;
    if (worker_failed.load()) [[unlikely]] {
      report_worker_failure();
    }
    if (over_load_limit(count.local_estimate() + 1, target.capacity)) {
      migrate_unmarked_and_complete(source, target);
    }
  }

  // The gate (invariant B): makes sure the old chain at `old_index` of
  // `source`, the one of the key the caller is about to write, is migrated
  // before the caller writes the key into `target`.
  void pass_gate(std::uint64_t old_index, Table& source, Table& target) {
    MarkedChains marked(*this, source, target);
    migrate_chain(source, old_index, target, marked);
  }

  // Copies every old chain (helping with strides, then one pass over what
  // is left) and so completes the growth, unless another thread completes it
  // first: then the target holds every entry.
  void copy_everything(Table& source, Table& target) {
    copy_remaining_strides(source, target);
    migrate_unmarked_and_complete(source, target);
  }

 private:
  friend struct ::lfm::TestAccess;

  // A growth for the worker: copy `source` into `target`, then free `source`.
  struct GrowthJob {
    Table* source;
    Table* target;
  };

  static constexpr float kMaxLoad = 0.75f;
  static constexpr std::uint64_t kGrowthFactor = 2;
  // A table shrinks once its entries fall under 1/kShrinkDivisor of its
  // capacity. Halved, it is then under 1/4 full, and the growth check fires
  // only above 3/4: between a shrink and the next growth lie at least
  // capacity / 4 further inserts, between a growth and the next shrink at
  // least capacity / 2 erases, so a map near either threshold never flips.
  static constexpr std::uint64_t kShrinkDivisor = 8;

  // True if `entries` entries load `capacity` head slots above 3/4.
  static bool over_load_limit(std::uint64_t entries, std::uint64_t capacity) {
    return static_cast<float>(entries) / static_cast<float>(capacity) > kMaxLoad;
  }
  // True if `entries` entries fill `capacity` head slots under 1/8.
  static bool under_shrink_limit(std::uint64_t entries, std::uint64_t capacity) {
    // Rounded down: a table under 8 slots never shrinks, since halved, one
    // or two inserts would grow it again (2 slots halve to 1, which the next
    // insert doubles).
    return entries < capacity / kShrinkDivisor;
  }
  // Half of `capacity`, not below the floor. Capacities are the first
  // table's doubled (growths), halved (shrinks) or kept (rebuilds), and the
  // floor is one of them, so a capacity above the floor halves to at least
  // the floor; the clamp only restates that.
  std::uint64_t halved(std::uint64_t capacity) const {
    return std::max(capacity / kGrowthFactor, min_capacity.load());
  }
  // The smallest capacity, the floor doubled as often as needed, that keeps
  // `entries` within the load limit, but not above `capacity`.
  std::uint64_t fitting_capacity(std::uint64_t entries, std::uint64_t capacity) const {
    std::uint64_t fitting = min_capacity.load();
    while (fitting < capacity && over_load_limit(entries, fitting)) fitting *= kGrowthFactor;
    return std::min(fitting, capacity);
  }
  // Raises the floor to the smallest capacity, the floor doubled as often as
  // needed, that holds `n` entries within the load limit: no shrink goes
  // below what reserve(n) asked for. pre: resize_mutex is held, and `n`
  // fits the largest table (capacity_for(n, current) has not thrown).
  void raise_floor_to_fit(std::uint64_t n) {
    std::uint64_t floor = min_capacity.load();
    while (over_load_limit(n, floor)) floor *= kGrowthFactor;
    min_capacity.store(floor);
  }
  // `capacity`, doubled as often as needed for `entries` entries to stay
  // within the load limit: the growth check fires for none of them. Throws
  // std::length_error if that passes the largest table.
  static std::uint64_t capacity_for(std::uint64_t entries, std::uint64_t capacity) {
    while (over_load_limit(entries, capacity)) {
      if (capacity > Table::kMaxCapacity / kGrowthFactor) {
        throw std::length_error("LockFreeMap::reserve: capacity exceeds the maximum array size");
      }
      capacity *= kGrowthFactor;
    }
    return capacity;
  }

  // --- starting a growth -------------------------------------------------

  // Starts a growth of `expected_source` into a new table of `new_capacity`
  // head slots, unless a growth runs, `expected_source` is no longer current
  // (the request was sized on a table a completed growth has replaced), it
  // is a same-size rebuild or a shrink while an old table still waits to be
  // freed beside the one before it, it is a shrink below the floor, or a
  // worker's failure waits to be reported (so no second failure can replace
  // it: the next insert that needs a growth, or reserve, reports it and then
  // starts again). Never waits for the copying or for the worker.
  // post: on a throw (allocation, thread start) nothing is published.
  // Needs no pin: `expected_source` is only compared until it is known to be
  // current, and under the mutex with no growth running it stays current.
  void start_resize(std::uint64_t new_capacity, const Table& expected_source) {
    std::lock_guard<std::mutex> lock(resize_mutex);
    start_resize_locked(new_capacity, expected_source);
  }
  // The body of start_resize. pre: resize_mutex is held.
  void start_resize_locked(std::uint64_t new_capacity, const Table& expected_source) {
    if (growth_running.load()) return;
    // Exact: worker_failed is written only under this mutex.
    if (worker_failed.load()) return;
    Table* old = table.load();  // stays current until this growth completes
    if (old != &expected_source) return;
    // A doubling never waits for the worker; a rebuild or a shrink starts
    // only while at most one old table waits to be freed, which bounds the
    // old tables (docs/design.md, Growth, "The tables waiting to be freed").
    if (new_capacity <= old->capacity && unfreed_sources > 1) return;
    // The floor is written under this mutex, so a shrink that starts now
    // does not go below a floor raised before.
    if (new_capacity < old->capacity && new_capacity < min_capacity.load()) return;
    auto fresh = std::make_unique<Table>(new_capacity, old);
    // Nothing is published before the worker runs and the growth is queued,
    // so a failed start leaves the map as it was.
    if (!worker_running) start_worker();
    queued_growths.push_back(GrowthJob{old, fresh.get()});
    ++unfreed_sources;
    growth_running.store(true);
    // From the store of new_table on, every operation that starts works on
    // the target. A target of mapped pages is published by the worker once
    // it has faulted them in (drive_growth), or by whoever finds the old
    // table overfull first; until then operations keep to the old table.
    // Freed by the worker, or by the destructor.
    if (fresh->storage.maps_pages()) {
      unpublished_target.store(fresh.release());
    } else {
      new_table.store(fresh.release());
    }
  }

  // Starts the worker thread, joining the one that ran before (it has left
  // its loop, so that waits only for its exit).
  // pre: resize_mutex is held and worker_running is false.
  void start_worker() {
    if (worker.joinable()) worker.join();
    if (!retired) retired = std::make_unique<RetiredGrowths>();
    if (auto hook = thread_start_hook.load()) hook();
    worker = std::thread(&Growth::run_worker, this);
    worker_running = true;
  }

  // --- the worker ----------------------------------------------------------

  // The background worker: carries out queued growths one after another,
  // then frees their old tables, and ends once nothing is left. It takes each
  // growth under the mutex, so it sees the target installed. Copying comes
  // first: a growth that starts while the worker waits out a grace period
  // is carried out before the wait resumes, since a growth the worker does
  // not help may be held back by a copier descheduled mid-stride while
  // inserts fill its target. Once the destructor runs (`stopping`) it takes
  // no further growth, frees its old tables without a grace period and ends.
  // A growth that throws (an allocation, the hash) is set aside
  // (set_aside_failed_growth) and the worker ends. Its last access to the
  // map is the unlock after it cleared worker_running; the destructor, or
  // the next start_worker, joins it.
  void run_worker() {
    RetiredGrowths& retired_growths = *retired;
    std::unique_lock<std::mutex> lock(resize_mutex);
    for (;;) {
      if (!queued_growths.empty() && !stopping.load()) {
        const GrowthJob growth = queued_growths.front();
        queued_growths.erase(queued_growths.begin());
        lock.unlock();
        if (auto hook = worker_take_hook.load()) hook();
        // A target still to be faulted in is not being copied into, so no
        // copier can be holding it back: free the old tables first, rather
        // than keep them through the faulting, which takes long and makes a
        // table twice the current one's size resident.
        if (!retired_growths.empty() && unpublished_target.load() == growth.target) {
          free_old_tables(retired_growths, /*interruptible=*/false);
        }
        try {
          drive_growth(growth);
        } catch (...) {
          lock.lock();
          set_aside_failed_growth(growth, std::current_exception());
          break;
        }
        if (retired_growths.full()) free_old_tables(retired_growths, /*interruptible=*/false);
        retired_growths.push(growth);
        lock.lock();
      } else if (!retired_growths.empty()) {
        lock.unlock();
        free_old_tables(retired_growths, /*interruptible=*/true);
        lock.lock();
      } else {
        break;
      }
    }
    worker_running = false;
  }

  // --- a failure on the worker ----------------------------------------------

  // On the worker, with resize_mutex held, after `growth` threw `error`: the
  // error is kept for report_worker_failure. A target never published is
  // abandoned: no operation has reached it (others only compare its
  // address), so it is freed and the map keeps its table, as if the growth
  // had not started. A published one stays running: the copy is the one
  // inserts, the gate and the views share, so the map stays exact, and its
  // job goes back to the front of the queue for the next worker. That
  // insert allocates nothing: the job was just erased from there, and a
  // vector's capacity does not shrink.
  void set_aside_failed_growth(const GrowthJob& growth, std::exception_ptr error) noexcept {
    // No failure is pending: this worker was started while none was
    // (start_resize_locked, report_worker_failure), and only a worker sets
    // one, and this is the only worker.
    worker_failure = std::move(error);
    worker_failed.store(true);
    if (unpublished_target.load() == growth.target) {
      unpublished_target.store(nullptr);
      --unfreed_sources;
      growth_running.store(false);
      delete growth.target;
    } else {
      queued_growths.insert(queued_growths.begin(), growth);
    }
  }

  // Throws the error the worker met, once, to the caller, which then has
  // changed nothing: an insert that finds a growth due, or one running with
  // every stride of its copy handed out (checked there, not in the growth
  // check, which is inlined into every insert), or reserve. First it starts a worker again for a
  // growth set aside, so the growth is retried once per report, never in a loop: a thread start
  // that fails throws its own error and leaves the failure for the next caller.
  [[gnu::noinline]] void report_worker_failure() {
    std::exception_ptr error;
    {
      std::lock_guard<std::mutex> lock(resize_mutex);
      if (!worker_failure) return;  // another caller took it
      if (!queued_growths.empty() && !worker_running) start_worker();
      error = std::exchange(worker_failure, nullptr);
      worker_failed.store(false);
    }
    std::rethrow_exception(error);
  }

  // --- destruction ---------------------------------------------------------

  [[noreturn]] static void refuse_destruction_inside_own_operation() noexcept {
    std::fputs(
        "LockFreeMap: a map was destroyed inside one of its own operations (from a for_each "
        "callback, or a function or hash that operation called); a map must not be destroyed "
        "while any of its operations is in flight\n",
        stderr);
    std::abort();
  }

  // After the worker was joined: frees the old tables it had not freed, and
  // every table of the growths still queued (set aside, or never taken since
  // `stopping`): their chain runs from the first one's source through each
  // target, and the current table is one of them; with none queued, the
  // current table alone is left.
  void delete_remaining_tables() noexcept {
    if (retired) retired->delete_sources();
    if (queued_growths.empty()) {
      delete table.load();
      return;
    }
    delete queued_growths.front().source;
    for (const GrowthJob& growth : queued_growths) delete growth.target;
  }

  // The worker's part of one growth: fault in and publish the target if it
  // waits for that, copy everything, then wait (blocked) until the growth is
  // complete. Unpinned: only the worker frees tables, and not these yet.
  void drive_growth(const GrowthJob& growth) {
    if (unpublished_target.load() == growth.target) {
      populate(*growth.source, *growth.target);
      publish_target(*growth.target);
    }
    copy_everything(*growth.source, *growth.target);
    // Every chain is marked, so the growth is complete or being completed by
    // the thread that won the right to.
    await_completion(*growth.target);
  }

  // On the worker, before `target` is published: faults in the huge pages
  // the copy will write, so that no insert or copier takes those faults.
  // First every page of the source not yet written (the copy freezes every
  // old head, empty ones too, so this makes nothing resident the copy would
  // not), then the target pages some old head's key hashes into (keys in
  // overflow nodes, and new keys, may still fault a page in later). Stops
  // once the target has been published by others.
  void populate(const Table& source, Table& target) const {
    const auto unpublished = [&](std::uint64_t, std::uint64_t) {
      return unpublished_target.load() == &target;
    };
    const auto touch = [](Bucket& slot) { Layout::touch(slot); };
    source.storage.populate(unpublished, touch);
    target.storage.populate(
        [&](std::uint64_t first, std::uint64_t last) {
          if (unpublished_target.load() != &target) return false;
          for (std::uint64_t j = first; j < last; ++j) {
            const KeyWord word = source.buckets[j % source.capacity].key_word.load();
            if (!Layout::is_claimed(word)) continue;
            const std::uint64_t slot =
                placement.head_index_of_bits(Layout::key_of(word), target.capacity);
            if (slot >= first && slot < last) return true;
          }
          return false;
        },
        touch);
  }

  // Publishes `target` as the running growth's target, unless that has been
  // done: under the mutex, so that whoever returns finds it in new_table
  // (the worker copies only after that, so no operation meets a frozen old
  // chain before it can find the target).
  // pre: `target` is allocated (the caller is pinned, or is the worker).
  void publish_target(Table& target) {
    std::lock_guard<std::mutex> lock(resize_mutex);
    if (unpublished_target.load() != &target) return;
    new_table.store(&target);
    unpublished_target.store(nullptr);
  }

  // --- the copy ------------------------------------------------------------

  // Copies strides of old chains until none is left to hand out.
  void copy_remaining_strides(Table& source, Table& target) {
    while (copy_next_stride(source, target)) {
    }
  }

  // Copies the next stride of old chains, if one is left; returns whether it
  // took one. An insert copies one stride per call, and that outpaces the
  // inserts: all capacity/kStride strides are handed out long before the
  // 3/4 * capacity further inserts that would fill a doubled target.
  bool copy_next_stride(Table& source, Table& target) {
    if (target.next_chain_to_copy.load() >= source.capacity) return false;
    const std::uint64_t first = target.next_chain_to_copy.fetch_add(kStride);
    const std::uint64_t last = std::min(first + kStride, source.capacity);
    MarkedChains marked(*this, source, target);
    for (std::uint64_t i = first; i < last; ++i) migrate_chain(source, i, target, marked);
    return first < source.capacity;
  }

  // Migrates every old chain not yet marked, counting each at once, then
  // completes the growth: every chain is marked by the end. So a copier
  // descheduled mid-stride, whose marks are not yet counted, cannot hold the
  // growth back. Stops early once the growth completed: the next growth may
  // already be freezing the target.
  void migrate_unmarked_and_complete(Table& source, Table& target) {
    {
      MarkedChains marked(*this, source, target);
      for (std::uint64_t i = 0; i < source.capacity; ++i) {
        if (i % kStride == 0 && target.completion.load() != Table::kCopying) return;
        migrate_chain(source, i, target, marked);
        marked.flush();
      }
    }
    complete_growth(target);
  }

  // The old chains whose migrated mark the calling thread has set but not yet
  // added to the target's `chains_migrated`: added in one fetch-add per
  // flush, so copiers write that shared line once per stride, not per chain.
  // The destructor flushes too, also when a copy throws, so no marked chain
  // goes uncounted, and the count reaches the capacity only after every mark.
  class MarkedChains {
   public:
    MarkedChains(Growth& growth, Table& source, Table& target)
        : growth_(growth), source_(source), target_(target) {}
    ~MarkedChains() { flush(); }
    MarkedChains(const MarkedChains&) = delete;
    MarkedChains& operator=(const MarkedChains&) = delete;

    void add_one() { ++pending_; }
    // Whoever brings the count to the source's capacity completes the growth.
    void flush() {
      if (pending_ == 0) return;
      const std::uint64_t added = std::exchange(pending_, 0);
      if (target_.chains_migrated.fetch_add(added) + added == source_.capacity) {
        growth_.complete_growth(target_);
      }
    }

   private:
    Growth& growth_;
    Table& source_;
    Table& target_;
    std::uint64_t pending_ = 0;
  };

  // Freezes, copies and marks one old chain, unless it is marked already.
  // Any thread may call it, concurrently with others on the same chain.
  void migrate_chain(Table& source, std::uint64_t index, Table& target, MarkedChains& marked) {
    Bucket& head = source.buckets[index];
    if (Layout::is_migrated(head.key_word.load())) return;
    Chain::freeze(source, head);
    Chain::for_each_node(source, head, [&](const View& view) {
      if (Layout::state_of(view.value_word) == Layout::kLive) migrate_entry(view, head, target);
    });
    // (9) Every live key of the chain is live in the target now; partners:
    // the loads of the mark in find and pass_gate, which then take the target
    // as the truth. Only the thread whose fetch-or set the mark counts it.
    if (Layout::mark_migrated(head)) marked.add_one();
  }

  // Copies one frozen live node of the old chain of `old_head` into the
  // target, while that chain is not yet marked (Chain::copy says why).
  void migrate_entry(const View& node, const Bucket& old_head, Table& target) {
    Bucket& target_head =
        target
            .buckets[placement.head_index_of_bits(Layout::key_of(node.key_word), target.capacity)];
    Chain::copy(target, target_head, node,
                [&old_head] { return !Layout::is_migrated(old_head.key_word.load()); });
  }

  // --- completion --------------------------------------------------------

  // Makes the target current, once: of the threads that find every old
  // chain marked, only the one whose CAS moves `completion` on does it.
  // pre: every chain of the target's source is marked migrated.
  void complete_growth(Table& target) {
    std::uint8_t copying = Table::kCopying;
    if (!target.completion.compare_exchange_strong(copying, Table::kCompleting)) return;
    const std::uint64_t from = table.load()->capacity;
    count_completion(from, target.capacity);
    // A smaller table lowers the counter's fold threshold: parts that idle
    // threads left unfolded under the old one would make every estimate
    // against the new capacity off by up to the old slack (inserts into an
    // emptied table growing it at once, or a table filling far past 3/4
    // unseen). Folded before the next growth check can start a growth.
    if (target.capacity < from) count.fold_every_cell();
    // (7) Store the target as current, then empty new_table; partner (8): in
    // between both name the target, so active_table() never returns the old
    // table again.
    table.store(&target);
    new_table.store(nullptr);
    target.source.store(nullptr);
    growth_running.store(false);  // the next growth starts from the target
    target.completion.store(Table::kCompleted);
    // The target stays allocated: only the worker frees tables, and it frees
    // this one only after a later growth, so after it has been woken here.
    target.completion.notify_all();
  }

  // Counts one completed growth from `from` head slots to `to`.
  void count_completion(std::uint64_t from, std::uint64_t to) {
    std::atomic<std::uint64_t>& kind =
        to > from ? completed_growths : (to == from ? completed_rebuilds : completed_shrinks);
    kind.fetch_add(1);
  }

  // Waits (blocked on the target's `completion`) until the growth into
  // `target` has completed. pre: every chain of its source is marked, so
  // the completing thread waits for nothing and the wait is short.
  static void await_completion(Table& target) {
    for (auto c = target.completion.load(); c != Table::kCompleted; c = target.completion.load()) {
      target.completion.wait(c);
    }
  }

  // Helps the running growth, if any, copy every old chain, then waits until
  // it has completed. Needs no worker.
  // Pinned: the target stays allocated until a later growth's grace period.
  void finish_and_await_growth() {
    EpochGuard guard(this);
    if (Table* waiting = unpublished_target.load()) publish_target(*waiting);
    Table* target = new_table.load();
    if (target == nullptr) return;
    if (Table* source = target->source.load()) copy_everything(*source, *target);
    await_completion(*target);
  }

  // --- freeing old tables --------------------------------------------------

  // The completed growths whose old tables the worker has yet to free, in
  // the order they completed (each one's source is the previous one's
  // target). A fixed array, so the worker never allocates for it: the bound
  // on rebuilds keeps it short (docs/design.md, Growth, "The tables waiting
  // to be freed"), and the worker frees them at once should it fill up.
  class RetiredGrowths {
   public:
    void push(const GrowthJob& growth) { growths_[size_++] = growth; }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == growths_.size(); }
    Table* last_target() const { return growths_[size_ - 1].target; }
    // Oldest first; returns how many it freed.
    // pre: no operation can still reach any of them.
    std::size_t delete_sources() {
      for (std::size_t i = 0; i < size_; ++i) delete growths_[i].source;
      return std::exchange(size_, 0);
    }

   private:
    std::array<GrowthJob, 64> growths_{};
    std::size_t size_ = 0;
  };

  // Frees the old tables of the completed growths in `retired` once no
  // operation can still hold them, then starts the growth now due on the
  // newest target; if `interruptible`, leaves them for later when a growth
  // starts during the wait.
  void free_old_tables(RetiredGrowths& retired_growths, bool interruptible) {
    // Every operation that may still hold an old table pinned for this map
    // before the completion that replaced it; once they have all unpinned,
    // none can reach it. Among them every insert that skipped its growth
    // check because a growth ran: start_growth_if_due counts them all.
    const bool waited = EpochDomain::global().synchronize_unless(this, [this, interruptible] {
      return stopping.load() || (interruptible && growth_running.load());
    });
    // Once the destructor runs no operation of the map is in flight (its
    // contract), and those that ran happened before its store of `stopping`
    // that this load reads: none can hold an old table.
    const bool destroying = stopping.load();
    if (!waited && !destroying) return;
    Table& newest = *retired_growths.last_target();
    const std::size_t freed = retired_growths.delete_sources();
    {
      std::lock_guard<std::mutex> lock(resize_mutex);
      unfreed_sources -= freed;
    }
    if (!destroying) start_growth_if_due(newest);
  }

  // On the worker, once the growth into `target` completed: inserts that ran
  // meanwhile could start neither a growth nor a rebuild, so start the one
  // now due rather than at some later insert.
  // Advisory: a failure is dropped, and the next insert asks again.
  // Unpinned: only the worker frees tables, so `target` stays allocated.
  void start_growth_if_due(Table& target) noexcept {
    // A reading that is never high (docs/design.md, Counting,
    // "exact_or_below(): never above the count"); it counts
    // every insert that skipped its own check during the growth, since those
    // all ended in the grace period before this call.
    const bool due_to_grow = over_load_limit(count.exact_or_below(), target.capacity);
    // (10) Pairs with (11), as (5) with (6): either shrink_to_fit saw no
    // growth running and asked itself, or this load sees its request.
    // Taken even when the table is due to grow: growing serves it instead.
    const bool fit_wanted = shrink_wanted.exchange(false);
    try {
      if (due_to_grow) {
        start_resize(kGrowthFactor * target.capacity, target);
      } else if (fit_wanted || due_to_shrink(target)) {
        start_shrink(fit_wanted, target);
      } else if (target.rebuild_wanted.load()) {  // (5) pairs with (6), see request_rebuild
        start_resize(target.capacity, target);
      }
    } catch (...) {
    }
  }

  // True if `target`, above the floor, holds under 1/8 of its capacity by
  // a reading never below the live entries (a low one would shrink a table
  // the inserts then grow again at once). Shrinks left behind by erases
  // that found a growth running, or old tables waiting, are found here.
  bool due_to_shrink(const Table& target) const {
    return target.capacity > min_capacity.load() &&
           under_shrink_limit(count.exact(), target.capacity);
  }

  // The shrink check's slow path, out of the erase's line: halves `now` if
  // exact() confirms it holds under 1/8 of its capacity.
  // pre: the caller is pinned.
  [[gnu::noinline]] void shrink_if_due(Table& now) noexcept {
    // A failure on the worker waits to be reported: an erase can neither
    // report it nor may it start the worker again (a lasting fault would
    // then cost a worker and a target per erase).
    if (worker_failed.load()) return;
    if (!under_shrink_limit(count.exact(), now.capacity)) return;
    try {
      std::lock_guard<std::mutex> lock(resize_mutex);
      // Confirmed again under the mutex: inserts may have refilled the table
      // while this thread waited for it, and a shrink decided before would
      // then halve a table 3/4 full.
      if (!under_shrink_limit(count.exact(), now.capacity)) return;
      start_resize_locked(halved(now.capacity), now);
    } catch (...) {
    }
  }

  // The follow-up's shrink of `target`: to fit its entries if shrink_to_fit
  // asked for it, else by half; a shrink that would not shrink starts
  // nothing (start_resize would take it for a rebuild).
  void start_shrink(bool to_fit, Table& target) {
    std::lock_guard<std::mutex> lock(resize_mutex);
    // Sized under the mutex, on the count as it is when the shrink starts.
    const std::uint64_t entries = count.exact();
    if (!to_fit && !under_shrink_limit(entries, target.capacity)) return;
    const std::uint64_t smaller =
        to_fit ? fitting_capacity(entries, target.capacity) : halved(target.capacity);
    if (smaller < target.capacity) start_resize_locked(smaller, target);
  }

  // The current table: never null; replaced only when a growth completes
  // (7). Read by every operation, written once per growth: it shares its
  // line only with fields that also change only at the start and end of a
  // growth or in reserve(), and with the two references below, which never
  // change.
  alignas(64) std::atomic<Table*> table;
  // The target of the running growth; non-null exactly while its copy runs.
  // Set by start_resize once the worker runs (or by publish_target), emptied
  // by the thread that completes the growth.
  std::atomic<Table*> new_table{nullptr};
  // The target of the running growth while the worker faults its pages in,
  // before it is published in new_table; else null. Set by start_resize,
  // emptied under resize_mutex by publish_target.
  std::atomic<Table*> unpublished_target{nullptr};
  // True from the start of a growth (under resize_mutex) until it completes;
  // no second growth starts meanwhile. Read by every growth check, written
  // twice per growth.
  std::atomic<bool> growth_running{false};
  // The floor: no shrink starts to fewer head slots. The first table's
  // capacity, raised (doubled as often as needed) only by reserve(), under
  // resize_mutex; never lowered. Read by every shrink check.
  std::atomic<std::uint64_t> min_capacity;
  // Set by shrink_to_fit() when it leaves its request to the follow-up (a
  // growth runs, or old tables wait); taken (exchanged false) by the
  // worker's follow-up, or by shrink_to_fit() itself once it can start.
  std::atomic<bool> shrink_wanted{false};
  // The map's key placement and entry count; they outlive this. The count
  // is only folded here (fold_every_cell), which leaves its value as it is.
  const Placement& placement;
  StripedCounter& count;
  // Serialises the start of growths and guards the worker's state below;
  // held only for a few statements (and a table allocation and thread start
  // when a growth starts).
  alignas(64) std::mutex resize_mutex;
  // Guarded by resize_mutex. Growths started and not yet taken by the worker,
  // in the order they started: each one's source is the previous one's
  // target, so the worker frees old tables oldest first. A rebuild is
  // queued only while at most one old table waits and every other growth
  // doubles, so there are few: a vector, which allocates nothing until the
  // first growth.
  std::vector<GrowthJob> queued_growths;
  // Guarded by resize_mutex. Growths started whose old table the worker has
  // not freed yet; a rebuild starts only at 1 or 0.
  std::size_t unfreed_sources = 0;
  // Guarded by resize_mutex. True from the worker's start until it leaves its
  // loop, having found nothing queued; while true, a growth is only queued.
  bool worker_running = false;
  // Growths completed since construction, by kind (see completed()): each
  // raised once per growth by the thread that completes it, before the
  // completion is announced.
  std::atomic<std::uint64_t> completed_growths{0};
  std::atomic<std::uint64_t> completed_rebuilds{0};
  std::atomic<std::uint64_t> completed_shrinks{0};
  // False until the destructor runs, then true: the worker takes no further
  // growth and waits for no grace period. Set under resize_mutex.
  std::atomic<bool> stopping{false};
  // True while worker_failure holds an error not yet reported; no worker
  // starts meanwhile but the reporter's, so no failure replaces another.
  // Written under resize_mutex; read where report_worker_failure says, and
  // by start_resize_locked and shrink_to_fit.
  std::atomic<bool> worker_failed{false};
  // Guarded by resize_mutex. The error a growth threw on the worker, until
  // report_worker_failure throws it to a caller.
  std::exception_ptr worker_failure;
  // The completed growths whose old tables wait to be freed. Used only by
  // the running worker, and by the destructor once it is joined (handed on
  // from one worker to the next by the join in start_worker). Made by the
  // first start_worker, so that a map that never grows does not carry it.
  std::unique_ptr<RetiredGrowths> retired;
  // The last worker started: at most one runs per map. Joined by the next
  // start_worker and by the destructor.
  std::thread worker;
};

}  // namespace lfm::detail
