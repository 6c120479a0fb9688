# Which build compiles and runs which tests (tests/, tools/soak, bench).
#
# - Label concurrent: programs and cases that run the map's code on more than
#   one thread: several users, or one user beside the background worker that
#   every growth starts. They run in every build, ThreadSanitizer's too.
# - Every other test runs in every build but ThreadSanitizer's, which has
#   nothing to add to code that runs on one thread, or that never reaches the
#   map (the checker's tests, the mutex maps' rounds, the soak tool's fault
#   builds). The tsan build defines such programs outside "all" and registers
#   none of their tests.
# - Label long: built and registered only with LFM_BUILD_LONG_TESTS=ON
#   (tools/run_tests.sh sets it from LFM_LONG).
# - Checks whose outcome does not depend on the build's flags (the compile-time
#   refusals, which run the compiler with flags of their own; the soak tool's
#   argument errors) are added in the plain build only (LFM_PLAIN_BUILD).

set(LFM_PLAIN_BUILD OFF)
if(LFM_SANITIZER STREQUAL "")
  set(LFM_PLAIN_BUILD ON)
endif()

# lfm_test_wanted(<out-var> <labels...>): ON if this build builds and runs a
# test with these labels, OFF otherwise (see above).
function(lfm_test_wanted out)
  set(wanted ON)
  if(LFM_SANITIZER STREQUAL "thread" AND NOT "concurrent" IN_LIST ARGN)
    set(wanted OFF)
  endif()
  if(NOT LFM_BUILD_LONG_TESTS AND "long" IN_LIST ARGN)
    set(wanted OFF)
  endif()
  set(${out} ${wanted} PARENT_SCOPE)
endfunction()
