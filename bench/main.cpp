// lfm_bench: throughput, memory and latency of lfm::LockFreeMap<int,int>
// (and of lfm::LockFreeMap<std::uint64_t,std::uint64_t> on the 64-bit
// workloads, where the headers support it) against peer concurrent maps and
// the "limit" array on fixed workloads.
// Markdown tables go to stdout, progress to stderr, one CSV row per
// (workload, map, thread count) to --csv.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../tools/cli/command_line.hpp"
#include "harness.hpp"
#include "maps.hpp"
#include "workloads.hpp"

#if LFM_BENCH_HAVE_MAP_VERSION
#include "map_version.hpp"
#endif
#ifndef LFM_BENCH_MAP_COMMIT
// Stands in when neither the build nor map_version.hpp defines the commit. It must stay a string
// literal, because print_tables and csv_text stream it straight into their headers.
#define LFM_BENCH_MAP_COMMIT "unknown"
#endif

namespace bench {
namespace {

// Settings of one invocation. parse fills workloads, threads and maps before it reads the
// arguments, so those three are empty just in a default-constructed object such as the one
// usage_text uses to print the scalar defaults.
struct Options {
  std::vector<std::string> workloads;
  std::vector<int> threads;
  int runs = 3;
  double scale = 1.0;
  std::vector<std::string> maps;
  std::string csv;
  std::uint64_t seed = 42;
  // L-grow ignores `threads` and runs this many finders plus one inserter, so 7 finders give a row
  // with 8 threads.
  int lgrow_finders = 7;
  // 0 means no cap. A capped run stops early and reports fewer operations than planned, which
  // shows up as Row::completed below 1.
  double max_seconds = 0;
  bool child = false;  // run one workload once and print a RESULT line (see run_in_child)
};

// One runnable map behind a common signature. The adapter's types are hidden in `run`, so parse,
// main_impl and child_main can pick a map by name at run time although each adapter is a separate
// template.
struct MapEntry {
  std::string name;
  // Runs M<int, int> on the int workloads and M<std::uint64_t, std::uint64_t>
  // on the 64-bit ones; only the first where `wide` is false.
  std::function<RunResult(const WorkloadData&, int)> run;
  const char* collide;  // where W-collide's keys land in this map
  bool wide;            // built for the 64-bit workloads
};

// Why ours is not built for the 64-bit workloads (when it is not).
constexpr const char* kOursNotWide =
    "the map headers refuse 64-bit keys and values: CMake's check LFM_BENCH_HAVE_OURS64 failed";

// Builds the runnable entries. The order of the add calls is the default run order and therefore
// the column order of the tables. A map added here also needs an entry under the same name in
// known_maps, since parse checks --maps against that list.
std::vector<MapEntry> compiled_maps() {
  std::vector<MapEntry> v;
  auto add = [&]<template <class, class> class M>() {
    using Narrow = M<int, int>;
    // The branch not taken is discarded at compile time, so M<std::uint64_t, std::uint64_t> is
    // never instantiated for an adapter that cannot be built with 64-bit types.
    if constexpr (kBuiltWide<M>) {
      using Wide = M<std::uint64_t, std::uint64_t>;
      v.push_back({Narrow::kName,
                   [](const WorkloadData& d, int t) {
                     // The key width is decided per call from the workload's kind, so a single
                     // entry, and a single name on the command line, serves both int and 64-bit
                     // workloads.
                     return is_wide(d.kind) ? run_once<Wide>(d, t) : run_once<Narrow>(d, t);
                   },
                   Narrow::kCollide, true});
    } else {
      v.push_back({Narrow::kName,
                   [](const WorkloadData& d, int t) { return run_once<Narrow>(d, t); },
                   Narrow::kCollide, false});
    }
  };
#if LFM_BENCH_HAVE_OURS
  // The lambda takes its adapter as a template argument and has no parameter to deduce it from,
  // hence the explicit operator() call.
  add.operator()<OursMap>();
  add.operator()<OursMixingMap>();
#endif
#if LFM_BENCH_HAVE_TBB
  add.operator()<TbbMap>();
#endif
#if LFM_BENCH_HAVE_CUCKOO
  add.operator()<CuckooMap>();
#endif
#if LFM_BENCH_HAVE_XENIUM
  add.operator()<XeniumMap>();
#endif
  add.operator()<StdLockedMap>();
  add.operator()<LimitMap>();
  return v;
}

// Every map the harness knows, in table order, with the reason it is missing
// from this build (nullptr when it is built).
struct KnownMap {
  const char* name;
  const char* missing;
};

// Must agree with compiled_maps: the same LFM_BENCH_HAVE_* macros guard both lists. parse accepts
// a map whose `missing` is null, and main_impl then dereferences its lookup in the compiled
// entries without testing for the end.
const std::vector<KnownMap>& known_maps() {
  static const std::vector<KnownMap> v = {
#if LFM_BENCH_HAVE_OURS
    {"ours", nullptr},
    {"ours_mixing", nullptr},
#else
    {"ours", "include/lock_free_map/lock_free_map.hpp not present"},
    {"ours_mixing", "include/lock_free_map/lock_free_map.hpp not present"},
#endif
#if LFM_BENCH_HAVE_TBB
    {"tbb", nullptr},
#else
    {"tbb", "package libtbb-dev not installed"},
#endif
#if LFM_BENCH_HAVE_CUCKOO
    {"cuckoo", nullptr},
#else
    {"cuckoo", "package libcuckoo-dev not installed"},
#endif
#if LFM_BENCH_HAVE_XENIUM
    {"xenium", nullptr},
#else
    {"xenium", "package libxenium-dev not installed"},
#endif
    {"std_shared_mutex", nullptr},
    {"limit", nullptr},
  };
  return v;
}

// Goes to stderr so that stdout carries nothing but the Markdown report and can be redirected to a
// file.
void print_skipped() {
  for (const KnownMap& m : known_maps())
    if (m.missing) std::cerr << "skipped: " << m.name << " (" << m.missing << ")\n";
}

// A bad command line: main prints the message and exits with status 2
// before anything is generated or timed.
using lfm::cli::UsageError;

// Far more threads than any machine we measure on has cores; it keeps a typo
// such as 100000 from trying to start that many threads.
constexpr std::uint64_t kMaxThreads = 1024;
// L-grow runs the finders plus one inserting thread.
constexpr std::uint64_t kMaxLgrowFinders = kMaxThreads - 1;
constexpr std::uint64_t kMaxRuns = 1000;
// At scale 100 W-grow inserts 1.6e9 distinct keys, still within int; much
// more would wrap the keys around.
constexpr double kMaxScale = 100;
// One day. Far beyond any useful cap, and small enough that the deadline
// (seconds converted to clock ticks) cannot overflow.
constexpr double kMaxSeconds = 86400;
// W-churn thread t owns the keys t*K .. t*K+K-1 (K = 5,000,000 x scale), so
// threads x K must not exceed the number of non-negative ints.
constexpr std::uint64_t kChurnKeysPerThread = 5'000'000;
// The addition is done in 64 bits, as INT_MAX + 1 would overflow an int. The value is 2147483648,
// the count of ints from 0 to INT_MAX.
constexpr std::uint64_t kKeyLimit = std::uint64_t{INT_MAX} + 1;

// hardware_concurrency may return 0 when the count is unknown. The floor of 1 keeps
// default_threads from offering a run with no threads.
unsigned hardware_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

// The default thread counts: 1, 2, 4, 8 and every hardware thread.
std::vector<int> default_threads() {
  // Capped at the limit --threads enforces, so the default list would also be accepted if it were
  // typed by hand.
  const auto hc = static_cast<int>(std::min<std::uint64_t>(hardware_threads(), kMaxThreads));
  // The set sorts the counts and drops duplicates: 8 hardware threads give 1, 2, 4, 8, while 6
  // give 1, 2, 4, 6, 8.
  const std::set<int> t = {1, 2, 4, 8, hc};
  return {t.begin(), t.end()};
}

// Shortest text that reads back as exactly the same double, so a child
// process sees the parent's --scale and --max-seconds bit for bit.
std::string exact(double v) {
  char b[64];
  // to_chars writes no terminating zero, so the string is built from the returned end pointer. The
  // fallback's 17 significant digits also read back as the same double, just not in the shortest
  // form.
  const auto [ptr, ec] = std::to_chars(b, b + sizeof b, v);
  if (ec == std::errc()) return std::string(b, ptr);
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// The separator is put in front of an element once the result has text in it, so {"a", "b"} gives
// "a, b" and an empty list gives an empty string.
std::string join(const std::vector<std::string>& v, const char* sep = ", ") {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

// The parts appended in order, with one allocation growing the result.
template <class... Parts>
std::string cat(const Parts&... parts) {
  // The fold expands to ((out += first) += second) and so on. Each part must be a string, a C
  // string or a char: std::string's += would take an integer as a character code, so numbers have
  // to go through std::to_string first.
  std::string out;
  (out += ... += parts);
  return out;
}

// Keeps the order of compiled_maps. parse uses the result as the default for --maps, so it also
// decides the order in which the maps run.
std::vector<std::string> built_map_names(const std::vector<MapEntry>& maps) {
  std::vector<std::string> v;
  v.reserve(maps.size());
  for (const auto& m : maps) v.push_back(m.name);
  return v;
}

// The workload options, each once (W-collide and W-collide-spread share one);
// with `defaults_only`, those run when --workloads is not given.
std::vector<std::string> workload_names(bool defaults_only = false) {
  std::vector<std::string> v;
  for (const auto& w : all_workloads())
    if ((w.in_default || !defaults_only) && std::find(v.begin(), v.end(), w.option) == v.end())
      v.emplace_back(w.option);
  return v;
}

std::vector<std::string> wide_workload_names() {
  std::vector<std::string> v;
  for (const auto& w : all_workloads())
    if (is_wide(w.kind)) v.emplace_back(w.option);
  return v;
}

bool selected(const std::vector<std::string>& workloads, const char* option) {
  return std::find(workloads.begin(), workloads.end(), option) != workloads.end();
}

// Limits and defaults are streamed from the constants parse checks and from a default Options, so
// changing one of them changes the help text too. The thread list is the one computed for the
// machine it runs on.
std::string usage_text(const std::vector<MapEntry>& maps) {
  std::vector<std::string> all_maps;
  for (const KnownMap& m : known_maps()) all_maps.emplace_back(m.name);
  std::vector<std::string> threads;
  for (int t : default_threads()) threads.push_back(std::to_string(t));
  const Options d;
  std::ostringstream os;
  os << "usage: lfm_bench [options]\n"
     << "  --workloads LIST   comma-separated, from\n"
     << "                     " << join(workload_names(true), ",") << " (the default),\n"
     << "                     " << join(wide_workload_names(), ",")
     << " (std::uint64_t keys and values), or all alone\n"
     << "                     for every one of them\n"
     << "  --threads LIST     comma-separated thread counts, each 1.." << kMaxThreads
     << " (default 1,2,4,8,N where\n"
     << "                     N = hardware threads, i.e. " << join(threads, ",")
     << " here); L-grow always runs\n"
     << "                     1 + --lgrow-finders threads\n"
     << "  --runs R           timed runs per (workload, map, threads) after one discarded "
        "warm-up,\n"
     << "                     1.." << kMaxRuns << " (default " << d.runs << ")\n"
     << "  --scale F          multiplies the operation and key counts, 0 < F <= " << kMaxScale
     << " (default " << d.scale << ")\n"
     << "  --maps LIST        comma-separated, from " << join(all_maps, ",") << ";\n"
     << "                     built here: " << join(built_map_names(maps), ",")
     << " (default all built)\n"
     << "  --csv PATH         also write one CSV row per (workload, map, threads) to PATH, which "
        "is\n"
     << "                     opened before anything runs (default none)\n"
     << "  --seed S           seed of every key and operation stream, 0.." << UINT64_MAX
     << "\n                     (default " << d.seed << ")\n"
     << "  --lgrow-finders N  finder threads in L-grow, 1.." << kMaxLgrowFinders << " (default "
     << d.lgrow_finders << ")\n"
     << "  --max-seconds S    time cap per run, 0 <= S <= " << kMaxSeconds
     << " seconds, 0 = none (default " << d.max_seconds << ")\n"
     << "  --help, -h         print this text and exit\n"
     << "Every value may also be written --option=VALUE. With churn selected, the largest thread\n"
     << "count times " << kChurnKeysPerThread << " x F (W-churn's keys per thread) must not exceed "
     << kKeyLimit << ".\n"
     << "With collide selected, it must not exceed 2^32 / C, C = W-collide's capacity (the\n"
     << "smallest power of two >= " << kCollideBase << " x F, at least 64).\n"
     << "Markdown tables go to stdout, progress to stderr.\n"
     << "Exit status: 0 every check passed, 1 a run saw an error or a checksum mismatch (or the "
        "CSV\n"
     << "could not be written), 2 bad usage (reported before anything runs).\n"
     << "(--child is internal: every W-grow and W-churn pass runs in a child process started "
        "with it.)\n";
  return os.str();
}

// Options parsed from argv; help is set by --help / -h.
struct Parsed {
  Options options;
  bool help = false;
};

// Works in three stages: set the defaults, let each option overwrite its field, then check the
// combinations. The combined checks wait for the end because options may come in any order. --help
// does not cut this short, so a bad value elsewhere on the line still throws UsageError.
Parsed parse(const std::vector<std::string>& arguments, const std::vector<MapEntry>& maps) {
  Parsed p;
  Options& o = p.options;
  o.workloads = workload_names(true);
  o.threads = default_threads();
  o.maps = built_map_names(maps);
  lfm::cli::Args args(arguments);
  while (args.next()) {
    const std::string& opt = args.option();
    if (opt == "--workloads") {
      const std::string v = args.value();
      o.workloads = lfm::cli::parse_list(opt, v);
      if (selected(o.workloads, "all")) {
        // 'all' is accepted alone. A list such as all,churn is refused, because the assignment
        // below would silently swallow the other names.
        if (o.workloads.size() > 1)
          throw UsageError(
              cat(opt, ": 'all' selects every workload, it takes no others ('", v, "')"));
        o.workloads = workload_names();
      }
      // Names are compared with the option spelling, not the title printed in the tables. After
      // 'all' the list comes from all_workloads itself, so each name passes.
      for (const auto& w : o.workloads) {
        const auto& all = all_workloads();
        if (std::none_of(all.begin(), all.end(),
                         [&](const WorkloadInfo& x) { return w == x.option; }))
          throw UsageError(cat(opt, ": unknown workload '", w, "' (known: ", join(workload_names()),
                               ", or all)"));
      }
    } else if (opt == "--threads") {
      const std::string v = args.value();
      // Drops the defaults, or the list of an earlier --threads, so the last occurrence wins
      // instead of the lists adding up.
      o.threads.clear();
      for (const auto& s : lfm::cli::parse_list(opt, v))
        o.threads.push_back(static_cast<int>(lfm::cli::parse_uint(opt, s, 1, kMaxThreads)));
    } else if (opt == "--runs") {
      o.runs = static_cast<int>(lfm::cli::parse_uint(opt, args.value(), 1, kMaxRuns));
    } else if (opt == "--scale") {
      // The flag after the lower bound says whether the bound itself is allowed. A scale of 0 is
      // refused because it would leave no work, while --max-seconds below accepts 0 as "no cap".
      o.scale = lfm::cli::parse_decimal(opt, args.value(), {0, false, kMaxScale});
    } else if (opt == "--maps") {
      const std::string v = args.value();
      o.maps = lfm::cli::parse_list(opt, v);
      // Two different failures get two messages: a name the harness has never heard of, and a
      // known map left out of this build, for which the reason is printed. What passes both tests
      // has an entry in compiled_maps.
      for (const auto& m : o.maps) {
        const auto& known = known_maps();
        const auto k = std::find_if(known.begin(), known.end(),
                                    [&](const KnownMap& x) { return m == x.name; });
        if (k == known.end()) {
          std::vector<std::string> names;
          names.reserve(known.size());
          for (const KnownMap& x : known) names.emplace_back(x.name);
          throw UsageError(cat(opt, ": unknown map '", m, "' (known: ", join(names),
                               "; built here: ", join(built_map_names(maps)), ")"));
        }
        if (k->missing)
          throw UsageError(cat(opt, ": map '", m, "' is not built in this build (", k->missing,
                               "); built here: ", join(built_map_names(maps))));
      }
    } else if (opt == "--csv") {
      o.csv = args.value();
      // An empty path is how main_impl recognises that no CSV was requested, so accepting --csv=
      // would drop the output without a word.
      if (o.csv.empty()) throw UsageError(opt + ": '' is not a file path");
    } else if (opt == "--seed") {
      o.seed = lfm::cli::parse_uint(opt, args.value(), 0, UINT64_MAX);
    } else if (opt == "--child") {
      args.no_value();
      o.child = true;
    } else if (opt == "--max-seconds") {
      o.max_seconds = lfm::cli::parse_decimal(opt, args.value(), {0, true, kMaxSeconds, "seconds"});
    } else if (opt == "--lgrow-finders") {
      o.lgrow_finders =
          static_cast<int>(lfm::cli::parse_uint(opt, args.value(), 1, kMaxLgrowFinders));
    } else if (opt == "--help" || opt == "-h") {
      args.no_value();
      p.help = true;
    } else {
      args.unknown();
    }
  }
  // Checked for the largest thread count, which needs the most keys; smaller counts then fit as
  // well.
  if (std::find(o.workloads.begin(), o.workloads.end(), "churn") != o.workloads.end()) {
    const auto most =
        static_cast<std::uint64_t>(*std::max_element(o.threads.begin(), o.threads.end()));
    // The product is formed in 64 bits so that it can exceed the limit without wrapping. At scale
    // 1, 429 threads need 2,145,000,000 keys and pass, while 430 need 2,150,000,000, more than the
    // 2,147,483,648 available, and are refused.
    const std::uint64_t keys = most * scaled(static_cast<double>(kChurnKeysPerThread), o.scale, 64);
    if (keys > kKeyLimit)
      throw UsageError("--threads " + std::to_string(most) + " with --scale " + exact(o.scale) +
                       ": W-churn would need " + std::to_string(keys) +
                       " distinct keys, more than the " + std::to_string(kKeyLimit) +
                       " non-negative ints (lower either, or leave churn out of --workloads)");
  }
  if (std::find(o.workloads.begin(), o.workloads.end(), "collide") != o.workloads.end()) {
    // W-collide gives each thread its own share of the keys of one slot.
    const auto most =
        static_cast<std::uint64_t>(*std::max_element(o.threads.begin(), o.threads.end()));
    // The colliding keys are congruent modulo the capacity, so the 2^32 int values leave 2^32 /
    // cap of them per slot. A capacity of 2^22 leaves 1024, just enough for 1024 threads; 2^23
    // leaves 512, and 1024 threads are refused.
    const std::uint64_t cap = collide_capacity(o.scale);
    const std::uint64_t per_slot = kKeyWords / cap;
    if (most > per_slot)
      throw UsageError("--threads " + std::to_string(most) + " with --scale " + exact(o.scale) +
                       ": W-collide's capacity " + std::to_string(cap) + " leaves " +
                       std::to_string(per_slot) +
                       " int keys per slot, fewer than one per thread (lower either, or leave "
                       "collide out of --workloads)");
  }
  // Fails if a 64-bit workload was selected and not one of the chosen maps can run it. When at
  // least one can, the selection stands, and main_impl skips the other maps on those workloads
  // with a note.
  std::vector<std::string> wide;
  for (const auto& w : wide_workload_names())
    if (selected(o.workloads, w.c_str())) wide.push_back(w);
  if (!wide.empty() && std::none_of(o.maps.begin(), o.maps.end(), [&](const std::string& name) {
        return std::any_of(maps.begin(), maps.end(),
                           [&](const MapEntry& e) { return e.name == name && e.wide; });
      }))
    throw UsageError(cat("--maps ", join(o.maps, ","), ": none of them runs the 64-bit workloads (",
                         join(wide, ","), ") in this build; ours: ", kOursNotWide));
  return p;
}

// The --csv file, opened before any benchmark runs so that a bad path fails
// at once rather than after the whole run. It is not truncated until the
// results are written, so an interrupted run leaves an earlier file intact.
class CsvFile {
 public:
  // Used as open once, then write once; write closes the file. Copying is deleted because two
  // owners of one descriptor would close it twice. If write is never reached, the destructor
  // closes the descriptor and the old contents stay.
  CsvFile() = default;
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;
  ~CsvFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Returns an empty string on success, else why the file cannot be written.
  std::string open(const std::string& path) {
    path_ = path;
    // Close-on-exec: the child processes of run_in_child must not hold it.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    // errno is read directly after the failed call, before another library call can change it.
    return fd_ < 0 ? std::strerror(errno) : "";
  }

  // Replaces the file's contents; returns false (after saying why) on error.
  bool write(const std::string& text) {
    // Only a regular file can be truncated; a pipe or terminal (--csv /dev/stdout) is
    // written as it is.
    struct stat st {};
    // `err` carries the first failure through the remaining steps: once it is set, truncation and
    // writing are skipped, but the file is still closed and the message printed.
    int err = ::fstat(fd_, &st) == 0 ? 0 : errno;
    if (err == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0) err = errno;
    // write may accept just part of the text, so the loop goes on from `done`: if 4096 of 10000
    // bytes are taken, the next call offers the remaining 5904. An interrupted call (EINTR) is
    // repeated from the same place, and a return of 0 becomes EIO so that the loop cannot spin
    // forever.
    for (std::size_t done = 0; err == 0 && done < text.size();) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n > 0)
        done += static_cast<std::size_t>(n);
      else if (n == 0)
        err = EIO;
      else if (errno != EINTR)
        err = errno;
    }
    // Some file systems report a failed write no earlier than close, so its result counts too,
    // unless an earlier error is already recorded.
    if (::close(fd_) != 0 && err == 0) err = errno;
    // Keeps the destructor from closing the number again, when it might already belong to another
    // file.
    fd_ = -1;
    if (err != 0)
      std::cerr << "lfm_bench: cannot write " << path_ << ": " << std::strerror(err) << "\n";
    return err == 0;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// Summary of the timed runs of one (workload, map, threads).
struct Row {
  std::string workload, map;
  int threads = 0;
  int runs = 0;
  // The planned count, taken from the first run. What was really executed under a time cap is
  // reflected in `completed` and in the rates.
  std::uint64_t ops = 0;  // operations of a complete run
  double completed = 1;   // smallest share of the operations a run completed (time cap)
  // Millions of operations per second of all threads together, not per thread.
  double mops_min = 0, mops_avg = 0, mops_max = 0;
  // Filled in by main_impl after all workloads have finished, as it needs the limit's row for the
  // same workload and thread count.
  double share = -1;  // of the limit's average, -1 if unknown
  std::uint64_t checksum = 0, errors = 0;
  // Set by main_impl, not by summarise. It decides whether csv_text writes the memory columns or
  // leaves them empty.
  bool memory = false;
  // rss_base is an absolute size, while rss_peak and rss_rest are growth above each run's own
  // baseline. Each is the maximum over the runs, so the three need not come from the same run.
  std::int64_t rss_base = 0, rss_peak = 0, rss_rest = 0;
  double peak_bpe = 0, rest_bpe = 0;
  bool latency = false;
  std::uint64_t find_ops = 0;
  double find_mops = 0, insert_mops = 0;
  // In nanoseconds, already converted from the timer ticks the histograms hold.
  double find_p50 = 0, find_p99 = 0, find_p999 = 0, find_max = 0;
  double ins_p50 = 0, ins_p99 = 0, ins_p999 = 0, ins_max = 0;
};

std::string fmt(double v, int prec = 2) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", prec, v);
  return b;
}

std::string machine_description() {
  std::string cpu = "unknown CPU";
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  // Takes the first "model name" line, since the file repeats it for each processor, and skips the
  // colon and the space after it. On machines whose cpuinfo has no such line the text stays
  // "unknown CPU".
  while (std::getline(f, line)) {
    if (line.rfind("model name", 0) == 0) {
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  struct utsname u {};
  ::uname(&u);
  std::ostringstream os;
  os << cpu << ", " << std::thread::hardware_concurrency() << " hardware threads, Linux "
     << u.release << ", "
     << "g++ " << __VERSION__;
  return os.str();
}

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Read at the very start of main_impl, before the benchmark's own threads raise the load.
// print_tables sets it beside the load at the end, so a reader can tell whether other processes
// disturbed the figures.
std::string g_load_at_start;

std::string now_utc() {
  std::time_t t = std::time(nullptr);
  char b[64];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
  return b;
}

// Folds the timed runs into one row. Rates are averaged per run, while memory growth and the
// completed share take the worst run. `runs` must not be empty, because front() and min_element
// are dereferenced; --runs has a minimum of 1 for that.
Row summarise(const std::string& workload, const std::string& map, int threads,
              const std::vector<RunResult>& runs, double ns_per_tick) {
  Row r;
  r.workload = workload;
  r.map = map;
  r.threads = threads;
  r.runs = static_cast<int>(runs.size());
  r.ops = runs.front().planned;
  std::vector<double> mops;
  Histogram finds, inserts;
  double find_rate = 0, ins_rate = 0;
  for (const auto& x : runs) {
    // For example, 8,000,000 operations in 0.5 s give 16 Mops/s. It uses the operations done, so a
    // capped run still yields a true rate.
    mops.push_back(static_cast<double>(x.ops) / x.seconds / 1e6);
    // A child that failed before printing its result leaves planned at 0; the test avoids 0 / 0
    // and leaves the share alone.
    if (x.planned > 0)
      r.completed =
          std::min(r.completed, static_cast<double>(x.ops) / static_cast<double>(x.planned));
    if (x.ops > 0) {
      const auto done = static_cast<double>(x.ops);
      // Divides by the operations completed, not planned: a run capped at half its inserts holds
      // half the entries, and the planned count would halve the figure. The maximum starts from 0,
      // so memory that shrank below the baseline is reported as 0.
      r.peak_bpe = std::max(r.peak_bpe, static_cast<double>(x.rss_peak - x.rss_base) / done);
      r.rest_bpe = std::max(r.rest_bpe, static_cast<double>(x.rss_rest - x.rss_base) / done);
    }
    r.checksum ^= x.checksum;
    r.errors += x.errors;
    r.rss_base = std::max(r.rss_base, x.rss_base);
    r.rss_peak = std::max(r.rss_peak, x.rss_peak - x.rss_base);
    r.rss_rest = std::max(r.rss_rest, x.rss_rest - x.rss_base);
    // The histograms are merged first and the quantiles taken once below. Averaging the p99.9 of
    // each run would not give the p99.9 of all operations.
    finds.merge(x.find_hist);
    inserts.merge(x.insert_hist);
    r.find_ops += x.find_ops;
    // Finds and inserts are timed over different spans: finds over the whole run, inserts over the
    // inserting thread's own time. `ops` counts the inserts here, as the finds have their own
    // counter.
    if (x.seconds > 0) find_rate += static_cast<double>(x.find_ops) / x.seconds / 1e6;
    if (x.insert_seconds > 0) ins_rate += static_cast<double>(x.ops) / x.insert_seconds / 1e6;
  }
  r.checksum = runs.front().checksum;  // every run executes the same streams
  r.mops_min = *std::min_element(mops.begin(), mops.end());
  r.mops_max = *std::max_element(mops.begin(), mops.end());
  r.mops_avg = std::accumulate(mops.begin(), mops.end(), 0.0) / static_cast<double>(mops.size());
  // Workloads that record no latency leave both histograms empty. `latency` then stays false and
  // the report omits the figures instead of showing zeros.
  if (finds.total() > 0 || inserts.total() > 0) {
    r.latency = true;
    r.find_mops = find_rate / static_cast<double>(runs.size());
    r.insert_mops = ins_rate / static_cast<double>(runs.size());
    // quantile returns ticks, so each figure is scaled by the calibrated tick length: 300 ticks of
    // 0.4 ns are 120 ns.
    r.find_p50 = static_cast<double>(finds.quantile(0.5)) * ns_per_tick;
    r.find_p99 = static_cast<double>(finds.quantile(0.99)) * ns_per_tick;
    r.find_p999 = static_cast<double>(finds.quantile(0.999)) * ns_per_tick;
    r.find_max = static_cast<double>(finds.max()) * ns_per_tick;
    r.ins_p50 = static_cast<double>(inserts.quantile(0.5)) * ns_per_tick;
    r.ins_p99 = static_cast<double>(inserts.quantile(0.99)) * ns_per_tick;
    r.ins_p999 = static_cast<double>(inserts.quantile(0.999)) * ns_per_tick;
    r.ins_max = static_cast<double>(inserts.max()) * ns_per_tick;
  }
  return r;
}

// The maps that may win the "ours / best peer" column. `limit` is left out because it is a bound,
// not a competitor, and ours_mixing because it is one of our own variants.
const char* kPeers[] = {"tbb", "cuckoo", "xenium", "std_shared_mutex"};

bool is_peer(const std::string& m) {
  return std::any_of(std::begin(kPeers), std::end(kPeers), [&](const char* p) { return m == p; });
}

// Picks the unit by size: 1500 becomes "1.50 us" and 2500000 becomes "2.50 ms".
std::string ns(double v) {
  if (v >= 1e6) return fmt(v / 1e6, 2) + " ms";
  if (v >= 1e3) return fmt(v / 1e3, 2) + " us";
  return fmt(v, 0) + " ns";
}

// The spaced-keys workloads side by side: for each map and thread count the
// wall time per insert (run time / inserts) of W-dense and of each strided
// workload, with the strided time over the dense one in brackets.
void print_spaced_summary(const std::vector<Row>& rows) {
  std::vector<const WorkloadInfo*> spaced;
  for (const auto& w : all_workloads()) {
    if (spacing_log2(w.kind) < 0) continue;
    if (std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.workload == w.title; }))
      spaced.push_back(&w);
  }
  // The comparison needs W-dense as its base plus at least one strided workload. The test on
  // front() relies on all_workloads listing W-dense before the strided ones; without it the whole
  // section is left out.
  if (spaced.size() < 2 || spaced.front()->kind != Kind::kDense) return;
  auto get = [&](const std::string& workload, const std::string& map, int t) -> const Row* {
    for (const Row& r : rows)
      if (r.workload == workload && r.map == map && r.threads == t) return &r;
    return nullptr;
  };
  std::cout << "## Strided keys against dense keys\n\n"
            << "Wall time per insert (run time / inserts, average over the runs), and in brackets "
               "that time over the same map's at the same thread count on "
            << spaced.front()->title << "\n\n| map | threads |";
  for (const WorkloadInfo* w : spaced) std::cout << " " << w->title << " |";
  std::cout << "\n|---|---:|";
  for (std::size_t i = 0; i < spaced.size(); ++i) std::cout << "---:|";
  std::cout << "\n";
  for (const Row& dense : rows) {
    if (dense.workload != spaced.front()->title || dense.mops_avg <= 0) continue;
    // Mops/s to ns per operation: 20 Mops/s is 50 ns. This is wall time for the whole run and is
    // not multiplied by the thread count, unlike the ns_per_op columns of csv_text.
    const double dense_ns = 1e3 / dense.mops_avg;
    std::cout << "| " << dense.map << " | " << dense.threads << " |";
    for (const WorkloadInfo* w : spaced) {
      const Row* r = get(w->title, dense.map, dense.threads);
      if (!r || r->mops_avg <= 0) {
        std::cout << " - |";
        continue;
      }
      const double t = 1e3 / r->mops_avg;
      std::cout << " " << ns(t);
      if (w != spaced.front()) std::cout << " (" << fmt(t / dense_ns, 1) << "x)";
      if (r->completed < 1) std::cout << " &dagger;" << fmt(100 * r->completed, 0) << "%";
      if (r->errors) std::cout << " **" << r->errors << " errors**";
      std::cout << " |";
    }
    std::cout << "\n";
  }
  std::cout << "\n";
}

// Precision for ratios far below 1: three significant digits.
std::string sig3(double v) {
  // Two fixed decimals would turn 0.001234 into 0.00; %.3g prints 0.00123.
  char b[64];
  std::snprintf(b, sizeof b, "%.3g", v);
  return b;
}

// W-collide against W-collide-spread: for each map and thread count the
// insert+erase pairs per second of both and the colliding rate over the
// spread one, then where the colliding keys land in each map.
void print_collide_summary(const std::vector<Row>& rows, const std::vector<MapEntry>& maps) {
  auto get = [&](const char* workload, const std::string& map, int t) -> const Row* {
    for (const Row& r : rows)
      if (r.workload == workload && r.map == map && r.threads == t) return &r;
    return nullptr;
  };
  std::vector<const Row*> collide;
  // Matched by title, because both collide workloads share one option name and the title alone
  // tells them apart. Renaming a title in all_workloads would make this section disappear or lose
  // its second column.
  for (const Row& r : rows)
    if (r.workload == "W-collide") collide.push_back(&r);
  if (collide.empty()) return;
  std::cout << "## Colliding keys against spread keys\n\n"
            << "Insert+erase pairs per second (M pairs/s, average over the runs) of the churn on "
               "keys that share one head slot (W-collide) and on keys spread over all slots "
               "(W-collide-spread), and the colliding rate over the spread one\n\n"
            << "| map | threads | W-collide M pairs/s | W-collide-spread M pairs/s | colliding / "
               "spread |\n|---|---:|---:|---:|---:|\n";
  auto cell = [](const Row& r) {
    // A pair is one insert and one erase, counted as two operations, so the rate in pairs is half
    // of Mops/s.
    std::string s = sig3(r.mops_avg / 2);
    if (r.completed < 1) s += " &dagger;" + fmt(100 * r.completed, 0) + "%";
    if (r.errors) s += " **" + std::to_string(r.errors) + " errors**";
    return s;
  };
  std::vector<std::string> shown;
  for (const Row* c : collide) {
    if (std::find(shown.begin(), shown.end(), c->map) == shown.end()) shown.push_back(c->map);
    const Row* s = get("W-collide-spread", c->map, c->threads);
    std::cout << "| " << c->map << " | " << c->threads << " | " << cell(*c) << " | "
              << (s ? cell(*s) : "-") << " | ";
    if (s && s->mops_avg > 0 && c->mops_avg > 0) {
      // The factor 2 cancels, so operation rates serve as well as pair rates. A ratio of 0.05 is
      // printed as "0.05 (20x slower)".
      const double ratio = c->mops_avg / s->mops_avg;
      std::cout << sig3(ratio);
      if (ratio < 1) std::cout << " (" << sig3(1 / ratio) << "x slower)";
    } else {
      std::cout << "-";
    }
    std::cout << " |\n";
  }
  std::cout << "\nWhere the colliding keys (congruent modulo the capacity) land:\n\n";
  for (const auto& name : shown) {
    const auto e =
        std::find_if(maps.begin(), maps.end(), [&](const MapEntry& x) { return x.name == name; });
    if (e != maps.end()) std::cout << "- " << name << ": " << e->collide << "\n";
  }
  std::cout << "\n";
}

// Writes the whole report from the finished rows. It has to run after main_impl has filled in the
// shares, otherwise the cells would lack their percentage of the limit.
void print_tables(const std::vector<Row>& rows, const Options& o, const std::string& command,
                  const std::vector<MapEntry>& maps) {
  std::cout << "# lfm_bench results\n\n"
            << "- machine: " << machine_description() << "\n"
            << "- date: " << now_utc() << "\n"
            << "- map headers: commit " << LFM_BENCH_MAP_COMMIT << "\n"
            << "- command: `" << command << "`\n"
            << "- runs: " << o.runs << " timed (after one discarded warm-up), scale " << o.scale
            << "; cells are the average Mops/s over the runs, (share of the limit) in brackets\n"
            << "- latency timer: " << Ticker::instance().source() << "\n"
            << "- load average (1/5/15 min) at start: " << g_load_at_start
            << "; at end: " << load_average() << " (other processes share the machine)\n";
  if (o.max_seconds > 0)
    std::cout
        << "- time cap: " << o.max_seconds
        << " s per run; &dagger;N% marks a map whose slowest run completed only N% of the "
           "operations before the cap: its rate (and bytes per entry) is over what it completed\n";
  std::cout << "\n";
  // Sections follow the order of all_workloads, whatever order was typed, and a workload without
  // rows gets no heading.
  for (const auto& w : all_workloads()) {
    std::vector<const Row*> wr;
    for (const auto& r : rows)
      if (r.workload == w.title) wr.push_back(&r);
    if (wr.empty()) continue;
    // Hides the parameter of the same name inside this loop: here `maps` holds the names that have
    // rows for this workload, in order of first appearance. print_collide_summary after the loop
    // receives the parameter again.
    std::vector<std::string> maps;
    std::vector<int> threads;
    for (const Row* r : wr) {
      if (std::find(maps.begin(), maps.end(), r->map) == maps.end()) maps.push_back(r->map);
      if (std::find(threads.begin(), threads.end(), r->threads) == threads.end())
        threads.push_back(r->threads);
    }
    auto get = [&](const std::string& m, int t) -> const Row* {
      for (const Row* r : wr)
        if (r->map == m && r->threads == t) return r;
      return nullptr;
    };
    const bool has_ours = std::find(maps.begin(), maps.end(), "ours") != maps.end();
    std::cout << "## " << w.title << "\n\n";
    // L-grow is left out here because one rate cannot describe a mix of an inserter and finders;
    // it gets its own latency table further down.
    if (w.kind != Kind::kLatencyGrow) {
      std::cout << "| threads |";
      for (const auto& m : maps) std::cout << " " << m << " |";
      if (has_ours) std::cout << " ours / best peer |";
      std::cout << "\n|---|";
      for (std::size_t i = 0; i < maps.size(); ++i) std::cout << "---:|";
      if (has_ours) std::cout << "---:|";
      std::cout << "\n";
      for (int t : threads) {
        std::cout << "| " << t << " |";
        // Reset for each thread count, so the best peer can differ from line to line; that is why
        // its name is printed beside the ratio.
        double best_peer = 0;
        std::string best_name;
        for (const auto& m : maps) {
          const Row* r = get(m, t);
          if (!r) {
            std::cout << " - |";
            continue;
          }
          std::cout << " " << fmt(r->mops_avg);
          if (r->share >= 0 && m != "limit") std::cout << " (" << fmt(100 * r->share, 0) << "%)";
          if (r->completed < 1) std::cout << " &dagger;" << fmt(100 * r->completed, 0) << "%";
          if (r->errors) std::cout << " **" << r->errors << " errors**";
          std::cout << " |";
          if (is_peer(m) && r->mops_avg > best_peer) {
            best_peer = r->mops_avg;
            best_name = m;
          }
        }
        if (has_ours) {
          const Row* ours = get("ours", t);
          if (ours && best_peer > 0)
            std::cout << " " << fmt(ours->mops_avg / best_peer) << "x (" << best_name << ") |";
          else
            std::cout << " - |";
        }
        std::cout << "\n";
      }
      std::cout << "\n";
    }
    if (is_grow(w.kind) || w.kind == Kind::kChurn) {
      // Growing workloads are shown per entry, since their memory scales with the inserts. Churn
      // is shown as total growth, where 1048576 bytes make one MiB.
      const bool grow = is_grow(w.kind);
      std::cout
          << (grow ? "Resident memory, bytes per entry: at rest after the run / at the peak of "
                     "growth "
                     "(RSS above the baseline taken before the map was built; max over runs)\n\n"
                   : "Resident memory growth during the run, MiB: after the run / peak "
                     "(RSS above the baseline taken after the map was built; max over runs)\n\n");
      std::cout << "| threads |";
      for (const auto& m : maps) std::cout << " " << m << " |";
      std::cout << "\n|---|";
      for (std::size_t i = 0; i < maps.size(); ++i) std::cout << "---:|";
      std::cout << "\n";
      for (int t : threads) {
        std::cout << "| " << t << " |";
        for (const auto& m : maps) {
          const Row* r = get(m, t);
          if (!r) {
            std::cout << " - |";
          } else if (grow) {
            std::cout << " " << fmt(r->rest_bpe, 1) << " / " << fmt(r->peak_bpe, 1) << " |";
          } else {
            std::cout << " " << fmt(static_cast<double>(r->rss_rest) / 1048576.0, 1) << " / "
                      << fmt(static_cast<double>(r->rss_peak) / 1048576.0, 1) << " |";
          }
        }
        std::cout << "\n";
      }
      std::cout << "\n";
    }
    if (w.kind == Kind::kLatencyGrow) {
      std::cout << "Per-operation latency while one thread inserts and " << o.lgrow_finders
                << " threads find (all timed runs merged; histogram resolution about 3%)\n\n"
                << "| map | find p50 | find p99 | find p99.9 | find max | insert p50 | insert "
                   "p99.9 | insert max "
                   "| insert Mops/s | find Mops/s (all finders) |\n"
                << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
      for (const auto& m : maps) {
        for (int t : threads) {
          const Row* r = get(m, t);
          if (!r || !r->latency) continue;
          std::cout << "| " << m;
          if (r->completed < 1) std::cout << " &dagger;" << fmt(100 * r->completed, 0) << "%";
          std::cout << " | " << ns(r->find_p50) << " | " << ns(r->find_p99) << " | "
                    << ns(r->find_p999) << " | " << ns(r->find_max) << " | " << ns(r->ins_p50)
                    << " | " << ns(r->ins_p999) << " | " << ns(r->ins_max) << " | "
                    << fmt(r->insert_mops) << " | " << fmt(r->find_mops) << " |\n";
        }
      }
      std::cout << "\n";
    }
  }
  // Both summaries compare different workloads, so they need the full set of rows and come after
  // the per-workload sections. Each prints nothing if its workloads were not run.
  print_spaced_summary(rows);
  print_collide_summary(rows, maps);
}

std::string csv_text(const std::vector<Row>& rows, const std::string& command) {
  std::ostringstream f;
  f << "# machine: " << machine_description() << "\n"
    << "# date: " << now_utc() << "\n"
    << "# map headers: commit " << LFM_BENCH_MAP_COMMIT << "\n"
    << "# command: " << command << "\n";
  f << "workload,map,threads,runs,ops,mops_min,mops_avg,mops_max,ns_per_op_min,ns_per_op_avg,ns_"
       "per_op_max,"
       "share_of_limit,completed_fraction,checksum,errors,rss_base_bytes,rss_peak_bytes,rss_rest_"
       "bytes,peak_bytes_per_"
       "entry,"
       "rest_bytes_per_entry,find_ops,find_mops,insert_mops,find_p50_ns,find_p99_ns,find_p999_ns,"
       "find_max_ns,"
       "insert_p50_ns,insert_p99_ns,insert_p999_ns,insert_max_ns\n";
  for (const auto& r : rows) {
    // Converted to double so that the formula below works in floating point. With 8 threads at 16
    // Mops/s together, each thread spends 1000 * 8 / 16 = 500 ns per operation.
    const double threads = r.threads;
    // ns per operation per thread: the time one thread spends on one of its operations.
    auto nspo = [&](double mops) { return mops > 0 ? 1e3 * threads / mops : 0.0; };
    // The fastest run has the smallest time per operation, so ns_per_op_min is computed from
    // mops_max and ns_per_op_max from mops_min. An unknown share becomes an empty field, not -1.
    f << r.workload << "," << r.map << "," << r.threads << "," << r.runs << "," << r.ops << ","
      << fmt(r.mops_min, 4) << "," << fmt(r.mops_avg, 4) << "," << fmt(r.mops_max, 4) << ","
      << fmt(nspo(r.mops_max), 2) << "," << fmt(nspo(r.mops_avg), 2) << ","
      << fmt(nspo(r.mops_min), 2) << "," << (r.share >= 0 ? fmt(r.share, 4) : "") << ","
      << fmt(r.completed, 4) << "," << r.checksum << "," << r.errors << ",";
    // The empty branch writes five commas for the five memory fields, so the columns after them
    // keep their places. A change to the memory columns has to be made in the header and in both
    // branches.
    if (r.memory)
      f << r.rss_base << "," << r.rss_peak << "," << r.rss_rest << "," << fmt(r.peak_bpe, 3) << ","
        << fmt(r.rest_bpe, 3) << ",";
    else
      f << ",,,,,";
    if (r.latency)
      f << r.find_ops << "," << fmt(r.find_mops, 4) << "," << fmt(r.insert_mops, 4) << ","
        << fmt(r.find_p50, 1) << "," << fmt(r.find_p99, 1) << "," << fmt(r.find_p999, 1) << ","
        << fmt(r.find_max, 1) << "," << fmt(r.ins_p50, 1) << "," << fmt(r.ins_p99, 1) << ","
        << fmt(r.ins_p999, 1) << "," << fmt(r.ins_max, 1) << "\n";
    else
      f << ",,,,,,,,,,,\n";
  }
  return f.str();
}

// W-grow and W-churn report resident memory, which glibc makes unreliable
// within one process: memory freed by worker threads stays in their arenas
// (malloc_trim does not return it), so a later run reuses resident pages and
// under-reports. Each of their runs therefore executes in a fresh process.
std::string self_exe() {
  char buf[4096];
  // readlink adds no terminating zero, so one byte of the buffer is held back for it. If the link
  // cannot be read, the shell looks for the plain name on its PATH.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "lfm_bench";
  buf[n] = 0;
  return buf;
}

RunResult run_in_child(const Options& o, const WorkloadInfo& w, const std::string& map,
                       int threads) {
  std::ostringstream cmd;
  // Passes on each setting that shapes the work, the two doubles through exact() so that the child
  // generates identical streams. --runs is left out because a child makes one run; warm-up and
  // repetition stay with the parent.
  cmd << "'" << self_exe() << "' --child --workloads " << w.option << " --maps " << map
      << " --threads " << threads << " --scale " << exact(o.scale) << " --seed " << o.seed
      << " --max-seconds " << exact(o.max_seconds) << " --lgrow-finders " << o.lgrow_finders;
  FILE* p = ::popen(cmd.str().c_str(), "r");
  RunResult r;
  bool ok = false;
  if (p) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      unsigned long long ops = 0, planned = 0, checksum = 0, errors = 0;
      long long base = 0, peak = 0, rest = 0;
      double secs = 0;
      // Must match the printf in child_main field for field. A line counts when all eight values
      // are read; other output is ignored. Histograms are not carried over, so a workload that
      // reports latency cannot run this way.
      if (std::sscanf(line, "RESULT %lf %llu %llu %llu %llu %lld %lld %lld", &secs, &ops, &planned,
                      &checksum, &errors, &base, &peak, &rest) == 8) {
        r.seconds = secs;
        r.ops = ops;
        r.planned = planned;
        r.checksum = checksum;
        r.errors = errors;
        r.rss_base = base;
        r.rss_peak = peak;
        r.rss_rest = rest;
        ok = true;
      }
    }
    // pclose stands first in the expression so that the child is waited for even when no result
    // was read. A non-zero exit status discards the run's success even if a RESULT line arrived.
    ok = (::pclose(p) == 0) && ok;
  }
  if (!ok) {
    std::cerr << "lfm_bench: child run failed: " << cmd.str() << "\n";
    // A failed child is counted as an error instead of ending the benchmark, and makes the final
    // exit status 1. The tiny non-zero time keeps summarise from dividing by zero: 0 operations in
    // 1e-9 s are 0 Mops/s.
    r.errors += 1;
    if (r.seconds <= 0) r.seconds = 1e-9;
  }
  return r;
}

// The child's side of run_in_child. It uses the first workload, map and thread count, which is all
// the parent passes, does a single run without warm-up and prints one RESULT line on stdout.
int child_main(const Options& o, const std::vector<MapEntry>& maps) {
  const auto& all = all_workloads();
  const auto w = std::find_if(all.begin(), all.end(),
                              [&](const WorkloadInfo& x) { return x.option == o.workloads.at(0); });
  const auto e = std::find_if(maps.begin(), maps.end(),
                              [&](const MapEntry& x) { return x.name == o.maps.at(0); });
  if (w == all.end() || e == maps.end()) return 2;
  const int t = o.threads.at(0);
  // Generated for exactly t threads, while the parent's data for the other workloads covers the
  // largest thread count and is reused for the smaller ones.
  WorkloadData data = make_workload(w->kind, t, o.scale, o.seed, o.lgrow_finders);
  data.max_seconds = o.max_seconds;
  const RunResult r = e->run(data, t);
  std::printf("RESULT %.9f %llu %llu %llu %llu %lld %lld %lld\n", r.seconds,
              static_cast<unsigned long long>(r.ops), static_cast<unsigned long long>(r.planned),
              static_cast<unsigned long long>(r.checksum),
              static_cast<unsigned long long>(r.errors), static_cast<long long>(r.rss_base),
              static_cast<long long>(r.rss_peak), static_cast<long long>(r.rss_rest));
  return 0;
}

// Parses the options, runs each selected workload at each thread count on each map, and then
// reports. Everything that can be refused is checked before the first run. A child process comes
// through here too, so it gets the same malloc setting, and leaves at the `child` test.
int main_impl(int argc, char** argv) {
  g_load_at_start = load_average();
  // Fixed mmap threshold: glibc otherwise raises it after a large free, so the
  // next map's tables would land in already-resident heap pages and the RSS
  // figures would under-report. With it fixed, every large table is mapped
  // afresh and unmapped when freed.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const auto maps = compiled_maps();
  Parsed parsed;
  try {
    parsed = parse(std::vector<std::string>(argv + 1, argv + argc), maps);
  } catch (const UsageError& e) {
    std::cerr << "lfm_bench: " << e.what() << " (see lfm_bench --help)\n";
    return 2;
  }
  if (parsed.help) {
    std::cout << usage_text(maps);
    return 0;
  }
  const Options& o = parsed.options;
  // Branches off before the CSV is opened and before any notes or timer calibration, none of which
  // a child needs.
  if (o.child) return child_main(o, maps);
  CsvFile csv;
  if (!o.csv.empty()) {
    if (const std::string why = csv.open(o.csv); !why.empty()) {
      std::cerr << "lfm_bench: --csv: cannot open " << o.csv << " for writing: " << why << "\n";
      return 2;
    }
  }
  print_skipped();
  {
    // Maps selected but not built for the 64-bit workloads run only the others.
    std::vector<std::string> wide;
    for (const auto& w : all_workloads())
      if (is_wide(w.kind) && selected(o.workloads, w.option)) wide.emplace_back(w.title);
    for (const auto& e : maps)
      if (!wide.empty() && !e.wide && selected(o.maps, e.name.c_str()))
        std::cerr << "skipped: " << e.name << " on " << join(wide) << " (" << kOursNotWide << ")\n";
  }
  std::string command = "lfm_bench";
  for (int i = 1; i < argc; ++i) command += std::string(" ") + argv[i];
  // The first use of the Ticker calibrates it, which on x86 sleeps for 100 ms. Doing it here keeps
  // that delay out of the timed runs.
  const double ns_per_tick = Ticker::instance().ns_per_tick();
  // The streams are generated once per workload for this many threads, and runs with fewer threads
  // use the same data.
  const int max_threads = *std::max_element(o.threads.begin(), o.threads.end());

  std::vector<Row> rows;
  std::uint64_t grand_checksum = 0;
  int mismatches = 0;
  // Walks all_workloads rather than the typed list, so the order is fixed, a repeated name runs
  // once, and one option such as collide can start two workloads.
  for (const auto& w : all_workloads()) {
    if (std::find(o.workloads.begin(), o.workloads.end(), w.option) == o.workloads.end()) continue;
    const auto g0 = Clock::now();
    const bool memory = is_grow(w.kind) || w.kind == Kind::kChurn;
    // Memory workloads generate their data in the child processes.
    WorkloadData data;
    if (!memory) data = make_workload(w.kind, max_threads, o.scale, o.seed, o.lgrow_finders);
    data.max_seconds = o.max_seconds;
    std::cerr << "== " << w.title << " (streams generated in "
              << fmt(seconds_between(g0, Clock::now()), 2) << " s)\n";
    std::vector<int> thread_counts = o.threads;
    if (w.kind == Kind::kLatencyGrow) thread_counts = {o.lgrow_finders + 1};
    for (int t : thread_counts) {
      // Made anew for each workload and thread count, since checksums can be compared just between
      // maps that executed the same streams.
      std::map<std::string, std::uint64_t> single_checksums;
      for (const auto& name : o.maps) {
        // Dereferenced without a test: parse has already refused names that have no compiled
        // entry.
        const MapEntry& e = *std::find_if(maps.begin(), maps.end(),
                                          [&](const MapEntry& x) { return x.name == name; });
        if (is_wide(w.kind) && !e.wide) continue;
        // One complete run, either in a new process or in this one on the shared data. Both return
        // a RunResult, so warm-up, summary and checks below need not know which it was.
        auto once = [&] { return memory ? run_in_child(o, w, name, t) : e.run(data, t); };
        once();  // warm-up, discarded
        std::vector<RunResult> runs;
        runs.reserve(static_cast<std::size_t>(o.runs));
        for (int r = 0; r < o.runs; ++r) runs.push_back(once());
        Row row = summarise(w.title, name, t, runs, ns_per_tick);
        row.memory = memory;
        std::cerr << "  " << w.title << " " << name << " threads=" << t << ": " << fmt(row.mops_min)
                  << " / " << fmt(row.mops_avg) << " / " << fmt(row.mops_max)
                  << " Mops/s (min/avg/max), checksum " << row.checksum;
        if (row.completed < 1)
          std::cerr << ", capped at " << fmt(100 * row.completed, 1) << "% done";
        if (row.errors) std::cerr << ", " << row.errors << " ERRORS";
        std::cerr << "\n";
        // Unsigned, so the sum may wrap without harm. It is printed in the last line of the report
        // as one figure for the whole invocation.
        grand_checksum += row.checksum;
        // One thread runs a deterministic sequence, so every map must agree.
        if (t == 1 && w.kind != Kind::kLatencyGrow && row.completed == 1)
          single_checksums[name] = row.checksum;
        rows.push_back(row);
      }
      // A comparison needs two maps. The reference is the first name in alphabetical order, as
      // std::map sorts its keys, so if that map is the odd one out, the others are the ones named
      // in the warnings.
      if (single_checksums.size() > 1) {
        const auto first = single_checksums.begin()->second;
        for (const auto& [n, c] : single_checksums) {
          if (c != first) {
            std::cerr << "  WARNING: single-thread checksum of " << n << " differs (" << c << " vs "
                      << first << ")\n";
            ++mismatches;
          }
        }
      }
    }
  }
  // A second pass over finished rows, because `limit` comes last in the default order and its row
  // does not exist yet when the others are made. 30 Mops/s against the limit's 120 give 0.25,
  // shown as 25%. Without a limit row the share stays -1.
  for (auto& r : rows) {
    for (const auto& l : rows) {
      if (l.map == "limit" && l.workload == r.workload && l.threads == r.threads && l.mops_avg > 0)
        r.share = r.mops_avg / l.mops_avg;
    }
  }
  print_tables(rows, o, command, maps);
  std::uint64_t errors = 0;
  for (const auto& r : rows) errors += r.errors;
  std::cout << "checksum " << grand_checksum << "; errors " << errors
            << "; single-thread checksum mismatches " << mismatches << "\n";
  // Written after the tables are printed, so a full disk costs the CSV but not the report. Without
  // --csv the first operand is true and write, which needs an open file, is not called.
  const bool csv_ok = o.csv.empty() || csv.write(csv_text(rows, command));
  return (errors || mismatches || !csv_ok) ? 1 : 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::main_impl(argc, argv); }
