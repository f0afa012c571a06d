# Shared compile options: every target of the project links `quillmarsh_options`.
add_library(quillmarsh_options INTERFACE)
target_compile_features(quillmarsh_options INTERFACE cxx_std_20)
target_compile_options(quillmarsh_options INTERFACE
  -Wall -Wextra -Wpedantic -Werror
  $<$<CXX_COMPILER_ID:GNU>:-fcoroutines>)
target_compile_definitions(quillmarsh_options INTERFACE
  QT_NO_KEYWORDS)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()

if(QUILLMARSH_SANITIZE)
  # Applied to the whole tree so that libraries and tests agree on the runtime.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
