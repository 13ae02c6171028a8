# Helpers shared by every directory: warnings, one static library per directory, unit tests.

add_library(conntally_warnings INTERFACE)
target_compile_options(conntally_warnings INTERFACE -Wall -Wextra -Wpedantic)

if(CONNTALLY_SANITIZE)
  add_compile_options(-fsanitize=${CONNTALLY_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${CONNTALLY_SANITIZE})
  if(CONNTALLY_SANITIZE MATCHES "undefined")
    # Tests that exhaust the process's descriptors skip themselves: the undefined-behaviour
    # checker opens a pipe to look at memory and would report its own failure to do so.
    add_compile_definitions(CONNTALLY_UNDEFINED_SANITIZER=1)
  endif()
endif()

# Libraries that the executable links, in dependency order (dependents first).
set(CONNTALLY_MAIN_LIBS "" CACHE INTERNAL "")

# conntally_library(NAME SOURCES a.cc b.cc DEPS other_lib ...)
# Builds conntally_<NAME> from the listed sources; headers are included as "<dir>/<file>.h" from src/.
function(conntally_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(conntally_${name} STATIC ${ARG_SOURCES})
  target_include_directories(conntally_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/src)
  target_link_libraries(conntally_${name} PUBLIC ${ARG_DEPS} PRIVATE conntally_warnings)
  set(CONNTALLY_MAIN_LIBS conntally_${name} ${CONNTALLY_MAIN_LIBS} CACHE INTERNAL "")
endfunction()

# conntally_directory(NAME DEPS ... [TEST_DEPS ...] [EXCLUDE a.cc ...] [SEPARATE b.cc ...])
# The common case: every .cc of the calling directory but *_test.cc makes conntally_<NAME>;
# every *_test.cc makes one test program, <NAME>_test. Files under EXCLUDE belong to another
# library of the directory. Files under SEPARATE are compiled on their own in a unity build
# (CONNTALLY_UNITY_BUILD): they hold file-local names that another file of the directory
# also defines.
function(conntally_directory name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE;SEPARATE" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(sources "")
  set(tests "")
  foreach(f ${all_sources})
    get_filename_component(base ${f} NAME)
    if(base IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    if(base IN_LIST ARG_SEPARATE)
      set_source_files_properties(${f} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
    if(f MATCHES "_test\\.cc$")
      list(APPEND tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()
  conntally_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  if(tests)
    conntally_test(${name}_test SOURCES ${tests} DEPS conntally_${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

# conntally_test(NAME SOURCES a_test.cc DEPS conntally_x ...)
# One GoogleTest executable registered with CTest, test by test.
function(conntally_test name)
  if(NOT CONNTALLY_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main conntally_warnings)
  target_compile_definitions(${name} PRIVATE CONNTALLY_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
  add_dependencies(conntally_checks ${name})
endfunction()
