# cmake -DCXX=<compiler> -DINCLUDE=<dir> -DSOURCE=<file> -DCASE=<hasher> [-DMESSAGE=<text>]
#       -P expect_compile_error.cmake
# Compiles SOURCE with -fsyntax-only and LFM_HASH_CASE=CASE. With MESSAGE, the compile must fail
# and its output must contain MESSAGE; without, it must succeed.
foreach(var CXX INCLUDE SOURCE CASE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "expect_compile_error.cmake: -D${var}=... missing")
  endif()
endforeach()
execute_process(
  COMMAND ${CXX} -std=c++20 -fsyntax-only -I${INCLUDE} -DLFM_HASH_CASE=${CASE} ${SOURCE}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(DEFINED MESSAGE)
  if(result EQUAL 0)
    message(FATAL_ERROR "hasher ${CASE} compiled, but the map must refuse it")
  endif()
  string(FIND "${output}" "${MESSAGE}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "hasher ${CASE} failed to compile without the message '${MESSAGE}':\n${output}")
  endif()
  message(STATUS "hasher ${CASE} refused with '${MESSAGE}'")
elseif(NOT result EQUAL 0)
  message(FATAL_ERROR "hasher ${CASE} must compile:\n${output}")
else()
  message(STATUS "hasher ${CASE} accepted")
endif()
