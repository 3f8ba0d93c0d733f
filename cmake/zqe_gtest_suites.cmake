# Script mode (cmake -P), run after a test binary is linked (zqe_add_test): asks the binary
# for its tests and writes a CTest file with one test per GoogleTest suite, which runs the
# suite's tests in one process. A process per test spent more on starting and ending the
# large sanitized programs (loading, registering globals, the leak check's scan at exit)
# than on most tests themselves.
#
# Inputs (-D): TEST_EXECUTABLE, CTEST_FILE, PROPS_FILE (written at configure time: the
# executor, the working folder, labels, environment and per-test time limit).
cmake_minimum_required(VERSION 3.23)
include("${PROPS_FILE}")

execute_process(
  COMMAND ${ZQE_SUITE_EXECUTOR} "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${ZQE_SUITE_WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_err
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}\n${listing_err}")
endif()

# The listing: a suite line ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."), then its
# tests indented ("  Name" or "  Name/3  # GetParam() = ..."). Disabled tests and suites
# are not run (and run only when asked for by name, as a child process of another test).
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "  *#.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "(^|/)DISABLED_")
      set(suite "")
    endif()
  elseif(suite AND line MATCHES "^  +([^ ]+)$")
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
      if(NOT DEFINED count_${suite})
        list(APPEND suites "${suite}")
        set(count_${suite} 0)
      endif()
      math(EXPR count_${suite} "${count_${suite}} + 1")
    endif()
  endif()
endforeach()

set(script "")
foreach(suite IN LISTS suites)
  # A suite's limit grows with its tests: the first gets the whole per-test limit, each
  # further one a fifth of it (the suites of long flows hold few tests), at most 1800 s.
  math(EXPR timeout "${ZQE_SUITE_TEST_TIMEOUT} + (${count_${suite}} - 1) * ${ZQE_SUITE_TEST_TIMEOUT} / 5")
  if(timeout GREATER 1800)
    set(timeout 1800)
  endif()
  set(command "")
  foreach(word IN LISTS ZQE_SUITE_EXECUTOR)
    string(APPEND command " [==[${word}]==]")
  endforeach()
  string(APPEND script
    "add_test([==[${suite}]==]${command} [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${ZQE_SUITE_WORKING_DIR}]==]"
    " TIMEOUT ${timeout}")
  if(ZQE_SUITE_LABELS)
    string(APPEND script " LABELS [==[${ZQE_SUITE_LABELS}]==]")
  endif()
  if(ZQE_SUITE_ENVIRONMENT)
    string(APPEND script " ENVIRONMENT [==[${ZQE_SUITE_ENVIRONMENT}]==]")
  endif()
  string(APPEND script ")\n")
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
