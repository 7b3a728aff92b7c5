# Compiles one source and checks the outcome: with EXPECT_ERROR, that the
# compile fails and its diagnostics match the regular expression (so that it
# fails for the reason the case is about); without, that it compiles, with
# every warning an error when STRICT is set.
#   cmake -DCOMPILER=... -DINCLUDE=... -DSOURCE=... [-DSTANDARD=c++17]
#         [-DSTRICT=ON] [-DEXPECT_ERROR=regex] -P check.cmake
if(NOT DEFINED STANDARD)
  set(STANDARD c++20)
endif()
set(flags -std=${STANDARD} -I${INCLUDE})
if(STRICT)
  list(APPEND flags -O2 -Wall -Wextra -Wpedantic -Werror)
endif()
execute_process(
  COMMAND ${COMPILER} ${flags} -c ${SOURCE} -o /dev/null
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(DEFINED EXPECT_ERROR)
  if(result EQUAL 0)
    message(FATAL_ERROR "${SOURCE} compiled, but must not")
  endif()
  if(NOT output MATCHES "${EXPECT_ERROR}")
    message(FATAL_ERROR "${SOURCE} failed without naming '${EXPECT_ERROR}':\n${output}")
  endif()
elseif(NOT result EQUAL 0)
  message(FATAL_ERROR "${SOURCE} must compile:\n${output}")
endif()
