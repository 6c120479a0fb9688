// End to end: the driver's standard output, byte for byte where it is fixed,
// and the shape of the stress report with its three counts equal.

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "test_scale.hpp"

namespace {

#ifdef LFM_DRIVER_PATH

struct RunResult {
  std::string out;
  int status;
};

RunResult run_driver() {
  RunResult result{{}, -1};
  FILE* pipe = popen(LFM_DRIVER_PATH, "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  result.status = pclose(pipe);
  return result;
}

const std::string kSingleThreadReport =
    "\u2713 Single-thread test finished\n"
    "\n"
    "Final size: 2\n"
    "Verifying invariants...\n"
    " size() = 2\n"
    " keys() = 2\n"
    " entries() = 2\n"
    "\u2713 Invariants OK\n"
    "\n";

TEST(DriverOutput, ReportIsExactAndCountsAgreeOnEveryRun) {
  const std::regex stress_report(
      "\u2713 Multi-thread test finished\n"
      "\n"
      "Final size: ([0-9]+)\n"
      "Verifying invariants...\n"
      " size\\(\\) = ([0-9]+)\n"
      " keys\\(\\) = ([0-9]+)\n"
      " entries\\(\\) = ([0-9]+)\n"
      "\u2713 Invariants OK\n"
      "\n");
  const int runs = lfm::test::scaled(20, 3);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    const RunResult result = run_driver();
    ASSERT_EQ(result.status, 0) << result.out;
    ASSERT_GE(result.out.size(), kSingleThreadReport.size());
    ASSERT_EQ(result.out.substr(0, kSingleThreadReport.size()), kSingleThreadReport);
    std::smatch m;
    const std::string rest = result.out.substr(kSingleThreadReport.size());
    ASSERT_TRUE(std::regex_match(rest, m, stress_report)) << rest;
    EXPECT_EQ(m[1], m[2]);
    EXPECT_EQ(m[2], m[3]);
    EXPECT_EQ(m[3], m[4]);
  }
}

#else
TEST(DriverOutput, DISABLED_DriverNotBuilt) {}
#endif

}  // namespace
