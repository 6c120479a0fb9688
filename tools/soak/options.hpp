// Command line of lfm_soak.  Every value is checked in full: a bad one is a
// UsageError, which main turns into a message and exit status 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../cli/command_line.hpp"
#include "operations.hpp"

namespace lfm::soak {

using cli::UsageError;
// Percentages of the operations, sum 100.
using test::Mix;
// Sizes the percentage array in parse_mix and is the longest list it accepts. The return there
// reads pct[0] to pct[9] by hand, so a new operation kind needs changes in that return, the table
// below and the help text together.
inline constexpr std::size_t kMixParts = test::kPointOpKinds;

// Percentages stand in the order the help text gives for --mix: insert, find, update, erase, then
// the six optional ones. The name is what the user types, matched exactly.
struct NamedMix {
  const char* name;
  Mix mix;
};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Its first entry is the default mix, so reordering the rows changes what a run
// without --mix does. Rows are not checked in code: each must add up to 100 by hand.
inline const std::vector<NamedMix>& named_mixes() {
  static const std::vector<NamedMix> mixes = {
      {"balanced", {15, 15, 10, 10, 10, 10, 5, 10, 10, 5}},
      {"read-heavy", {5, 55, 5, 5, 5, 5, 0, 5, 5, 10}},
      {"write-heavy", {20, 5, 15, 15, 10, 10, 5, 10, 10, 0}},
      // Insert/erase only: tombstones pile up and force same-size rebuilds.
      {"churn", {45, 10, 0, 45, 0, 0, 0, 0, 0, 0}},
      // Read-modify-write operations racing each other and erases.
      {"counters", {5, 10, 0, 5, 5, 20, 10, 20, 25, 0}},
  };
  return mixes;
}

// The initialisers are the defaults for options not given. The help text repeats them as plain
// words, so change both together.
struct Options {
  unsigned threads = 4;
  double seconds = 10.0;     // used unless ops > 0
  std::uint64_t ops = 0;     // total over all threads; 0 = run for `seconds`
  std::uint32_t keys = 512;  // keys are 0 .. keys-1
  std::uint64_t capacity = 1;
  // Mix and name come from the same entry, so the name describes the percentages even when --mix
  // is absent.
  Mix mix = named_mixes().front().mix;
  std::string mix_name = named_mixes().front().name;
  std::uint64_t seed = 1;
  bool check = false;
  std::uint32_t window = 2000;    // ops per thread between two quiescent points
  std::uint32_t fresh_every = 4;  // windows per map; 0 = one map for the whole run
  double stall_seconds = 120.0;   // no progress for this long = failure
  // The map's key and value types: int (LockFreeMap<int, int>), u64
  // (<uint64_t, uint64_t>) or i64 (<int64_t, int64_t>).
  std::string types = "int";
  bool help = false;
};

inline constexpr const char* kTypeNames[] = {"int", "u64", "i64"};

// Six bits hold 0 to 63, which is exactly 64 threads; a higher limit would need a wider field in
// the written values.
inline constexpr unsigned kMaxThreads = 64;          // values written encode the thread in 6 bits
inline constexpr std::uint32_t kMaxKeys = 1u << 24;  // three per-key state arrays are kept
inline constexpr std::uint64_t kMaxCapacity = 1ull << 26;

// The limits are literals here, not taken from the constants: 16777216 is 1 << 24 and 67108864 is
// 1 << 26.
inline const char* usage_text() {
  return "usage: lfm_soak [options]\n"
         "  --threads N       worker threads, 1..64 (default 4)\n"
         "  --seconds S       run for S seconds, S > 0 (default 10)\n"
         "  --ops N           run N operations in total instead of a duration\n"
         "  --keys N          keys 0..N-1 (u64, i64: the N first 64-bit test keys),\n"
         "                    1 <= N <= 16777216 (default 512)\n"
         "  --capacity N      initial capacity of every map, 1 <= N <= 67108864 (default 1)\n"
         "  --mix I,F,U,E[,IA,CX,EE,M,UP,C]\n"
         "                    percentages (sum 100) of insert, find, update, erase and, if\n"
         "                    given, insert_or_assign, compare_exchange, erase_if_equal,\n"
         "                    modify, upsert, contains; or one of balanced, read-heavy,\n"
         "                    write-heavy, churn, counters (default balanced)\n"
         "  --seed N          seed of the operation sequences (default 1)\n"
         "  --check           record every window and check it for linearizability\n"
         "  --window N        operations per thread between two quiescent points (default 2000)\n"
         "  --fresh-every N   start over on a new map every N windows, 0 = never (default 4)\n"
         "  --stall-seconds S fail if no operation completes for S seconds (default 120)\n"
         "  --types T         the map's key and value types: int (int, int), u64 (uint64_t,\n"
         "                    uint64_t) or i64 (int64_t, int64_t), with 64-bit keys and values\n"
         "                    that differ in one half only (default int)\n"
         "  --help, -h        print this text\n"
         "Every value may also be written --option=VALUE.\n"
         "Exit status: 0 no violation, 1 violation (counterexample on stderr), 2 bad usage.\n";
}

namespace detail {

// Tries the known names first, then a list of 4 or kMixParts numbers. The name argument is written
// only on success. For example, "40,30,20,10" gives those four percentages, zero for the other
// six, and the text itself as the name.
inline Mix parse_mix(std::string_view text, std::string& name) {
  for (const NamedMix& m : named_mixes()) {
    if (text == m.name) {
      name = m.name;
      return m.mix;
    }
  }
  const std::vector<std::string> parts = cli::split(text);
  bool numeric = parts.size() == 4 || parts.size() == kMixParts;
  // Lets through only parts of one to three digits, so signs, blanks and empty parts get the
  // message naming the known mixes. A part such as 101 passes here and is left to the 0 to 100
  // range given to parse_uint.
  for (const std::string& p : parts)
    numeric = numeric && !p.empty() && p.size() <= 3 &&
              p.find_first_not_of("0123456789") == std::string_view::npos;
  if (!numeric) {
    std::string known;
    for (const NamedMix& m : named_mixes())
      known += std::string(known.empty() ? "" : ", ") + m.name;
    throw UsageError("--mix: '" + std::string(text) +
                     "' is neither I,F,U,E[,IA,CX,EE,M,UP,C] percentages nor a known mix (" +
                     known + ")");
  }
  // The zero fill matters: a four-part list never touches the last six entries.
  unsigned pct[kMixParts] = {};
  unsigned sum = 0;
  for (std::size_t i = 0; i < parts.size(); ++i)
    sum += pct[i] = static_cast<unsigned>(cli::parse_uint("--mix", parts[i], 0, 100));
  // "50,50,50,50" has valid parts but adds up to 200 and ends here.
  if (sum != 100)
    throw UsageError("--mix: percentages " + std::string(text) + " add up to " +
                     std::to_string(sum) + ", not 100");
  name = std::string(text);
  return Mix{pct[0], pct[1], pct[2], pct[3], pct[4], pct[5], pct[6], pct[7], pct[8], pct[9]};
}

}  // namespace detail

// Options are handled from left to right, so a repeated one overrides the earlier value. --help
// does not end the loop, so a bad option after it still throws.
inline Options parse_options(const std::vector<std::string>& arguments) {
  Options o;
  // Needed because the stored values cannot show whether an option was given: --seconds 10 equals
  // the default.
  bool seconds_given = false, ops_given = false;
  // Shared by --seconds and --stall-seconds; the lower bound of 0 is itself excluded.
  const cli::DecimalRange seconds{0, false, cli::DecimalRange{}.hi, "seconds"};
  cli::Args args(arguments);
  while (args.next()) {
    const std::string& opt = args.option();
    if (opt == "--threads") {
      o.threads = static_cast<unsigned>(cli::parse_uint(opt, args.value(), 1, kMaxThreads));
    } else if (opt == "--seconds") {
      o.seconds = cli::parse_decimal(opt, args.value(), seconds);
      seconds_given = true;
    } else if (opt == "--ops") {
      // Starts at 1 because 0 in Options means that the run is timed.
      o.ops = cli::parse_uint(opt, args.value(), 1, UINT64_MAX);
      ops_given = true;
    } else if (opt == "--keys") {
      o.keys = static_cast<std::uint32_t>(cli::parse_uint(opt, args.value(), 1, kMaxKeys));
    } else if (opt == "--capacity") {
      o.capacity = cli::parse_uint(opt, args.value(), 1, kMaxCapacity);
    } else if (opt == "--mix") {
      o.mix = detail::parse_mix(args.value(), o.mix_name);
    } else if (opt == "--seed") {
      o.seed = cli::parse_uint(opt, args.value(), 0, UINT64_MAX);
    } else if (opt == "--check") {
      args.no_value();
      o.check = true;
    } else if (opt == "--window") {
      o.window = static_cast<std::uint32_t>(cli::parse_uint(opt, args.value(), 1, 1u << 24));
    } else if (opt == "--fresh-every") {
      // Unlike --window, this accepts 0, which keeps one map for the whole run.
      o.fresh_every = static_cast<std::uint32_t>(cli::parse_uint(opt, args.value(), 0, UINT32_MAX));
    } else if (opt == "--stall-seconds") {
      o.stall_seconds = cli::parse_decimal(opt, args.value(), seconds);
    } else if (opt == "--types") {
      o.types = args.value();
      bool known = false;
      // Compares the characters, since o.types is a std::string; the match is exact and case
      // matters.
      for (const char* name : kTypeNames) known = known || o.types == name;
      if (!known) throw UsageError("--types: '" + o.types + "' is not one of int, u64, i64");
    } else if (opt == "--help" || opt == "-h") {
      args.no_value();
      o.help = true;
    } else {
      args.unknown();
    }
  }
  // Checked after the loop so that the order of the two options does not matter. With --ops alone,
  // seconds keeps its default of 10 but is not used.
  if (seconds_given && ops_given) throw UsageError("--seconds and --ops exclude each other");
  return o;
}

}  // namespace lfm::soak
