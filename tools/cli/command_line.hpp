// The command-line parsing that lfm_soak and lfm_bench share: options given
// as `--name VALUE` or `--name=VALUE`, flags that take no value, and values
// checked in full (integers and decimals in a range, comma-separated lists).
// A bad command line is a UsageError whose message starts with the option it
// concerns; each tool prints it its own way and exits with status 2.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace lfm::cli {

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Walks the arguments option by option:
//   Args args(arguments);
//   while (args.next()) {
//     if (args.option() == "--threads") threads = parse_uint(args.option(), args.value(), 1, 64);
//     else if (args.option() == "--check") { args.no_value(); check = true; }
//     else args.unknown();
//   }
class Args {
 public:
  explicit Args(std::vector<std::string> args) : args_(std::move(args)) {}

  // Moves to the next option; false once every argument is taken.
  bool next() {
    if (at_ >= args_.size()) return false;
    arg_ = args_[at_++];
    option_ = arg_;
    inline_value_.reset();
    if (const std::size_t eq = arg_.find('=');
        arg_.rfind("--", 0) == 0 && eq != std::string::npos) {
      option_ = arg_.substr(0, eq);
      inline_value_ = arg_.substr(eq + 1);
    }
    return true;
  }

  // The option's name, without an inline value.
  const std::string& option() const { return option_; }

  // The option's value: after '=', else the next argument, which must be
  // there and must not be an option itself (a forgotten value does not
  // swallow the option after it).
  std::string value() {
    if (inline_value_) return *inline_value_;
    if (at_ >= args_.size() || args_[at_].rfind("--", 0) == 0)
      throw UsageError(option_ + " needs a value");
    return args_[at_++];
  }

  // For a flag: refuses an inline value.
  void no_value() const {
    if (inline_value_) throw UsageError(option_ + " takes no value");
  }

  [[noreturn]] void unknown() const { throw UsageError("unknown option '" + arg_ + "'"); }

 private:
  std::vector<std::string> args_;
  std::size_t at_ = 0;
  std::string arg_, option_;
  std::optional<std::string> inline_value_;
};

// An integer in lo..hi, written in decimal digits only.
inline std::uint64_t parse_uint(std::string_view opt, std::string_view text, std::uint64_t lo,
                                std::uint64_t hi) {
  const std::string range = std::to_string(lo) + ".." + std::to_string(hi);
  std::uint64_t v = 0;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), last, v);
  if (text.empty() || ec == std::errc::invalid_argument || ptr != last)
    throw UsageError(std::string(opt) + ": '" + std::string(text) +
                     "' is not a non-negative integer (expected " + range + ")");
  if (ec == std::errc::result_out_of_range || v < lo || v > hi)
    throw UsageError(std::string(opt) + ": " + std::string(text) + " is out of range " + range);
  return v;
}

// The range of a decimal option: above `lo` (or from it, when lo_allowed) up
// to `hi` (infinity: no upper bound); `unit` names what the number counts,
// for the messages ("seconds"), or is empty.
struct DecimalRange {
  double lo = 0;
  bool lo_allowed = true;
  double hi = std::numeric_limits<double>::infinity();
  const char* unit = "";
};

// "greater than 0 and at most 100", "at least 0", ...
inline std::string describe(const DecimalRange& r) {
  std::ostringstream os;
  os << (r.lo_allowed ? "at least " : "greater than ") << r.lo;
  if (std::isfinite(r.hi)) os << " and at most " << r.hi;
  return os.str();
}

// A finite decimal in `range`.
inline double parse_decimal(std::string_view opt, std::string_view text,
                            const DecimalRange& range) {
  double v = 0;
  const char* last = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), last, v);
  if (text.empty() || ec == std::errc::invalid_argument || ptr != last ||
      (ec == std::errc() && !std::isfinite(v)))
    throw UsageError(std::string(opt) + ": '" + std::string(text) + "' is not a number" +
                     (*range.unit ? std::string(" of ") + range.unit : std::string()) +
                     " (it must be " + describe(range) + ")");
  if (ec == std::errc::result_out_of_range || v < range.lo ||
      (v == range.lo && !range.lo_allowed) || v > range.hi)
    throw UsageError(std::string(opt) + ": " + std::string(text) + " must be " + describe(range));
  return v;
}

// The comma-separated entries of `text`, empty ones included.
inline std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// A comma-separated list of distinct, non-empty entries.
inline std::vector<std::string> parse_list(std::string_view opt, std::string_view text) {
  std::vector<std::string> out = split(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].empty())
      throw UsageError(std::string(opt) + ": '" + std::string(text) +
                       "' has an empty entry (expected a comma-separated list)");
    for (std::size_t j = 0; j < i; ++j)
      if (out[j] == out[i])
        throw UsageError(std::string(opt) + ": '" + out[i] + "' is listed twice in '" +
                         std::string(text) + "'");
  }
  return out;
}

}  // namespace lfm::cli
