# Runs PROGRAM with ARGS (separated by spaces) and checks its exit status against
# EXPECT_RC and its combined stdout+stderr against EXPECT_REGEX.  Runs (exit
# status 0 or 1) must also print exactly one verdict line on stdout.
separate_arguments(args UNIX_COMMAND "${ARGS}")
execute_process(COMMAND ${PROGRAM} ${args}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}${err}")
if(NOT rc STREQUAL EXPECT_RC)
  message(FATAL_ERROR "exit status ${rc}, expected ${EXPECT_RC}\n--- stdout\n${out}--- stderr\n${err}")
endif()
if(NOT all MATCHES "${EXPECT_REGEX}")
  message(FATAL_ERROR "output does not match '${EXPECT_REGEX}'\n--- stdout\n${out}--- stderr\n${err}")
endif()
if(rc STREQUAL "2" AND NOT err MATCHES "usage: lfm_soak")
  message(FATAL_ERROR "a usage error must print the usage text on stderr\n--- stderr\n${err}")
endif()
if((rc STREQUAL "0" OR rc STREQUAL "1") AND NOT "${ARGS}" MATCHES "--help")
  if(NOT out MATCHES "^lfm_soak: (OK|VIOLATION): [^\n]*\n$")
    message(FATAL_ERROR "stdout must be one verdict line, got:\n${out}")
  endif()
endif()
message(STATUS "exit status ${rc} as expected")
