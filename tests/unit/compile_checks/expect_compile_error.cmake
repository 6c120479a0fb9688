# cmake -DCXX=<compiler> -DINCLUDE=<dir> -DSOURCE=<file> -DCASE=<case> [-DMACRO=<name>]
#       [-DFLAGS=<flags>] [-DMESSAGE=<text>] -P expect_compile_error.cmake
# Compiles SOURCE with -fsyntax-only, FLAGS and MACRO=CASE (MACRO defaults to LFM_HASH_CASE, the
# hasher). With MESSAGE, the compile must fail and its output must contain MESSAGE; without, it
# must succeed. With ABSENT as well, the output must not contain ABSENT: a refused type is told
# one message, not that one and another.
foreach(var CXX INCLUDE SOURCE CASE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "expect_compile_error.cmake: -D${var}=... missing")
  endif()
endforeach()
if(NOT DEFINED MACRO)
  set(MACRO LFM_HASH_CASE)
endif()
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
execute_process(
  COMMAND ${CXX} -std=c++20 -fsyntax-only ${flags} -I${INCLUDE} -D${MACRO}=${CASE} ${SOURCE}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(DEFINED MESSAGE)
  if(result EQUAL 0)
    message(FATAL_ERROR "${MACRO}=${CASE} compiled, but the map must refuse it")
  endif()
  string(FIND "${output}" "${MESSAGE}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${MACRO}=${CASE} failed to compile without the message '${MESSAGE}':\n${output}")
  endif()
  if(DEFINED ABSENT)
    string(FIND "${output}" "${ABSENT}" absent_at)
    if(NOT absent_at EQUAL -1)
      message(FATAL_ERROR "${MACRO}=${CASE} was refused with '${MESSAGE}' but also with '${ABSENT}':\n${output}")
    endif()
  endif()
  message(STATUS "${MACRO}=${CASE} refused with '${MESSAGE}'")
elseif(NOT result EQUAL 0)
  message(FATAL_ERROR "${MACRO}=${CASE} must compile:\n${output}")
else()
  message(STATUS "${MACRO}=${CASE} accepted")
endif()
