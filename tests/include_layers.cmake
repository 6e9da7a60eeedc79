# Fails when a source file includes a header of a layer above its own (or beside it, where the
# table does not allow it). Run as: cmake -DSOURCE_DIR=<repo>/src -P include_layers.cmake
#
# A file's layer is its folder under src/: the first folder, or "commands/<module>" for the
# command modules ("commands" alone is the command kit beside them). Each row names a layer and
# the layers its files may include.
cmake_minimum_required(VERSION 3.25)
set(LAYERS
  "common: common"
  "platform: common platform"
  "manifest: common manifest"
  "commands: common commands"
  "commands/config: common platform commands commands/config"
  "commands/env: common platform commands commands/env"
  "commands/sessions: common platform commands commands/sessions"
  "commands/skills: common platform commands commands/skills"
  "commands/terminal: common platform commands commands/config commands/terminal"
  "commands/launch: common platform commands commands/config commands/launch"
  "framework: common platform manifest framework"
  "app: common platform manifest commands commands/config commands/env commands/sessions commands/skills commands/terminal commands/launch framework app"
  "main.cpp: app")

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

foreach(row ${LAYERS})
  string(REGEX MATCH "^([^:]+): (.*)$" _ "${row}")
  string(REPLACE " " ";" _allowed "${CMAKE_MATCH_2}")
  set("ALLOWED_${CMAKE_MATCH_1}" "${_allowed}")
endforeach()

# The layer of a path relative to src/ (a source file, or a quoted include).
function(layer_of path out)
  if(path MATCHES "^commands/([^/]+)/")
    set(${out} "commands/${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(path MATCHES "^([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "${path}" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.cpp"
     "${SOURCE_DIR}/*.inc" "${SOURCE_DIR}/*.in")
set(faults "")
set(checked 0)
foreach(file ${files})
  layer_of("${file}" layer)
  if(NOT DEFINED "ALLOWED_${layer}")
    list(APPEND faults "src/${file}: the folder is in no layer of tests/include_layers.cmake")
    continue()
  endif()
  file(STRINGS "${SOURCE_DIR}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX MATCH "\"([^\"]+)\"" _ "${line}")
    set(header "${CMAKE_MATCH_1}")
    if(NOT header MATCHES "/")
      continue()  # beside the file itself
    endif()
    math(EXPR checked "${checked} + 1")
    layer_of("${header}" target)
    if(NOT target IN_LIST "ALLOWED_${layer}")
      string(REPLACE ";" ", " _allowed "${ALLOWED_${layer}}")
      list(APPEND faults
           "src/${file} includes \"${header}\" (${target}): ${layer} may include only ${_allowed}")
    endif()
  endforeach()
endforeach()

if(faults)
  string(REPLACE ";" "\n  " _text "${faults}")
  message(FATAL_ERROR "Includes that point upward:\n  ${_text}")
endif()
message(STATUS "${checked} includes checked, all pointing down")
