# Warnings are errors in every tree the tests build (the presets set ON). A user's own build
# (scripts/run: AUTO) keeps them errors only with the compilers this code is checked with, g++ 12
# (Debian 12's, and its mingw-w64 build) and clang 14 (the fuzz tree): with those the flags, and so
# the objects, are the same as the test trees', and a newer compiler's new warning does not stop
# a user from building the program.
set(QUILLMARSH_WARNINGS_AS_ERRORS ON CACHE STRING
  "Compiler warnings are errors: ON, OFF, or AUTO (ON with g++ 12 and clang 14 only)")
set_property(CACHE QUILLMARSH_WARNINGS_AS_ERRORS PROPERTY STRINGS ON OFF AUTO)
set(quillmarsh_werror ${QUILLMARSH_WARNINGS_AS_ERRORS})
if(quillmarsh_werror STREQUAL "AUTO")
  set(quillmarsh_werror OFF)
  if((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION MATCHES "^12\\.") OR
     (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION MATCHES "^14\\."))
    set(quillmarsh_werror ON)
  endif()
endif()

# Shared compile options: every target of the project links `quillmarsh_options`.
add_library(quillmarsh_options INTERFACE)
target_compile_features(quillmarsh_options INTERFACE cxx_std_20)
target_compile_options(quillmarsh_options INTERFACE
  -Wall -Wextra -Wpedantic $<$<BOOL:${quillmarsh_werror}>:-Werror>
  $<$<CXX_COMPILER_ID:GNU>:-fcoroutines>)
target_compile_definitions(quillmarsh_options INTERFACE
  QT_NO_KEYWORDS)
if(CMAKE_UNITY_BUILD)
  # A unity batch includes its .cpp files into one file, so g++ takes every one but the first for
  # a header and warns of each coroutine frame that holds a type of that file's anonymous
  # namespace. A tree built file by file (the debug tree) still checks the real headers.
  target_compile_options(quillmarsh_options INTERFACE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()

# The compiler cache runs through a small launcher that tells it the checkout's root (see
# cmake/ccache-launcher.in), so that a clone in another folder finds what this one cached.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/ccache-launcher.in ${CMAKE_BINARY_DIR}/ccache-launcher
    @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  set(CMAKE_C_COMPILER_LAUNCHER "${CMAKE_BINARY_DIR}/ccache-launcher")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CMAKE_BINARY_DIR}/ccache-launcher")
endif()

# Linking with LLVM's lld (Debian's lld), which links the large test executables several times
# faster than BFD ld. The cross tree keeps mingw-w64's own linker. -DQUILLMARSH_LINKER=bfd (or
# gold, mold) chooses another.
set(quillmarsh_default_linker "")
if(NOT CMAKE_CROSSCOMPILING)
  find_program(QUILLMARSH_LLD_PROGRAM NAMES ld.lld)
  if(QUILLMARSH_LLD_PROGRAM)
    set(quillmarsh_default_linker lld)
  endif()
endif()
set(QUILLMARSH_LINKER "${quillmarsh_default_linker}" CACHE STRING
  "The linker the compiler driver uses (-fuse-ld=...): empty for the compiler's own")
if(QUILLMARSH_LINKER)
  add_link_options(-fuse-ld=${QUILLMARSH_LINKER})
endif()

if(QUILLMARSH_SANITIZE)
  # Applied to the whole tree so that libraries and tests agree on the runtime.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
