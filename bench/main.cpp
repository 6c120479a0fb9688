// lfm_bench: throughput, memory and latency of lfm::LockFreeMap<int,int>
// against peer concurrent maps and the "limit" array on fixed workloads.
// Markdown tables go to stdout, progress to stderr, one CSV row per
// (workload, map, thread count) to --csv.
#include <malloc.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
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
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "maps.hpp"
#include "workloads.hpp"

#if LFM_BENCH_HAVE_MAP_VERSION
#include "map_version.hpp"
#endif
#ifndef LFM_BENCH_MAP_COMMIT
#define LFM_BENCH_MAP_COMMIT "unknown"
#endif

namespace bench {
namespace {

struct Options {
  std::vector<std::string> workloads;
  std::vector<int> threads;
  int runs = 3;
  double scale = 1.0;
  std::vector<std::string> maps;
  std::string csv;
  std::uint64_t seed = 42;
  int lgrow_finders = 7;
  double max_seconds = 0;
  bool child = false;  // run one workload once and print a RESULT line (see run_in_child)
};

struct MapEntry {
  std::string name;
  std::function<RunResult(const WorkloadData&, int)> run;
};

std::vector<MapEntry> compiled_maps() {
  std::vector<MapEntry> v;
  auto add = [&]<class M>() {
    v.push_back({M::kName, [](const WorkloadData& d, int t) { return run_once<M>(d, t); }});
  };
#if LFM_BENCH_HAVE_OURS
  add.operator()<OursMap>();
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

void print_skipped() {
#if !LFM_BENCH_HAVE_OURS
  std::cerr << "skipped: ours (include/lock_free_map/lock_free_map.hpp not present)\n";
#endif
#if !LFM_BENCH_HAVE_TBB
  std::cerr << "skipped: tbb (package libtbb-dev not installed)\n";
#endif
#if !LFM_BENCH_HAVE_CUCKOO
  std::cerr << "skipped: cuckoo (package libcuckoo-dev not installed)\n";
#endif
#if !LFM_BENCH_HAVE_XENIUM
  std::cerr << "skipped: xenium (package libxenium-dev not installed)\n";
#endif
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

[[noreturn]] void usage(const char* msg) {
  if (msg) std::cerr << "lfm_bench: " << msg << "\n";
  std::cerr << "usage: lfm_bench [--workloads mix,read,read-wide,grow,churn,lgrow] [--threads "
               "1,2,4,8,N]\n"
               "                 [--runs R] [--scale F] [--maps "
               "ours,tbb,cuckoo,xenium,std_shared_mutex,limit]\n"
               "                 [--csv PATH] [--seed S] [--lgrow-finders N] [--max-seconds S]\n";
  std::exit(msg ? 2 : 0);
}

Options parse(int argc, char** argv, const std::vector<MapEntry>& maps) {
  Options o;
  for (const auto& w : all_workloads()) o.workloads.emplace_back(w.option);
  const int hc = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::set<int> t = {1, 2, 4, 8, hc};
  o.threads.assign(t.begin(), t.end());
  for (const auto& m : maps) o.maps.push_back(m.name);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--workloads") {
      o.workloads = split(value());
    } else if (a == "--threads") {
      o.threads.clear();
      for (const auto& s : split(value())) o.threads.push_back(std::max(1, std::atoi(s.c_str())));
    } else if (a == "--runs") {
      o.runs = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--scale") {
      o.scale = std::atof(value().c_str());
      if (!(o.scale > 0)) usage("--scale must be > 0");
    } else if (a == "--maps") {
      o.maps = split(value());
    } else if (a == "--csv") {
      o.csv = value();
    } else if (a == "--seed") {
      o.seed = std::strtoull(value().c_str(), nullptr, 10);
    } else if (a == "--child") {
      o.child = true;
    } else if (a == "--max-seconds") {
      o.max_seconds = std::atof(value().c_str());
    } else if (a == "--lgrow-finders") {
      o.lgrow_finders = std::max(1, std::atoi(value().c_str()));
    } else if (a == "--help" || a == "-h") {
      usage(nullptr);
    } else {
      usage(("unknown option " + a).c_str());
    }
  }
  for (const auto& w : o.workloads) {
    const auto& all = all_workloads();
    if (std::none_of(all.begin(), all.end(), [&](const WorkloadInfo& x) { return w == x.option; }))
      usage(("unknown workload " + w).c_str());
  }
  std::vector<std::string> known;
  for (const auto& m : o.maps) {
    if (std::any_of(maps.begin(), maps.end(), [&](const MapEntry& e) { return e.name == m; }))
      known.push_back(m);
    else
      std::cerr << "skipped: " << m << " (not built)\n";
  }
  o.maps = known;
  return o;
}

// Summary of the timed runs of one (workload, map, threads).
struct Row {
  std::string workload, map;
  int threads = 0;
  int runs = 0;
  std::uint64_t ops = 0;  // operations of a complete run
  double completed = 1;   // smallest share of the operations a run completed (time cap)
  double mops_min = 0, mops_avg = 0, mops_max = 0;
  double share = -1;  // of the limit's average, -1 if unknown
  std::uint64_t checksum = 0, errors = 0;
  bool memory = false;
  std::int64_t rss_base = 0, rss_peak = 0, rss_rest = 0;
  double peak_bpe = 0, rest_bpe = 0;
  bool latency = false;
  std::uint64_t find_ops = 0;
  double find_mops = 0, insert_mops = 0;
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

std::string g_load_at_start;

std::string now_utc() {
  std::time_t t = std::time(nullptr);
  char b[64];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
  return b;
}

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
    mops.push_back(static_cast<double>(x.ops) / x.seconds / 1e6);
    if (x.planned > 0)
      r.completed =
          std::min(r.completed, static_cast<double>(x.ops) / static_cast<double>(x.planned));
    if (x.ops > 0) {
      const auto done = static_cast<double>(x.ops);
      r.peak_bpe = std::max(r.peak_bpe, static_cast<double>(x.rss_peak - x.rss_base) / done);
      r.rest_bpe = std::max(r.rest_bpe, static_cast<double>(x.rss_rest - x.rss_base) / done);
    }
    r.checksum ^= x.checksum;
    r.errors += x.errors;
    r.rss_base = std::max(r.rss_base, x.rss_base);
    r.rss_peak = std::max(r.rss_peak, x.rss_peak - x.rss_base);
    r.rss_rest = std::max(r.rss_rest, x.rss_rest - x.rss_base);
    finds.merge(x.find_hist);
    inserts.merge(x.insert_hist);
    r.find_ops += x.find_ops;
    if (x.seconds > 0) find_rate += static_cast<double>(x.find_ops) / x.seconds / 1e6;
    if (x.insert_seconds > 0) ins_rate += static_cast<double>(x.ops) / x.insert_seconds / 1e6;
  }
  r.checksum = runs.front().checksum;  // every run executes the same streams
  r.mops_min = *std::min_element(mops.begin(), mops.end());
  r.mops_max = *std::max_element(mops.begin(), mops.end());
  r.mops_avg = std::accumulate(mops.begin(), mops.end(), 0.0) / static_cast<double>(mops.size());
  if (finds.total() > 0 || inserts.total() > 0) {
    r.latency = true;
    r.find_mops = find_rate / static_cast<double>(runs.size());
    r.insert_mops = ins_rate / static_cast<double>(runs.size());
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

const char* kPeers[] = {"tbb", "cuckoo", "xenium", "std_shared_mutex"};

bool is_peer(const std::string& m) {
  return std::any_of(std::begin(kPeers), std::end(kPeers), [&](const char* p) { return m == p; });
}

std::string ns(double v) {
  if (v >= 1e6) return fmt(v / 1e6, 2) + " ms";
  if (v >= 1e3) return fmt(v / 1e3, 2) + " us";
  return fmt(v, 0) + " ns";
}

void print_tables(const std::vector<Row>& rows, const Options& o, const std::string& command) {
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
  for (const auto& w : all_workloads()) {
    std::vector<const Row*> wr;
    for (const auto& r : rows)
      if (r.workload == w.title) wr.push_back(&r);
    if (wr.empty()) continue;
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
    if (w.kind == Kind::kGrow || w.kind == Kind::kChurn) {
      const bool grow = w.kind == Kind::kGrow;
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
}

void write_csv(const std::vector<Row>& rows, const std::string& path, const std::string& command) {
  std::ofstream f(path);
  if (!f) {
    std::cerr << "lfm_bench: cannot write " << path << "\n";
    return;
  }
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
    const double threads = r.threads;
    // ns per operation per thread: the time one thread spends on one of its operations.
    auto nspo = [&](double mops) { return mops > 0 ? 1e3 * threads / mops : 0.0; };
    f << r.workload << "," << r.map << "," << r.threads << "," << r.runs << "," << r.ops << ","
      << fmt(r.mops_min, 4) << "," << fmt(r.mops_avg, 4) << "," << fmt(r.mops_max, 4) << ","
      << fmt(nspo(r.mops_max), 2) << "," << fmt(nspo(r.mops_avg), 2) << ","
      << fmt(nspo(r.mops_min), 2) << "," << (r.share >= 0 ? fmt(r.share, 4) : "") << ","
      << fmt(r.completed, 4) << "," << r.checksum << "," << r.errors << ",";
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
}

// W-grow and W-churn report resident memory, which glibc makes unreliable
// within one process: memory freed by worker threads stays in their arenas
// (malloc_trim does not return it), so a later run reuses resident pages and
// under-reports. Each of their runs therefore executes in a fresh process.
std::string self_exe() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "lfm_bench";
  buf[n] = 0;
  return buf;
}

RunResult run_in_child(const Options& o, const WorkloadInfo& w, const std::string& map,
                       int threads) {
  std::ostringstream cmd;
  cmd << "'" << self_exe() << "' --child --workloads " << w.option << " --maps " << map
      << " --threads " << threads << " --scale " << o.scale << " --seed " << o.seed
      << " --max-seconds " << o.max_seconds << " --lgrow-finders " << o.lgrow_finders;
  FILE* p = ::popen(cmd.str().c_str(), "r");
  RunResult r;
  bool ok = false;
  if (p) {
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
      unsigned long long ops = 0, planned = 0, checksum = 0, errors = 0;
      long long base = 0, peak = 0, rest = 0;
      double secs = 0;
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
    ok = (::pclose(p) == 0) && ok;
  }
  if (!ok) {
    std::cerr << "lfm_bench: child run failed: " << cmd.str() << "\n";
    r.errors += 1;
    if (r.seconds <= 0) r.seconds = 1e-9;
  }
  return r;
}

int child_main(const Options& o, const std::vector<MapEntry>& maps) {
  const auto& all = all_workloads();
  const auto w = std::find_if(all.begin(), all.end(),
                              [&](const WorkloadInfo& x) { return x.option == o.workloads.at(0); });
  const auto e = std::find_if(maps.begin(), maps.end(),
                              [&](const MapEntry& x) { return x.name == o.maps.at(0); });
  if (w == all.end() || e == maps.end()) return 2;
  const int t = o.threads.at(0);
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

int main_impl(int argc, char** argv) {
  g_load_at_start = load_average();
  // Fixed mmap threshold: glibc otherwise raises it after a large free, so the
  // next map's tables would land in already-resident heap pages and the RSS
  // figures would under-report. With it fixed, every large table is mapped
  // afresh and unmapped when freed.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const auto maps = compiled_maps();
  const Options o = parse(argc, argv, maps);
  if (o.child) return child_main(o, maps);
  print_skipped();
  std::string command = "lfm_bench";
  for (int i = 1; i < argc; ++i) command += std::string(" ") + argv[i];
  const double ns_per_tick = Ticker::instance().ns_per_tick();
  const int max_threads = *std::max_element(o.threads.begin(), o.threads.end());

  std::vector<Row> rows;
  std::uint64_t grand_checksum = 0;
  int mismatches = 0;
  for (const auto& w : all_workloads()) {
    if (std::find(o.workloads.begin(), o.workloads.end(), w.option) == o.workloads.end()) continue;
    const auto g0 = Clock::now();
    const bool memory = w.kind == Kind::kGrow || w.kind == Kind::kChurn;
    // Memory workloads generate their data in the child processes.
    WorkloadData data;
    if (!memory) data = make_workload(w.kind, max_threads, o.scale, o.seed, o.lgrow_finders);
    data.max_seconds = o.max_seconds;
    std::cerr << "== " << w.title << " (streams generated in "
              << fmt(seconds_between(g0, Clock::now()), 2) << " s)\n";
    std::vector<int> thread_counts = o.threads;
    if (w.kind == Kind::kLatencyGrow) thread_counts = {o.lgrow_finders + 1};
    for (int t : thread_counts) {
      std::map<std::string, std::uint64_t> single_checksums;
      for (const auto& name : o.maps) {
        const MapEntry& e = *std::find_if(maps.begin(), maps.end(),
                                          [&](const MapEntry& x) { return x.name == name; });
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
        grand_checksum += row.checksum;
        // One thread runs a deterministic sequence, so every map must agree.
        if (t == 1 && w.kind != Kind::kLatencyGrow && row.completed == 1)
          single_checksums[name] = row.checksum;
        rows.push_back(row);
      }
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
  for (auto& r : rows) {
    for (const auto& l : rows) {
      if (l.map == "limit" && l.workload == r.workload && l.threads == r.threads && l.mops_avg > 0)
        r.share = r.mops_avg / l.mops_avg;
    }
  }
  print_tables(rows, o, command);
  std::uint64_t errors = 0;
  for (const auto& r : rows) errors += r.errors;
  std::cout << "checksum " << grand_checksum << "; errors " << errors
            << "; single-thread checksum mismatches " << mismatches << "\n";
  if (!o.csv.empty()) write_csv(rows, o.csv, command);
  return (errors || mismatches) ? 1 : 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::main_impl(argc, argv); }
