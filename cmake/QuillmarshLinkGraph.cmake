# The tree's link graph, as scripts/check-dependencies reads it: every target the build defines
# (ours and the ones Qt's functions add beside them), with the folder that defines it and what it
# links, written to link-graph.txt once the whole tree is configured. Tab-separated lines:
#   target <name> <type> <folder, relative to the source tree>
#   link   <name> <item>      (one per entry of LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES)
# An item is written as the build holds it, generator expressions and all; the check keeps the
# names in it that are targets of the tree.

include(${CMAKE_CURRENT_LIST_DIR}/QuillmarshTargets.cmake)

function(quillmarsh_write_link_graph)
  quillmarsh_collect_targets("${CMAKE_SOURCE_DIR}" targets)
  list(SORT targets)
  set(text "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(folder ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${folder}")
    if(folder STREQUAL "")
      set(folder ".")
    endif()
    string(APPEND text "target\t${target}\t${type}\t${folder}\n")
    set(items "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      if(direct)
        list(APPEND items ${direct})
      endif()
    endif()
    get_target_property(passed_on ${target} INTERFACE_LINK_LIBRARIES)
    if(passed_on)
      list(APPEND items ${passed_on})
    endif()
    list(REMOVE_DUPLICATES items)
    foreach(item IN LISTS items)
      string(APPEND text "link\t${target}\t${item}\n")
    endforeach()
  endforeach()
  file(WRITE "${CMAKE_BINARY_DIR}/link-graph.txt" "${text}")
endfunction()
cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL quillmarsh_write_link_graph)
