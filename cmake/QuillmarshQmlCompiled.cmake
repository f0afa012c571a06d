# A QML module's compiled QML, built apart from the module's C++.
#
# qt_add_qml_module makes qmlcachegen's output for each QML file (<module>_<file>_qml.cpp) a source
# of the module's own library. CMake's Ninja generator makes every custom command of a target wait
# until each library that target links is archived, and every object of the target wait for the
# target's own custom commands. So no C++ file of a QML module could compile before every library
# below the module was done: the modules that import one another (the contacts screen, the section
# screens, the window, the sign-in, the application) built one after another, with most cores idle,
# at the end of every cold build.
#
# quillmarsh_compile_qml_apart(<module>) moves those files, once the folder that made the module is
# configured (so that QML files added by qt_target_qml_sources are moved too), into an object
# library <module>_qml_compiled, whose objects are archived into the module's library as before:
# the same files, compiled with the same options, in the same library. Its qmlcachegen commands
# wait only for what qmlcachegen reads of the tree: the type description (qmltypes) and the QML
# files in the build's import folder of the module itself and of each QML module it links, which
# come from moc's output and copies, not from any compilation.
#
#   qt_add_qml_module(quillmarsh_app_widgets URI Quillmarsh.Widgets ... QML_FILES ...)
#   quillmarsh_compile_qml_apart(quillmarsh_app_widgets)
#
# Every QML module of the tree calls it, a module without QML files too (its types are still read
# by the modules that import it); the end of the configuration checks that none was forgotten.

include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/QuillmarshTargets.cmake)

function(quillmarsh_compile_qml_apart module)
  set_property(GLOBAL APPEND PROPERTY quillmarsh_qml_modules ${module})
  # A deferred call's arguments are read when it runs: the name goes into its text now.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _quillmarsh_compile_qml_apart_now [[${module}]])")
endfunction()

function(_quillmarsh_compile_qml_apart_now module)
  get_target_property(sources ${module} SOURCES)
  set(kept "")
  set(compiled "")
  foreach(source IN LISTS sources)
    # <module>_<file>_qml.cpp, and <module>_<folder>/<file>_qml.cpp for a file in a subfolder
    if(source MATCHES "/\\.rcc/qmlcache/${module}_.+_(qml|js|mjs)\\.cpp$")
      list(APPEND compiled "${source}")
    else()
      list(APPEND kept "${source}")
    endif()
  endforeach()
  if(NOT compiled)
    return()
  endif()
  set_property(TARGET ${module} PROPERTY SOURCES "${kept}")

  add_library(${module}_qml_compiled OBJECT ${compiled})
  set_target_properties(${module}_qml_compiled PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  target_link_libraries(${module}_qml_compiled
    PRIVATE quillmarsh_options Qt6::Core Qt6::Qml)
  target_sources(${module} PRIVATE $<TARGET_OBJECTS:${module}_qml_compiled>)
endfunction()

# _quillmarsh_qml_modules_linked(<target> <out>): the QML modules of the tree that <target> links,
# directly or through other libraries.
function(_quillmarsh_qml_modules_linked target out)
  set(seen "")
  set(modules "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(linked ${current} ${property})
      foreach(item IN LISTS linked)
        if(item MATCHES "\\$<" OR NOT TARGET "${item}" OR item IN_LIST seen)
          continue()
        endif()
        get_target_property(imported "${item}" IMPORTED)
        if(imported)
          continue()
        endif()
        list(APPEND seen "${item}")
        list(APPEND queue "${item}")
        if(TARGET ${item}_qmltyperegistration)
          list(APPEND modules "${item}")
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} ${modules} PARENT_SCOPE)
endfunction()

# quillmarsh_order_compiled_qml(): once every folder is configured (a module may link one defined
# after it), makes each module's compiled QML wait for the type descriptions and QML copies of the
# module and of the QML modules it links; and fails the configuration when a QML module of the tree
# did not call quillmarsh_compile_qml_apart.
function(quillmarsh_order_compiled_qml)
  quillmarsh_collect_targets("${CMAKE_SOURCE_DIR}" targets)
  get_property(registered GLOBAL PROPERTY quillmarsh_qml_modules)
  foreach(target IN LISTS targets)
    if(TARGET ${target}_qmltyperegistration AND NOT target IN_LIST registered)
      message(FATAL_ERROR "${target} is a QML module: call quillmarsh_compile_qml_apart(${target}) "
        "after its qt_add_qml_module (cmake/QuillmarshQmlCompiled.cmake)")
    endif()
  endforeach()
  foreach(module IN LISTS registered)
    if(NOT TARGET ${module}_qml_compiled)
      continue()
    endif()
    _quillmarsh_qml_modules_linked(${module} linked)
    foreach(read IN LISTS module linked)
      add_dependencies(${module}_qml_compiled ${read}_qmltyperegistration)
      if(TARGET ${read}_tooling)
        add_dependencies(${module}_qml_compiled ${read}_tooling)
      endif()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL quillmarsh_order_compiled_qml)
