# Cross-build toolchain for the Windows program (Debian's mingw-w64, posix thread model:
# the -win32 compilers lack std::mutex and std::thread).
#   cmake --preset windows        (build-windows/)
#   testing/wine/with-wine-prefix ctest --test-dir build-windows --output-on-failure
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
# Headers, libraries and CMake packages come from the mingw-w64 tree only, never from this
# machine's /usr (which holds the Linux builds of the same libraries); programs run here.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C++ runtime, libgcc and winpthread are linked statically, so that an executable runs
# without DLLs beside it: it needs only the system's own (kernel32, user32, msvcrt, ...).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")

# Tests of the cross tree run under Wine; testing/wine/with-wine-prefix gives them a throwaway
# prefix and an X server. wine64 itself, not Debian's /usr/bin/wine wrapper, which looks for a
# 32-bit Wine first.
find_program(QUILLMARSH_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT QUILLMARSH_WINE64)
  find_program(QUILLMARSH_WINE64 NAMES wine64)
endif()
if(QUILLMARSH_WINE64)
  # Through a launcher that tries again, once, a program Wine failed to start at all.
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${CMAKE_CURRENT_LIST_DIR}/../testing/wine/run-under-wine;${QUILLMARSH_WINE64}")
endif()
