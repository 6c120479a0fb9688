#pragma once

// Leak bookkeeping of the fault tests: the map's tables, bucket arrays and
// node blocks are its only over-aligned allocations, and the replacement
// operator new counts those while they are live (alloc_faults.hpp), so a
// scope that gives back all it took leaves the count where it found it. In
// builds without LeakSanitizer too, and at once rather than at exit.

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <lock_free_map/lock_free_map.hpp>

#include "alloc_faults.hpp"

namespace lfm::test {

// The epoch domain and the calling thread's epoch record are made at the
// thread's first map operation and kept for good: make them before a count
// starts.
inline void make_epoch_record() { LockFreeMap<int, int>(1).insert(1, 1); }

// Expects, when it goes out of scope, as many over-aligned allocations live
// as when it was made (after make_epoch_record()). `what` says what a
// difference means.
class ExpectNoTableOrBucketLeft {
 public:
  explicit ExpectNoTableOrBucketLeft(std::string what = "tables or buckets leaked")
      : what_(std::move(what)) {
    make_epoch_record();
    live_before_ = alloc::live_aligned();
  }
  ~ExpectNoTableOrBucketLeft() {
    if (expecting_) {
      EXPECT_EQ(alloc::live_aligned(), live_before_) << what_;
    }
  }
  ExpectNoTableOrBucketLeft(const ExpectNoTableOrBucketLeft&) = delete;
  ExpectNoTableOrBucketLeft& operator=(const ExpectNoTableOrBucketLeft&) = delete;

  // The scope keeps what it allocated (an operation that succeeded): no
  // check at its end.
  void dismiss() { expecting_ = false; }

 private:
  std::string what_;
  std::int64_t live_before_ = 0;
  bool expecting_ = true;
};

}  // namespace lfm::test
