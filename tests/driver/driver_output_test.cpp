// End to end: the driver's standard output, byte for byte where it is fixed,
// and the shape of the stress report with its three counts equal.

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_scale.hpp"

namespace {

#ifdef LFM_DRIVER_PATH

// Each pass runs the driver as a child process, collects its output and cuts it at the length of
// the fixed single-thread report. The head must equal that report; the tail goes through shape_of,
// which parts wording from digits so that counts free to vary can still be compared. Without
// LFM_DRIVER_PATH, only a disabled placeholder test is compiled.
struct RunResult {
  std::string out;
  int status;
};

RunResult run_driver() {
  // Stays -1 if popen fails, so the caller's check for status 0 rejects the run.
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

// The stress report with its numbers replaced by '#', and the numbers.
struct Shape {
  std::string text;
  std::vector<std::string> numbers;
};

// Each unbroken run of digits becomes one '#': " keys() = 192" gives the text " keys() = #" and
// the number "192".
Shape shape_of(const std::string& report) {
  Shape shape;
  for (size_t i = 0; i < report.size();) {
    // The check mark's UTF-8 bytes can be negative as plain char, which isdigit must not receive.
    if (std::isdigit(static_cast<unsigned char>(report[i])) != 0) {
      size_t j = i;
      while (j < report.size() && std::isdigit(static_cast<unsigned char>(report[j])) != 0) ++j;
      shape.numbers.push_back(report.substr(i, j - i));
      shape.text += '#';
      i = j;
    } else {
      shape.text += report[i++];
    }
  }
  return shape;
}

TEST(DriverOutput, ReportIsExactAndCountsAgreeOnEveryRun) {
  const std::string stress_shape =
      "\u2713 Multi-thread test finished\n"
      "\n"
      "Final size: #\n"
      "Verifying invariants...\n"
      " size() = #\n"
      " keys() = #\n"
      " entries() = #\n"
      "\u2713 Invariants OK\n"
      "\n";
  const int runs = lfm::test::scaled(20, 3);
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    const RunResult result = run_driver();
    ASSERT_EQ(result.status, 0) << result.out;
    // Must come before the substr below that starts at this size: it throws if the output is
    // shorter.
    ASSERT_GE(result.out.size(), kSingleThreadReport.size());
    ASSERT_EQ(result.out.substr(0, kSingleThreadReport.size()), kSingleThreadReport);
    const Shape stress = shape_of(result.out.substr(kSingleThreadReport.size()));
    ASSERT_EQ(stress.text, stress_shape);
    ASSERT_EQ(stress.numbers.size(), 4u);
    EXPECT_EQ(stress.numbers[0], stress.numbers[1]);
    EXPECT_EQ(stress.numbers[1], stress.numbers[2]);
    EXPECT_EQ(stress.numbers[2], stress.numbers[3]);
  }
}

#else
TEST(DriverOutput, DISABLED_DriverNotBuilt) {}
#endif

}  // namespace
