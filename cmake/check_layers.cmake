# The folders of src/ stand in layers; a file includes only from its own folder and the layers
# below it, so no include runs back up and no two folders include each other. Folders on one
# layer are neighbours that never include each other either. Inside src/platform the interfaces
# (its own files) stand below the backends (sim, the stand-in; gtk; linux; windows), which are
# neighbours, and the choice stands above them. The backends are reached only through the chosen
# bundle: nothing above src/platform includes a backend's folder, and only main.cpp includes the
# choice.
#
# Run as a test: cmake -DSOURCE_DIR=<checkout> -P cmake/check_layers.cmake
# Prints every include that breaks a rule (file, line's include, the two folders) and fails then.

# Bottom first; a list element with ';'-free spaces holds neighbours.
set(layers
  "base"
  "platform"
  "platform/sim platform/gtk platform/linux platform/windows"
  "platform/choose"
  "context shared"
  "hotkeys"
  "account"
  "dictation"
  "surfaces"
  "app"
  "main.cpp")

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()
# A relative folder is taken from the working folder: the globbing below would take it from
# nowhere and find nothing.
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_BINARY_DIR}")
set(src ${SOURCE_DIR}/src)
if(NOT IS_DIRECTORY "${src}")
  message(FATAL_ERROR "SOURCE_DIR names no checkout: ${src} is not a folder")
endif()

set(rank 0)
foreach(layer IN LISTS layers)
  string(REPLACE " " ";" folders "${layer}")
  foreach(folder IN LISTS folders)
    set(rank_of_${folder} ${rank})
  endforeach()
  math(EXPR rank "${rank} + 1")
endforeach()

file(GLOB_RECURSE files RELATIVE ${src} ${src}/*.cpp ${src}/*.hpp ${src}/*.hpp.in)
set(broken 0)
# A file's folder: the first one under src/, but a backend's own under src/platform.
function(folder_of path out)
  if(path MATCHES "^platform/([^/]+)/")
    set(${out} "platform/${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    string(REGEX MATCH "^[^/]+" first "${path}")
    set(${out} "${first}" PARENT_SCOPE)
  endif()
endfunction()

foreach(file IN LISTS files)
  folder_of("${file}" from)
  if(NOT DEFINED rank_of_${from})
    message(SEND_ERROR "src/${file}: its folder '${from}' stands on no layer (add it to cmake/check_layers.cmake)")
    math(EXPR broken "${broken} + 1")
    continue()
  endif()
  file(STRINGS ${src}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
    folder_of("${included}" to)
    # An include without a folder, or of a folder that is not one of ours, is not an arrow here.
    if(NOT included MATCHES "/" OR NOT DEFINED rank_of_${to})
      continue()
    endif()
    if(NOT to STREQUAL from AND NOT rank_of_${to} LESS rank_of_${from})
      message(SEND_ERROR "src/${file} includes ${included}: ${from} may not include ${to}, which does not stand below it")
      math(EXPR broken "${broken} + 1")
    endif()
    if(included MATCHES "^platform/(sim|gtk|linux|windows)/" AND NOT from MATCHES "^platform(/|$)")
      message(SEND_ERROR "src/${file} includes ${included}: a backend is reached only through the chosen bundle")
      math(EXPR broken "${broken} + 1")
    endif()
    if(included MATCHES "^platform/choose/" AND NOT from MATCHES "^(main.cpp|platform/choose)$")
      message(SEND_ERROR "src/${file} includes ${included}: only main.cpp chooses the platform")
      math(EXPR broken "${broken} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH files count)
# A check that read nothing has checked nothing.
if(count EQUAL 0)
  message(FATAL_ERROR "no source file was found under ${src}")
endif()
if(broken GREATER 0)
  message(FATAL_ERROR "${broken} include(s) break the layers")
endif()
message(STATUS "${count} files of src/ include only from their own folder and the layers below")
