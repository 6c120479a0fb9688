// The command-line parsing of lfm_soak and lfm_bench (tools/cli): what each
// value form reads as, and the message of each way a command line is wrong.

#include "../../tools/cli/command_line.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using lfm::cli::Args;
using lfm::cli::DecimalRange;
using lfm::cli::UsageError;

// The message of the UsageError that `f` throws, or "" if it throws none.
template <class F>
std::string usage_error(F f) {
  // Only UsageError is caught, so an exception of another type escapes and fails the calling test
  // instead of passing for a message.
  try {
    f();
  } catch (const UsageError& e) {
    return e.what();
  }
  // An empty string stands for "nothing thrown", which works because the messages the tests expect
  // are not empty.
  return "";
}

// Reads a command line of --n VALUE (an integer 1..64), --list VALUE and the
// flag --flag into "name=value" lines.
std::vector<std::string> walk(const std::vector<std::string>& arguments) {
  std::vector<std::string> seen;
  // next() moves to an option and value() takes what belongs to it: with {"--n", "3", "--flag"},
  // value() consumes "3", so the following next() lands on --flag.
  Args args(arguments);
  while (args.next()) {
    const std::string& opt = args.option();
    if (opt == "--n") {
      seen.push_back("n=" + std::to_string(lfm::cli::parse_uint(opt, args.value(), 1, 64)));
    } else if (opt == "--list") {
      std::string joined;
      // The brackets make the split visible in one string: "a=b,c" becomes [a=b][c], while a list
      // left whole would read [a=b,c].
      for (const std::string& e : lfm::cli::parse_list(opt, args.value())) joined += "[" + e + "]";
      seen.push_back("list=" + joined);
    } else if (opt == "--flag") {
      // Asks for the refusal of an inline value; without this call "--flag=yes" would pass as a
      // plain flag.
      args.no_value();
      seen.emplace_back("flag");
    } else {
      args.unknown();
    }
  }
  return seen;
}

TEST(CommandLine, OptionsReadTheirValuesInlineOrFromTheNextArgument) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> seen;
  };
  // After the inline form "--n=64" the next argument is again an option, whereas "--n" followed by
  // "1" uses up two arguments.
  const Case cases[] = {
      {{}, {}},
      {{"--n", "3", "--flag"}, {"n=3", "flag"}},
      {{"--n=64", "--flag", "--n", "1"}, {"n=64", "flag", "n=1"}},
      // Only the first '=' ends the name; a value may hold another.
      {{"--list=a=b,c"}, {"list=[a=b][c]"}},
      // A value that starts with a single dash is a value.
      {{"--list", "-x,y"}, {"list=[-x][y]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(walk(c.args), c.seen);
  }
}

TEST(CommandLine, EachWayToGetACommandLineWrongHasItsMessage) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // A following argument that starts with two dashes counts as a missing value, but "-3" is taken
  // as the value and refused by parse_uint. Digits too long for 64 bits are reported as out of
  // range, as typed, not as a malformed number.
  const Case cases[] = {
      {{"--n"}, "--n needs a value"},
      // A forgotten value does not swallow the option after it.
      {{"--n", "--flag"}, "--n needs a value"},
      {{"--flag=yes"}, "--flag takes no value"},
      {{"--flag", "--frob=1"}, "unknown option '--frob=1'"},
      {{"stray"}, "unknown option 'stray'"},
      {{"--n", "abc"}, "--n: 'abc' is not a non-negative integer (expected 1..64)"},
      {{"--n", ""}, "--n: '' is not a non-negative integer (expected 1..64)"},
      {{"--n", "-3"}, "--n: '-3' is not a non-negative integer (expected 1..64)"},
      {{"--n", "+3"}, "--n: '+3' is not a non-negative integer (expected 1..64)"},
      {{"--n", "3x"}, "--n: '3x' is not a non-negative integer (expected 1..64)"},
      {{"--n", "0"}, "--n: 0 is out of range 1..64"},
      {{"--n", "65"}, "--n: 65 is out of range 1..64"},
      {{"--n", "99999999999999999999999"}, "--n: 99999999999999999999999 is out of range 1..64"},
      {{"--list", "a,,b"}, "--list: 'a,,b' has an empty entry (expected a comma-separated list)"},
      {{"--list", "a,"}, "--list: 'a,' has an empty entry (expected a comma-separated list)"},
      {{"--list="}, "--list: '' has an empty entry (expected a comma-separated list)"},
      {{"--list", "a,b,a"}, "--list: 'a' is listed twice in 'a,b,a'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The lines walk returns are dropped, as the message alone matters. A command line wrongly
    // accepted yields "" and so fails the comparison.
    EXPECT_EQ(usage_error([&] { walk(c.args); }), c.message);
  }
}

TEST(CommandLine, IntegersTakeTheirWholeRangeBoundsIncluded) {
  EXPECT_EQ(lfm::cli::parse_uint("--x", "0", 0, UINT64_MAX), 0u);
  EXPECT_EQ(lfm::cli::parse_uint("--x", "18446744073709551615", 0, UINT64_MAX), UINT64_MAX);
  // This is UINT64_MAX + 1. Arithmetic that wrapped would turn it into 0, which lies inside the
  // range, so the overflow has to be noticed while the digits are read.
  EXPECT_EQ(usage_error([] { lfm::cli::parse_uint("--x", "18446744073709551616", 0, UINT64_MAX); }),
            "--x: 18446744073709551616 is out of range 0..18446744073709551615");
  // Equal bounds leave a range of one value, which is accepted because both ends are included.
  EXPECT_EQ(lfm::cli::parse_uint("--x", "7", 7, 7), 7u);
}

TEST(CommandLine, DecimalsAreFiniteAndWithinTheirRange) {
  // The second field says whether the lower bound itself is allowed: false reads as "greater than
  // 0" and refuses 0, true reads as "at least 0" and takes it. An infinite upper bound drops out
  // of the message, and the last field names the unit.
  const DecimalRange positive{0, false, std::numeric_limits<double>::infinity(), "seconds"};
  const DecimalRange capped{0, true, 100, ""};
  struct Case {
    const char* text;
    const DecimalRange* range;
    double value;         // when accepted
    const char* message;  // when refused
  };
  // 1e999 is a well-formed number too large for a double, so it gets the range message. "inf" is
  // refused as no number, even under a range whose upper bound is infinite.
  const Case cases[] = {
      {"0.5", &positive, 0.5, ""},
      {"1e3", &positive, 1000, ""},
      {"0", &capped, 0, ""},
      {"100", &capped, 100, ""},
      // The shortest text that reads back as a double reads back exactly.
      {"0.1", &capped, 0.1, ""},
      {"0", &positive, 0, "--x: 0 must be greater than 0"},
      {"-5", &positive, 0, "--x: -5 must be greater than 0"},
      {"-0.001", &capped, 0, "--x: -0.001 must be at least 0 and at most 100"},
      {"100.5", &capped, 0, "--x: 100.5 must be at least 0 and at most 100"},
      {"1e999", &capped, 0, "--x: 1e999 must be at least 0 and at most 100"},
      {"1x", &positive, 0, "--x: '1x' is not a number of seconds (it must be greater than 0)"},
      {"", &positive, 0, "--x: '' is not a number of seconds (it must be greater than 0)"},
      {"inf", &positive, 0, "--x: 'inf' is not a number of seconds (it must be greater than 0)"},
      {"nan", &capped, 0, "--x: 'nan' is not a number (it must be at least 0 and at most 100)"},
      {" 1", &capped, 0, "--x: ' 1' is not a number (it must be at least 0 and at most 100)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty message marks a case to be accepted; in the refused cases the value 0 is a filler
    // that is not compared.
    if (*c.message == '\0') {
      // The comparison is exact, with no tolerance: "0.1" must give the same double as the literal
      // 0.1.
      EXPECT_EQ(lfm::cli::parse_decimal("--x", c.text, *c.range), c.value);
    } else {
      EXPECT_EQ(usage_error([&] { lfm::cli::parse_decimal("--x", c.text, *c.range); }), c.message);
    }
  }
}

TEST(CommandLine, SplitKeepsEmptyEntries) {
  // The number of entries is the number of commas plus one, so empty text gives one empty entry,
  // not an empty list. That fits the refusal of "--list=" above for an empty entry.
  EXPECT_EQ(lfm::cli::split(""), (std::vector<std::string>{""}));
  EXPECT_EQ(lfm::cli::split("50,,25"), (std::vector<std::string>{"50", "", "25"}));
  EXPECT_EQ(lfm::cli::split("a,"), (std::vector<std::string>{"a", ""}));
}

}  // namespace
