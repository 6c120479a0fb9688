// The striped counter: exact at rest; exact() never below the entries live
// throughout it and exact_or_below() never above the count between its
// passes, also while folds and other threads' changes land in the middle of
// them; and a thread's own estimate lags other cells' unfolded changes by
// less than the fold threshold per cell, also after a fold that raced with
// another thread of its cell.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <lock_free_map/detail/striped_counter.hpp>

#include "deadline.hpp"
#include "run_together.hpp"

namespace {

using lfm::detail::StripedCounter;

// Hooks a test installs to stop a counter inside a fold (before it claims a
// part of the cell, or between the claim and the total's update), or between
// the two groups of loads in exact(). A hook runs once: it is taken
// out before it is called, so reads made from inside it do not re-enter.
struct TestSeams {
  static inline std::function<void()> claim_hook;
  static inline std::function<void()> fold_hook;
  static inline std::function<void()> exact_hook;
  static void before_fold_claim() { run_once(claim_hook); }
  static void between_fold_steps() { run_once(fold_hook); }
  static void between_exact_reads() { run_once(exact_hook); }

 private:
  static void run_once(std::function<void()>& hook) {
    if (auto taken = std::exchange(hook, nullptr)) taken();
  }
};
using SeamedCounter = lfm::detail::BasicStripedCounter<TestSeams>;

// A thread of its own that runs one task at a time for the caller and
// returns when the task is done. Its cell is that of its stripe: workers
// made one after another have cells of their own, up to kCells of them.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {
    run([this] { stripe_ = lfm::detail::thread_stripe(); });
  }
  ~Worker() {
    run({});
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  std::size_t stripe() const { return stripe_; }

  // Runs `task` on the worker; an empty task ends the worker.
  void run(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    task_ = std::move(task);
    pending_ = true;
    changed_.notify_all();
    lfm::test::wait_until("a task on a worker thread to finish", lock, changed_,
                          [this] { return !pending_; });
  }

 private:
  // Waits for tasks for as long as the test runs (unbounded: an idle worker
  // is no sign of a stuck one) and runs each without the lock, so that the
  // caller's wait for it stays bounded.
  void loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return pending_; });
        task = std::move(task_);
      }
      const bool stop = !task;
      if (task) task();
      const std::lock_guard<std::mutex> lock(mutex_);
      pending_ = false;
      changed_.notify_all();
      if (stop) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void()> task_;
  bool pending_ = false;
  std::size_t stripe_ = 0;
  std::thread thread_;
};

TEST(StripedCounter, ExactAtRestWhateverTheThreadsAdded) {
  struct Case {
    int threads;
    std::int64_t threshold;
  };
  const Case cases[] = {{1, 1}, {4, 1}, {4, 64}, {16, 4096}, {80, 7}};  // 80 > cells: shared cells
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, threshold " << c.threshold);
    StripedCounter counter;
    lfm::test::run_together(c.threads, [&](int id) {
      for (int i = 0; i < 10000; ++i) counter.add(+1, c.threshold);
      for (int i = 0; i < 1000 + id; ++i) counter.add(-1, c.threshold);
    });
    const std::int64_t expected = c.threads * 9000 - c.threads * (c.threads - 1) / 2;
    EXPECT_EQ(counter.exact(), static_cast<std::uint64_t>(expected));
  }
}

TEST(StripedCounter, OwnEstimateIsExactInOneThreadAndLagsOthersBelowThreshold) {
  const std::int64_t threshold = 64;
  StripedCounter counter;
  for (int i = 0; i < 1000; ++i) {
    counter.add(+1, threshold);
    ASSERT_EQ(counter.local_estimate(), static_cast<std::uint64_t>(i + 1));
  }
  // Another thread's changes below the threshold stay in its cell ...
  std::binary_semaphore below_threshold{0};
  std::binary_semaphore checked{0};
  std::thread other([&] {
    for (int i = 0; i < threshold - 1; ++i) counter.add(+1, threshold);
    below_threshold.release();
    checked.acquire();
    counter.add(+1, threshold);
  });
  below_threshold.acquire();
  EXPECT_EQ(counter.local_estimate(), 1000u);
  EXPECT_EQ(counter.exact(), 1000u + threshold - 1);
  // ... and reach the shared total with the change that meets it.
  checked.release();
  other.join();
  EXPECT_EQ(counter.local_estimate(), 1000u + threshold);
  EXPECT_EQ(counter.exact(), 1000u + threshold);
}

TEST(StripedCounter, NeverReadsBelowZero) {
  StripedCounter counter;
  std::thread([&] { counter.add(+5, 100); }).join();
  counter.add(-5, 100);  // this thread's cell is -5, the other's +5
  EXPECT_EQ(counter.local_estimate(), 0u);
  EXPECT_EQ(counter.exact(), 0u);
}

// One thread adds inserts (+1) and then erases (-1) and, each time one of
// its adds stops inside a fold, reads exact(). The entries live at that
// moment are those before an insert's +1 (its entry is not published yet)
// and those after an erase's -1 (its entry is already deleted); the read
// must not be below them. Folds of either sign are reached in every case.
TEST(StripedCounter, ExactInsideAFoldIsNotBelowTheLiveEntries) {
  struct Case {
    std::int64_t threshold;
    int inserts;
    int erases;
  };
  const Case cases[] = {{1, 3, 3}, {2, 6, 5}, {4, 8, 8}, {7, 70, 30}, {64, 200, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "threshold " << c.threshold << ", " << c.inserts
                                    << " inserts, " << c.erases << " erases");
    SeamedCounter counter;
    std::int64_t entries = 0;  // complete changes
    std::int64_t lowest_margin = std::numeric_limits<std::int64_t>::max();
    int folds_of[2] = {0, 0};  // [0]: inside an insert, [1]: inside an erase
    auto step = [&](std::int64_t delta, int kind) {
      const std::int64_t live = std::min(entries, entries + delta);
      TestSeams::fold_hook = [&, live] {
        ++folds_of[kind];
        lowest_margin = std::min(lowest_margin, static_cast<std::int64_t>(counter.exact()) - live);
      };
      counter.add(delta, c.threshold);
      TestSeams::fold_hook = nullptr;
      entries += delta;
    };
    for (int i = 0; i < c.inserts; ++i) step(+1, 0);
    for (int i = 0; i < c.erases; ++i) step(-1, 1);
    ASSERT_GT(folds_of[0], 0) << "no fold inside an insert";
    ASSERT_GT(folds_of[1], 0) << "no fold inside an erase";
    EXPECT_GE(lowest_margin, 0) << "exact() read below the live entries inside a fold";
    const auto expected = static_cast<std::uint64_t>(c.inserts - c.erases);
    EXPECT_EQ(counter.exact(), expected);
    EXPECT_EQ(counter.local_estimate(), expected);
  }
}

// A change of the counter by one of three workers, each in a cell of its
// own: `delta` inserts (+1 each), or -delta erases (-1 each).
constexpr int kWorkers = 3;
struct Change {
  int worker;
  std::int64_t delta;
};

// What a read stopped at the exact_hook seam returned, with the count when
// it was called and the count at rest after it.
struct SeamedRead {
  std::uint64_t read = 0;
  std::int64_t count_before = 0;
  std::int64_t at_rest = 0;
  bool stopped = false;  // the read reached its seam
};

// Makes the changes `before`, then calls read(), during which the changes
// `during` are made while the read is stopped at its seam.
template <class Read>
SeamedRead read_while_changing(SeamedCounter& counter, Worker (&workers)[kWorkers],
                               std::int64_t threshold, const std::vector<Change>& before,
                               const std::vector<Change>& during, Read read) {
  SeamedRead r;
  auto apply = [&](const Change& change) {
    workers[change.worker].run([&] {
      const std::int64_t one = change.delta > 0 ? +1 : -1;
      for (std::int64_t i = 0; i != change.delta; i += one) counter.add(one, threshold);
    });
    r.at_rest += change.delta;
  };
  for (const Change& change : before) apply(change);
  r.count_before = r.at_rest;
  TestSeams::exact_hook = [&] {
    r.stopped = true;
    for (const Change& change : during) apply(change);
  };
  r.read = read();
  TestSeams::exact_hook = nullptr;
  return r;
}

// exact() stops between its two groups of loads while other threads, each
// in a cell of its own, change the counter: inserts (+1) and erases (-1) of
// entries, one add each, as the map counts. The read must not be below the
// entries live throughout the call, and at rest afterwards it is exact.
TEST(StripedCounter, ExactIsNotBelowEntriesLiveThroughoutWhileOthersChange) {
  struct Case {
    const char* what;
    std::int64_t threshold;
    std::vector<Change> before;  // complete before the call
    std::vector<Change> during;  // while the call is stopped between its loads
    std::int64_t live_throughout;
  };
  const std::int64_t t = 8;
  const Case cases[] = {
      {"a cell folds", t, {{0, t - 1}}, {{0, +1}}, t - 1},
      {"insert folds, erase elsewhere", t, {{0, t - 1}}, {{0, +1}, {1, -1}}, t - 1},
      {"insert, erase elsewhere", t, {{2, 5}}, {{0, +1}, {1, -1}}, 5},
      {"erase folds negative", t, {{1, 2 * t}, {0, -(t - 1)}}, {{0, -1}}, t},
      {"every add folds", 1, {{0, 9}}, {{1, +1}, {2, -1}, {2, +1}, {0, -1}}, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeamedCounter counter;
    Worker workers[kWorkers];
    const SeamedRead r = read_while_changing(counter, workers, c.threshold, c.before, c.during,
                                             [&] { return counter.exact(); });
    ASSERT_TRUE(r.stopped) << "exact() never reached its seam";
    EXPECT_GE(static_cast<std::int64_t>(r.read), c.live_throughout)
        << "read " << r.read << " while " << c.live_throughout << " entries were live throughout";
    EXPECT_EQ(counter.exact(), static_cast<std::uint64_t>(r.at_rest));
  }
}

// exact_or_below() is never above the count at the moment between its
// passes, whatever lands there: an insert and the erase that cancels it in
// other cells make exact() read high, by one for each such pair, and must not
// make this one read high. At rest both are exact.
TEST(StripedCounter, ExactOrBelowIsNotAboveTheCountWhileOthersChurn) {
  struct Case {
    const char* what;
    std::int64_t threshold;
    std::vector<Change> before;  // complete before the call
    std::vector<Change> during;  // while the call is stopped between its passes
  };
  const std::int64_t t = 8;
  const Case cases[] = {
      {"insert, erase elsewhere", t, {{2, 5}}, {{0, +1}, {1, -1}}},
      {"pairs, every add folds",
       1,
       {{0, 10}},
       {{1, +1}, {2, -1}, {1, +1}, {2, -1}, {1, +1}, {2, -1}}},
      {"a cell folds", t, {{0, t - 1}}, {{0, +1}, {1, -1}}},
      {"erases only", t, {{0, 10}}, {{1, -3}}},
      {"inserts only", 1, {{0, 4}}, {{1, +3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SeamedCounter counter;
    Worker workers[kWorkers];
    const SeamedRead r = read_while_changing(counter, workers, c.threshold, c.before, c.during,
                                             [&] { return counter.exact_or_below(); });
    ASSERT_TRUE(r.stopped) << "exact_or_below() never reached its seam";
    // Every change in `during` lands after the first pass, so the count at
    // the moment between the passes is the count before them.
    EXPECT_LE(static_cast<std::int64_t>(r.read), r.count_before)
        << "read " << r.read << " with " << r.count_before << " counted when its first pass ended";
    EXPECT_EQ(counter.exact_or_below(), static_cast<std::uint64_t>(r.at_rest));
    EXPECT_EQ(counter.exact(), static_cast<std::uint64_t>(r.at_rest));
  }
}

// Two threads share a cell. One erases an entry, takes its cell's unfolded
// part to -threshold and reads the cell for a fold; before it claims the
// fold, the other inserts `threshold` entries into the same cell, so the net
// the fold moves is stale by as much. That fold must be followed by another
// one: at rest, a thread of a third cell must see the total within
// threshold of the count (its own cell is fully folded).
TEST(StripedCounter, AFoldOfAStaleNetIsCorrectedBeforeTheAddReturns) {
  const std::int64_t t = 8;
  SeamedCounter counter;
  Worker third;
  Worker first;
  std::unique_ptr<Worker> sharer;
  while (!sharer || sharer->stripe() != first.stripe()) sharer = std::make_unique<Worker>();
  ASSERT_NE(third.stripe(), first.stripe());
  auto add_n = [&](Worker& worker, std::int64_t n, std::int64_t delta) {
    worker.run([&] {
      for (std::int64_t i = 0; i < n; ++i) counter.add(delta, t);
    });
  };
  add_n(third, 2 * t, +1);  // folded in full: the third cell holds nothing unfolded
  add_n(first, t - 1, -1);  // erases of those entries: the shared cell is at -(t - 1)
  bool stopped = false;
  TestSeams::claim_hook = [&] {
    stopped = true;
    add_n(*sharer, t, +1);  // the shared cell's net is back at 0
  };
  add_n(first, 1, -1);
  TestSeams::claim_hook = nullptr;
  ASSERT_TRUE(stopped) << "the erase did not fold";
  const std::uint64_t count = 2 * t - t + t;
  EXPECT_EQ(counter.exact(), count);
  std::uint64_t estimate = 0;
  third.run([&] { estimate = counter.local_estimate(); });
  EXPECT_LE(estimate, count);
  EXPECT_LT(count - estimate, static_cast<std::uint64_t>(t))
      << "the third cell's estimate " << estimate << " lags the count " << count
      << " by a threshold or more";
}

}  // namespace
