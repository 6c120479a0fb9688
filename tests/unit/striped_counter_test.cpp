// The striped counter: exact at rest, and a thread's own estimate lags other
// threads' unfolded changes by less than the fold threshold per thread.

#include <cstdint>
#include <semaphore>
#include <thread>

#include <gtest/gtest.h>

#include <lock_free_map/striped_counter.hpp>

#include "start_latch.hpp"

namespace {

using lfm::detail::StripedCounter;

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

}  // namespace
