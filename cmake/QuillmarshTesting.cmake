# quillmarsh_add_gtest(<target> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#                      [NO_SANITIZERS] [PER_TEST_SUITES <regex>])
#   One GoogleTest executable per library area, registered with CTest suite by suite: a suite's
#   tests share one start of the executable (cmake/QuillmarshListSuites.cmake), and
#   scripts/count-test-cases counts the tests from GoogleTest's reports. The cross tree's suites
#   under Wine, the soak suites and the suites PER_TEST_SUITES names ("Suite." is matched) run
#   each test in a process of its own.
#   NO_SANITIZERS: the suite cannot run under the sanitizers (GStreamer, Qt's xcb platform or the
#   whole program: their process-wide state is what LeakSanitizer reports); the Release tree runs
#   it (QUILLMARSH_TEST_SET below).
#   LABELS x11: runs under Xvfb (xcb); LABELS secret_service: private D-Bus session + keyring.
#   LABELS netns: private loopback-only network; LABELS pulseaudio: the run's PulseAudio devices.
#   LABELS session_bus: a private D-Bus session of its own (no other service on it).
#   SHARED_STATE_TESTS <regex>: the tests so named touch state that every process of the user
#   (of the Wine prefix) shares: the program's own HKCU keys, its instance lock, its main window
#   class. They take one resource lock, "quillmarsh_user_state": CTest never runs two at once.
# quillmarsh_add_benchmark(<target> SOURCES <files...> [LIBS <targets...>])
#   A Google Benchmark program under bench/, run by hand or by scripts/bench.
# QUILLMARSH_BUILD_TESTS=OFF (scripts/run's tree): no test framework is looked for and no test
# is built or registered.
include(GoogleTest)

if(CMAKE_CROSSCOMPILING AND WIN32)
  # Debian ships GoogleTest's sources (package googletest); the cross tree builds them with the
  # mingw-w64 compiler. On MinGW GoogleTest uses Win32 threads by itself, never pthreads.
  set(QUILLMARSH_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS "${QUILLMARSH_GOOGLETEST_SOURCE}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest sources not found in ${QUILLMARSH_GOOGLETEST_SOURCE}: "
                        "install the Debian package googletest (scripts/setup)")
  endif()
  if(NOT TARGET gmock_main)
    set(INSTALL_GTEST OFF)
    set(BUILD_GMOCK ON)
    add_subdirectory("${QUILLMARSH_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest"
                     EXCLUDE_FROM_ALL SYSTEM)
  endif()
  set(QUILLMARSH_GMOCK_MAIN gmock_main)
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(WARNING "wine64 not found: the cross-built tests can be built but not run "
                    "(install wine64, scripts/setup)")
  endif()
elseif(QUILLMARSH_BUILD_TESTS)
  find_package(GTest REQUIRED)
  set(QUILLMARSH_GMOCK_MAIN GTest::gmock_main)
else()
  # No test framework in a tree without tests: its names stand for nothing, as the test targets
  # that link them are never built there.
  foreach(name gtest gtest_main gmock gmock_main)
    add_library(GTest::${name} INTERFACE IMPORTED)
  endforeach()
  set(QUILLMARSH_GMOCK_MAIN GTest::gmock_main)
endif()

# quillmarsh_add_test_directory(<dir>): a folder of tests and their helpers; in a tree without
# tests its targets are defined but left out of "all".
function(quillmarsh_add_test_directory dir)
  if(QUILLMARSH_BUILD_TESTS)
    add_subdirectory(${dir})
  else()
    add_subdirectory(${dir} EXCLUDE_FROM_ALL)
  endif()
endfunction()

# The test run's PulseAudio lives here (testing/media starts and stops it as a CTest fixture).
set(QUILLMARSH_PULSE_DIR "${CMAKE_BINARY_DIR}/pulse")

# The sanitizer tree runs the SIP stack's, the platform layers' and the test doubles' suites, and
# of the application's (app_*, linux_host_*, windows_host_*) those named here, chosen for what
# takes outside input or owns long-lived asynchronous state and for CI's time: the voice service,
# the account repository, the queue session, the directory, the avatars, the start-up and the
# controllers, the screens' offscreen tests and the Linux host's parts. The application's other
# suites run in the Release tree (QUILLMARSH_TEST_SET below); in the sanitizer tree they are targets
# built on request only and not registered, and -DQUILLMARSH_SANITIZE_ALL_TESTS=ON builds and runs
# them there too.
option(QUILLMARSH_SANITIZE_ALL_TESTS "Sanitizer tree: build and run every application suite" OFF)
set(QUILLMARSH_SANITIZE_APP_TESTS
  app_voice_service_test
  app_auth_data_test
  app_queue_session_test
  app_contacts_test
  app_avatars_test
  app_widgets_test
  app_softphone_presentation_test
  app_shell_test
  app_bootstrap_test
  app_session_controller_test
  app_call_controller_test
  app_three_way_controller_test
  app_login_desktop_test
  app_contacts_screen_test
  app_softphone_screens_test
  app_settings_screen_test
  app_settings_cards_test
  app_root_view_test
  linux_host_test)
# What a test that starts GStreamer through the program's start-up must tell LeakSanitizer
# (testing/sanitizers/glib_quarks.supp says why).
set(QUILLMARSH_GLIB_LEAK_ENVIRONMENT)
if(QUILLMARSH_SANITIZE)
  set(QUILLMARSH_GLIB_LEAK_ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/testing/sanitizers/glib_quarks.supp:print_suppressions=0")
endif()

# Which suites a tree builds and runs. Each test is compiled once in CI: the sanitizer tree runs
# the suites the sanitizers can run ("sanitized": those named above and every suite of the SIP
# stack, the platform layers and the test doubles), the Release tree the others ("unsanitized":
# the remaining application suites and every NO_SANITIZERS suite, on the Release libraries the
# program itself is built from). A developer's debug tree runs every suite ("all").
if(QUILLMARSH_SANITIZE)
  set(quillmarsh_default_test_set sanitized)
else()
  set(quillmarsh_default_test_set all)
endif()
set(QUILLMARSH_TEST_SET ${quillmarsh_default_test_set} CACHE STRING
  "The suites this tree builds and runs: all, sanitized or unsanitized")
set_property(CACHE QUILLMARSH_TEST_SET PROPERTY STRINGS all sanitized unsanitized)
if(NOT QUILLMARSH_TEST_SET MATCHES "^(all|sanitized|unsanitized)$")
  message(FATAL_ERROR "QUILLMARSH_TEST_SET must be all, sanitized or unsanitized")
endif()

# quillmarsh_sanitizer_runs(<target> <no_sanitizers> <out>): whether the sanitizer tree runs the
# suite <target>.
function(quillmarsh_sanitizer_runs target no_sanitizers out)
  set(runs TRUE)
  if(no_sanitizers)
    set(runs FALSE)
  elseif(target MATCHES "^(app|linux_host|windows_host)_" AND
         NOT target IN_LIST QUILLMARSH_SANITIZE_APP_TESTS AND
         NOT (QUILLMARSH_SANITIZE AND QUILLMARSH_SANITIZE_ALL_TESTS))
    set(runs FALSE)
  endif()
  set(${out} ${runs} PARENT_SCOPE)
endfunction()

function(quillmarsh_add_gtest target)
  cmake_parse_arguments(ARG "NO_SANITIZERS" "SHARED_STATE_TESTS;PER_TEST_SUITES"
    "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  quillmarsh_sanitizer_runs(${target} "${ARG_NO_SANITIZERS}" sanitizer_runs)
  set(registered FALSE)
  if(QUILLMARSH_BUILD_TESTS)
    set(registered TRUE)
  endif()
  if((QUILLMARSH_TEST_SET STREQUAL "sanitized" AND NOT sanitizer_runs) OR
     (QUILLMARSH_TEST_SET STREQUAL "unsanitized" AND sanitizer_runs))
    set(registered FALSE)
  endif()
  set_property(GLOBAL APPEND PROPERTY QUILLMARSH_SUITES "${target} ${registered}")
  if(NOT registered)
    add_executable(${target} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE quillmarsh_options ${ARG_LIBS} ${QUILLMARSH_GMOCK_MAIN})
    return()
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE quillmarsh_options ${ARG_LIBS} ${QUILLMARSH_GMOCK_MAIN})
  if(NOT WIN32)
    # A test executable starts once for each of its CTest runs. Linked position-dependent it has
    # no relative relocations for the loader to apply: under the sanitizers, whose instrumentation
    # data makes millions of them, that halves the start.
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    # In the Release tree the libraries under test are optimised as the program's are; the
    # suite's own code is compiled unoptimised, as in the debug tree (it is most of the tests'
    # compile time and gains nothing from -O3).
    target_compile_options(${target} PRIVATE -O0)
  endif()
  set(test_timeout 300)
  # Label "soak": long runs left out of scripts/test (-LE soak); they get ten minutes, each test
  # in a process of its own.
  if(soak IN_LIST ARG_LABELS)
    set(test_timeout 600)
    set(ARG_PER_TEST_SUITES ".")
  endif()
  set(properties "")
  # Label "x11": under Xvfb with the xcb platform; label "secret_service": inside a private D-Bus
  # session with an unlocked throwaway keyring (testing/desktop/). Cross-built tests keep Wine.
  if(NOT CMAKE_CROSSCOMPILING)
    foreach(label_launcher secret_service=run-with-secret-service x11=run-under-xvfb
                           session_bus=run-with-session-bus)
      string(REPLACE "=" ";" label_launcher "${label_launcher}")
      list(GET label_launcher 0 label)
      list(GET label_launcher 1 script)
      if(label IN_LIST ARG_LABELS)
        get_property(launcher TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
        set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
          "${CMAKE_SOURCE_DIR}/testing/desktop/${script}" ${launcher})
      endif()
    endforeach()
  endif()
  # Label "netns": in a private network namespace whose only addresses are loopback ones
  # (testing/netns/netns-run, outermost launcher). Label "pulseaudio": uses the run's PulseAudio
  # null sink and its monitor source (the fixture of testing/media/).
  if(netns IN_LIST ARG_LABELS)
    get_property(launcher TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
      "${CMAKE_SOURCE_DIR}/testing/netns/netns-run" ${launcher})
  endif()
  if(pulseaudio IN_LIST ARG_LABELS)
    list(APPEND ARG_ENVIRONMENT "PULSE_SERVER=unix:${QUILLMARSH_PULSE_DIR}/native"
      "PULSE_COOKIE=${QUILLMARSH_PULSE_DIR}/cookie")
    # A call's media in real time (capture, encoding, the sound server) wants a second core: CTest
    # counts such a run as two of its -j, so the media suites never crowd the machine together.
    list(APPEND properties FIXTURES_REQUIRED pulseaudio PROCESSORS 2)
  endif()
  # The registration below flattens list values (two labels, two variables), so lists are set by
  # a file CTest reads after the registered tests, which it names in <target>_TESTS.
  set(list_properties "")
  foreach(name LABELS ENVIRONMENT)
    if(ARG_${name})
      string(APPEND list_properties " ${name} [==[${ARG_${name}}]==]")
    endif()
  endforeach()
  if(list_properties)
    set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_list_properties.cmake")
    file(WRITE "${list_file}" "if(${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES${list_properties})\nendif()\n")
  endif()
  if(CMAKE_CROSSCOMPILING)
    # Under Wine each test runs in a process of its own.
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${test_timeout} ${properties})
  else()
    quillmarsh_register_suites(${target} "${ARG_PER_TEST_SUITES}" ${test_timeout} "${properties}")
  endif()
  if(list_properties)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${list_file}")
  endif()
  if(ARG_SHARED_STATE_TESTS)
    set(lock_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_shared_state.cmake")
    file(WRITE "${lock_file}" "foreach(test IN LISTS ${target}_TESTS)\n"
      "  if(test MATCHES [==[${ARG_SHARED_STATE_TESTS}]==])\n"
      "    set_tests_properties(\${test} PROPERTIES RESOURCE_LOCK quillmarsh_user_state)\n"
      "  endif()\nendforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${lock_file}")
  endif()
endfunction()

# quillmarsh_register_suites(<target> <per-test regex> <test timeout> <properties>): registers the
# executable's tests with CTest as cmake/QuillmarshListSuites.cmake lists them when CTest runs, a
# CTest test for each suite (they share a start of the executable) or, for the suites the regex
# names ("Suite." is matched), one for each test. A suite's run gets the time of several tests.
function(quillmarsh_register_suites target per_test_suites test_timeout properties)
  math(EXPR suite_timeout "${test_timeout} * 2")
  get_property(executor TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  set(directory "${CMAKE_CURRENT_BINARY_DIR}")
  set(ctest_file "${directory}/${target}_suites.cmake")
  set(include_file "${directory}/${target}_suites_include.cmake")
  set(executable "$<TARGET_FILE:${target}>")
  set(list_script "${CMAKE_SOURCE_DIR}/cmake/QuillmarshListSuites.cmake")
  set(arguments "")
  foreach(name_value
      "EXECUTABLE;${executable}" "WORKING_DIR;${directory}" "CTEST_FILE;${ctest_file}"
      "LIST_VAR;${target}_TESTS" "RESULTS_DIR;${CMAKE_BINARY_DIR}/Testing/gtest/${target}"
      "SUITE_TIMEOUT;${suite_timeout}" "TEST_TIMEOUT;${test_timeout}"
      "PER_TEST_SUITES;${per_test_suites}")
    list(POP_FRONT name_value name)
    string(APPEND arguments "\n      ${name} [==[${name_value}]==]")
  endforeach()
  foreach(list_name EXECUTOR PROPERTIES)
    string(TOLOWER "${list_name}" variable)
    string(APPEND arguments "\n      ${list_name}")
    foreach(word IN LISTS ${variable})
      string(APPEND arguments " [==[${word}]==]")
    endforeach()
  endforeach()
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(EXISTS \"${executable}\")
  if(NOT EXISTS \"${ctest_file}\" OR
     NOT \"${ctest_file}\" IS_NEWER_THAN \"${executable}\" OR
     NOT \"${ctest_file}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\" OR
     NOT \"${ctest_file}\" IS_NEWER_THAN \"${list_script}\")
    include(\"${list_script}\")
    quillmarsh_list_suites(${arguments})
  endif()
  include(\"${ctest_file}\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

function(quillmarsh_add_benchmark target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE quillmarsh_options ${ARG_LIBS} benchmark::benchmark_main)
endfunction()

# Every suite the tree defines, and whether it registers it with CTest, one "<target> TRUE|FALSE" a
# line in test-suites.txt: scripts/check-test-sets reads the sanitizer and Release trees' lists and
# fails on a suite that neither runs.
function(quillmarsh_write_suites)
  get_property(suites GLOBAL PROPERTY QUILLMARSH_SUITES)
  list(SORT suites)
  list(JOIN suites "\n" text)
  file(WRITE "${CMAKE_BINARY_DIR}/test-suites.txt" "${text}\n")
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL quillmarsh_write_suites)
