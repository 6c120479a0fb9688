#pragma once

// A check that stays active in optimised builds. On failure it flushes what
// the program already wrote to standard output (so a piped run keeps it),
// names the condition, the function and the source location on standard
// error, and ends the process at once with a failure status.

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace lfm_driver {

[[noreturn]] inline void check_failed(const char* condition, const char* function, const char* file,
                                      int line) {
  std::cout.flush();
  std::fprintf(stderr, "%s:%d: %s: Check `%s' failed.\n", file, line, function, condition);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace lfm_driver

#define LFM_CHECK(condition)          \
  ((condition) ? static_cast<void>(0) \
               : ::lfm_driver::check_failed(#condition, __func__, LFM_SOURCE_FILE_NAME, __LINE__))

// The file name without its directories, as the report shows it.
#ifndef LFM_SOURCE_FILE_NAME
#define LFM_SOURCE_FILE_NAME __FILE_NAME__
#endif
