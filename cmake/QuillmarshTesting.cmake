# quillmarsh_add_gtest(<target> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>])
#   One GoogleTest executable per library area, registered with CTest test by test.
# quillmarsh_add_benchmark(<target> SOURCES <files...> [LIBS <targets...>])
#   A Google Benchmark program under bench/, run by hand or by scripts/bench.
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
else()
  find_package(GTest REQUIRED)
  set(QUILLMARSH_GMOCK_MAIN GTest::gmock_main)
endif()

function(quillmarsh_add_gtest target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE quillmarsh_options ${ARG_LIBS} ${QUILLMARSH_GMOCK_MAIN})
  set(properties TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ${properties})
endfunction()

function(quillmarsh_add_benchmark target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE quillmarsh_options ${ARG_LIBS} benchmark::benchmark_main)
endfunction()
