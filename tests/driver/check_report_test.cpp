// A failed driver check names the condition, the function and the location
// on standard error, keeps what was already printed, and fails the process;
// a passing check neither reports nor ends anything.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "check.hpp"

namespace {

void verify_counts(std::uint64_t s, std::uint64_t k) {
  std::cout << "printed before the check\n";
  LFM_CHECK(k <= s);
}

TEST(CheckReportDeathTest, FailedCheckNamesConditionFunctionAndLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(verify_counts(1, 2), testing::ExitedWithCode(EXIT_FAILURE),
              "check_report_test\\.cpp:[0-9]+: verify_counts: Check `k <= s' failed\\.");
}

// Runs verify_counts(s, k) in a child whose stdout and stderr are pipes (so
// stdout is fully buffered) and returns what each received. A child whose
// check passes flushes its stdout and exits with status 0.
struct ChildOutput {
  std::string out;
  std::string err;
  int status;
};

std::string drain(int fd) {
  std::string text;
  char buffer[1024];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fd);
  return text;
}

ChildOutput run_child(std::uint64_t s, std::uint64_t k) {
  int out_pipe[2];
  int err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {{}, {}, -1};
  const pid_t child = fork();
  if (child == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    close(out_pipe[0]);
    close(err_pipe[0]);
    verify_counts(s, k);
    std::cout.flush();
    std::_Exit(0);  // reached only when the check passed
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  ChildOutput result{drain(out_pipe[0]), drain(err_pipe[0]), -1};
  waitpid(child, &result.status, 0);
  return result;
}

TEST(CheckReport, PassingCheckDoesNothing) {
  const ChildOutput child = run_child(2, 2);
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << "a passing check ended the process";
  EXPECT_EQ(child.out, "printed before the check\n");
  EXPECT_EQ(child.err, "") << "a passing check reported something";
}

TEST(CheckReport, StdoutWrittenBeforeAFailureReachesAPipe) {
  const ChildOutput child = run_child(0, 1);
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), EXIT_FAILURE);
  EXPECT_EQ(child.out, "printed before the check\n");
  EXPECT_NE(child.err.find("verify_counts: Check `k <= s' failed."), std::string::npos)
      << child.err;
}

}  // namespace
