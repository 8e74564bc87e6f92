# Checks that the files outside C++ that write the HAL side's socket name write the one of
# src/util/kivo_hal/hal_endpoint.h (cmake -P script, run by the hal_socket_name test): the Python
# fixture (python/kivo_sysinfocache/testing.py) and the demo (scripts/demo.sh). Each must write it,
# and every path there (from its first '/') that ends in socket_hal must be that name.
#
#   cmake -DSOURCE_DIR=<project> -P KivoCheckHalSocketName.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/KivoScriptSupport.cmake)
kivo_require_variables(SOURCE_DIR)

set(header src/util/kivo_hal/hal_endpoint.h)
file(READ "${SOURCE_DIR}/${header}" text)
if(NOT text MATCHES "kHalSocketName\\[\\] = \"([^\"]+)\"")
  message(FATAL_ERROR "${header} defines no kHalSocketName[] = \"...\"")
endif()
set(name "${CMAKE_MATCH_1}")

foreach(file python/kivo_sysinfocache/testing.py scripts/demo.sh)
  file(READ "${SOURCE_DIR}/${file}" text)
  string(REGEX MATCHALL "/[A-Za-z0-9_./-]*socket_hal[A-Za-z0-9_]*" spellings "${text}")
  if(NOT spellings)
    message(FATAL_ERROR "${file} does not write the HAL socket's name ${name} (${header})")
  endif()
  foreach(spelling IN LISTS spellings)
    if(NOT spelling STREQUAL name)
      message(FATAL_ERROR "${file} writes the HAL socket's name as ${spelling}; ${header} has "
                          "${name}")
    endif()
  endforeach()
endforeach()
