# Run at every build of lfm_bench (cmake -P): writes map_version.hpp with the
# commit of the map headers and, if they differ from it, a hash of their
# content, so a result file names exactly the map it measured.
execute_process(COMMAND git log -1 --format=%h -- include/lock_free_map
                WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE commit
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git status --porcelain -- include/lock_free_map
                WORKING_DIRECTORY ${SRC} OUTPUT_VARIABLE dirty
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT commit)
  set(commit "unknown")
endif()
if(dirty)
  file(GLOB headers ${SRC}/include/lock_free_map/*.hpp ${SRC}/include/lock_free_map/detail/*.hpp)
  list(SORT headers)
  set(all "")
  foreach(h ${headers})
    file(READ ${h} content)
    string(APPEND all "${content}")
  endforeach()
  string(SHA1 digest "${all}")
  string(SUBSTRING "${digest}" 0 12 digest)
  set(commit "${commit} + uncommitted changes (headers sha1 ${digest})")
endif()
set(text "#define LFM_BENCH_MAP_COMMIT \"${commit}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
