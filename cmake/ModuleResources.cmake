# ambrel_module_resources(TARGET name TYPE number FILES id=path ...)
#
# Makes an object library that carries the given files as resources of the
# binary it is linked into: a resource script on Windows, generated C++ arrays
# on native builds. Link it into every program or DLL that looks resources up
# (an object library, so the resources are never dropped by the linker).
function(ambrel_module_resources)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET;TYPE" "FILES")
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${arg_TARGET})
  file(MAKE_DIRECTORY ${out_dir})
  set(inputs)
  set(entries)
  foreach(item IN LISTS arg_FILES)
    string(REPLACE "=" ";" pair ${item})
    list(GET pair 0 id)
    list(GET pair 1 path)
    get_filename_component(path ${path} ABSOLUTE)
    list(APPEND inputs ${path})
    list(APPEND entries "${id}=${path}")
  endforeach()

  if(WIN32)
    set(script ${out_dir}/resources.rc)
    set(text "")
    foreach(entry IN LISTS entries)
      string(REPLACE "=" ";" pair ${entry})
      list(GET pair 0 id)
      list(GET pair 1 path)
      string(APPEND text "${id} ${arg_TYPE} \"${path}\"\n")
    endforeach()
    file(GENERATE OUTPUT ${script} CONTENT "${text}")
    add_library(${arg_TARGET} OBJECT ${script} ${PROJECT_SOURCE_DIR}/platform/windows/resources.cpp)
    set_source_files_properties(${script} PROPERTIES OBJECT_DEPENDS "${inputs}")
  else()
    set(generated ${out_dir}/embedded_resources.cpp)
    add_custom_command(
      OUTPUT ${generated}
      COMMAND ${CMAKE_COMMAND} -DOUTPUT=${generated} -DTYPE=${arg_TYPE} "-DENTRIES=${entries}"
              -P ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
      DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
      COMMENT "Embedding ${arg_TARGET}"
      VERBATIM)
    add_library(${arg_TARGET} OBJECT ${generated})
  endif()
  target_link_libraries(${arg_TARGET} PRIVATE ambrel_platform)
endfunction()
