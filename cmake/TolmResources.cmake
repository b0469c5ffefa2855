# Module resources (win32/resource.h): a resource list names each resource of a module, one a
# line, "TYPE NAME FILE": TYPE is BITMAP, ICON (an icon group) or a text such as REGISTRY; NAME a
# number or a text; FILE relative to the list. Empty lines and lines starting with # are skipped.
#
#   tolm_resources(Corvash resources/resources.txt)
#
# compiles the list into a table linked into the target and exported as the module's resource
# table; the table is made again when the list or one of its files changes.
set(TOLM_RESOURCES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/make_resource_table.cmake)

function(tolm_resources target list)
  get_filename_component(list ${list} ABSOLUTE)
  get_filename_component(folder ${list} DIRECTORY)
  file(STRINGS ${list} lines)
  set(inputs ${list})
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    string(REGEX MATCH "[^ \t]+$" file "${line}")
    list(APPEND inputs ${folder}/${file})
  endforeach()
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list} -DOUTPUT=${output} -P ${TOLM_RESOURCES_SCRIPT}
    DEPENDS ${inputs} ${TOLM_RESOURCES_SCRIPT}
    COMMENT "Resource table of ${target}")
  target_sources(${target} PRIVATE ${output})
  set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
