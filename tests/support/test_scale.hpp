#pragma once

// Scales the work of stress tests to the build and machine: sanitizer builds
// and emulated runs do less, so the suite stays fast everywhere. The factor
// can be overridden with the environment variable LFM_TEST_SCALE (e.g. 0.1
// under an emulator, 10 for a long local run).

#include <algorithm>
#include <cstdlib>

namespace lfm::test {

inline double default_scale() {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  return 0.25;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  return 0.25;
#else
  return 1.0;
#endif
#else
  return 1.0;
#endif
}

inline double scale() {
  if (const char* text = std::getenv("LFM_TEST_SCALE")) {
    const double value = std::atof(text);
    if (value > 0) return value;
  }
  return default_scale();
}

// `n` scaled, never below `floor`.
inline int scaled(int n, int floor = 1) { return std::max(floor, static_cast<int>(n * scale())); }

}  // namespace lfm::test
