# Writes OUT, a header with the commit the tree was built from and the build date, and
# rewrites it only when one of them changed, so that an unchanged tree rebuilds nothing.
# Run at every build: cmake -DSOURCE_DIR=... -DOUT=... [-DREVISION=...] -P BuildInfo.cmake
# The date is the day of the build (SOURCE_DATE_EPOCH when set, for reproducible builds).
if(NOT REVISION)
  execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                  OUTPUT_VARIABLE REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_status ERROR_QUIET)
  if(NOT git_status EQUAL 0 OR NOT REVISION)
    set(REVISION "unknown")
  endif()
endif()
string(TIMESTAMP BUILD_DATE "%Y%m%d" UTC)
set(text "// Written by cmake/BuildInfo.cmake at build time.\n#pragma once\n#define CONNTALLY_REVISION \"${REVISION}\"\n#define CONNTALLY_BUILD_DATE \"${BUILD_DATE}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
