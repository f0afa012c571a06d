# Run by CTest (through the include file quillmarsh_add_gtest writes) whenever a test executable
# is newer than its list: asks the executable for its tests and writes the CTest file that
# registers them, one CTest test per GoogleTest suite ("Suite", run as --gtest_filter=Suite.*),
# or one per test ("Suite.Test") for the suites that must start in a process of their own.
#
# A suite's tests then share one start of the executable: under the sanitizers a start costs
# seconds, more than most tests. Each run writes GoogleTest's JSON report into RESULTS_DIR, from
# which scripts/count-test-cases counts the tests themselves.
#
#   quillmarsh_list_suites(EXECUTABLE <file> [EXECUTOR <launcher...>] WORKING_DIR <dir>
#                          CTEST_FILE <file> LIST_VAR <variable> RESULTS_DIR <dir>
#                          SUITE_TIMEOUT <s> TEST_TIMEOUT <s> [PER_TEST_SUITES <regex>]
#                          [PROPERTIES <name> <value>...])
function(quillmarsh_list_suites)
  cmake_parse_arguments(ARG ""
    "EXECUTABLE;WORKING_DIR;CTEST_FILE;LIST_VAR;RESULTS_DIR;SUITE_TIMEOUT;TEST_TIMEOUT;PER_TEST_SUITES"
    "EXECUTOR;PROPERTIES" ${ARGN})
  set(properties "")
  foreach(word IN LISTS ARG_PROPERTIES)
    string(APPEND properties " [==[${word}]==]")
  endforeach()
  execute_process(
    COMMAND ${ARG_EXECUTOR} "${ARG_EXECUTABLE}" --gtest_list_tests --gtest_also_run_disabled_tests
    WORKING_DIRECTORY "${ARG_WORKING_DIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    string(REPLACE "\n" "\n    " output "    ${output}")
    message(FATAL_ERROR "Listing the tests of ${ARG_EXECUTABLE} failed (${result}):\n${output}\n${errors}")
  endif()

  # --gtest_list_tests prints "Suite." and then "  Test" lines; a parameterised suite or test
  # carries a "  # GetParam() = ..." comment, which is not part of its name and may hold any
  # character (a list's separator or brackets among them), so the comments go first. What other
  # lines print (a main's greeting) matches neither form.
  string(REGEX REPLACE " +#[^\n]*" "" output "${output}")
  string(REGEX REPLACE "[][;\\]" "" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(suite "")
  set(names "")
  set(script "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      if(ARG_PER_TEST_SUITES AND "${suite}." MATCHES "${ARG_PER_TEST_SUITES}")
        set(per_test TRUE)
      else()
        set(per_test FALSE)
        _quillmarsh_suite_test("${suite}" "${suite}.*" "${ARG_SUITE_TIMEOUT}")
      endif()
    elseif(suite AND per_test AND line MATCHES "^  ([A-Za-z_][A-Za-z0-9_/]*)$")
      _quillmarsh_suite_test("${suite}.${CMAKE_MATCH_1}" "${suite}.${CMAKE_MATCH_1}"
        "${ARG_TEST_TIMEOUT}")
    endif()
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "${ARG_EXECUTABLE} lists no tests:\n${output}")
  endif()
  list(JOIN names " " names)
  string(APPEND script "set(${ARG_LIST_VAR} ${names})\n")
  file(WRITE "${ARG_CTEST_FILE}" "${script}")
endfunction()

# Appends one CTest test, <name>, running the tests <filter> selects, to the caller's script.
macro(_quillmarsh_suite_test name filter timeout)
  string(REPLACE "/" "-" report "${name}")
  set(command "")
  foreach(word IN LISTS ARG_EXECUTOR ARG_EXECUTABLE)
    string(APPEND command " [==[${word}]==]")
  endforeach()
  string(APPEND script
    "add_test([==[${name}]==]${command} [==[--gtest_filter=${filter}]==]"
    " --gtest_also_run_disabled_tests [==[--gtest_output=json:${ARG_RESULTS_DIR}/${report}.json]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${ARG_WORKING_DIR}]==]"
    " TIMEOUT ${timeout}${properties})\n")
  list(APPEND names "[==[${name}]==]")
endmacro()
