# The platform_contract_ids test (cmake -P script): every requirement id that the project's words
# name (the docs, the CMake files, the comments of the C and C++ sources) is one that the platform
# contract, src/platform/platform_contract.h, defines, so that a renamed or dropped requirement
# leaves no place naming it. The contract's own ids must be unique.
#
# An id is a word of the form GROUP.NAME (GROUP one of decl, build, ipc, timer, log, fork; NAME of
# lower-case letters and digits, joined by '-'), not followed by '(' (a call) and not a file name
# (log.h). The C and C++ files are read in their // comments only, where code like timer.start()
# does not reach.
#
#   cmake -DSOURCE_DIR=<project> -P contract_ids_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/KivoScriptSupport.cmake)
kivo_require_variables(SOURCE_DIR)

set(id_regex "^(decl|build|ipc|timer|log|fork)\\.[a-z][a-z0-9]*(-[a-z0-9]+)*$")
set(file_suffixes h cc hpp md cmake txt in so log sh py)

# The ids the contract defines: the first string of each Requirement constant.
set(contract "${SOURCE_DIR}/src/platform/platform_contract.h")
file(READ "${contract}" text)
string(REGEX MATCHALL "Requirement k[A-Za-z0-9]+{[ \n]*\"[^\"]*\"" definitions "${text}")
set(defined)
foreach(definition IN LISTS definitions)
  string(REGEX REPLACE ".*\"([^\"]*)\"$" "\\1" id "${definition}")
  if(NOT id MATCHES "${id_regex}")
    message(FATAL_ERROR "${contract}: the id \"${id}\" is not of the form GROUP.NAME")
  endif()
  if(id IN_LIST defined)
    message(FATAL_ERROR "${contract}: the id ${id} is defined twice")
  endif()
  list(APPEND defined "${id}")
endforeach()
list(LENGTH defined count)
if(count EQUAL 0)
  message(FATAL_ERROR "${contract} defines no requirement")
endif()

# Every id named elsewhere: in the tree's files of these kinds, build trees and hidden folders
# left out.
set(patterns *.md *.cmake *.txt *.in *.sh *.h *.cc *.hpp)
file(GLOB entries LIST_DIRECTORIES true RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
set(files)
foreach(entry IN LISTS entries)
  if(entry MATCHES "^(build|\\.)")
    continue()
  elseif(IS_DIRECTORY "${SOURCE_DIR}/${entry}")
    list(TRANSFORM patterns PREPEND "${SOURCE_DIR}/${entry}/" OUTPUT_VARIABLE globs)
    file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}" ${globs})
    list(APPEND files ${found})
  else()
    foreach(pattern IN LISTS patterns)
      string(REPLACE "*" ".*" pattern "${pattern}")
      if(entry MATCHES "^${pattern}$")
        list(APPEND files "${entry}")
        break()
      endif()
    endforeach()
  endif()
endforeach()
set(unknown "")
foreach(file IN LISTS files)
  file(READ "${SOURCE_DIR}/${file}" text)
  if(file MATCHES "\\.(h|cc|hpp)$")
    string(REGEX MATCHALL "//[^\n]*" comments "${text}")
    string(JOIN "\n" text ${comments})
  endif()
  string(REGEX MATCHALL "[A-Za-z0-9_./-]+\\(?" words "${text}")
  foreach(word IN LISTS words)
    string(REGEX REPLACE "\\.+$" "" word "${word}")
    if(NOT word MATCHES "${id_regex}")
      continue()
    endif()
    string(REGEX REPLACE "^[a-z]+\\." "" name "${word}")
    if(name IN_LIST file_suffixes OR word IN_LIST defined)
      continue()
    endif()
    string(APPEND unknown "\n  ${file}: ${word}")
  endforeach()
endforeach()
if(unknown)
  list(JOIN defined ", " known)
  message(FATAL_ERROR "These places name platform requirements that ${contract} does not define:"
                      "${unknown}\nIt defines: ${known}")
endif()
message(STATUS "every platform requirement named in the tree is one of the ${count} of the contract")
