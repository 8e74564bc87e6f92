# The device_platform_build test (cmake -P script): a build with KIVO_HOST_PLATFORM=OFF, as for a
# device, against the stand-in platform SDK of tests/standin_sdk (navkit: headers and library
# names of its own, classes laid out unlike the host platform's), built and installed into a
# private prefix first. The device build must configure against the SDK's own headers, compile
# and link the library with no symbol left unresolved; and with a missing header, a header that
# lacks a class, or a missing library, stop at configure time with a message naming it. Built
# with a fault on purpose, the SDK fails the conformance suite, which names the requirement.
#
#   cmake -DSOURCE_DIR=<project> -DGENERATOR=<gen> -DCXX=<compiler> -DREADELF=<readelf>
#         -P device_platform_build_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KivoScriptSupport.cmake)
kivo_require_variables(SOURCE_DIR GENERATOR CXX READELF)
kivo_make_work(kivo-device-build)

# The stand-in SDK, installed into its own prefix.
set(sdk "${work}/sdk")
run("configuring the stand-in SDK" ${CMAKE_COMMAND} -S "${SOURCE_DIR}/tests/standin_sdk"
    -B "${work}/sdk-build" -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=${sdk})
run("building the stand-in SDK" ${CMAKE_COMMAND} --build "${work}/sdk-build")
run("installing the stand-in SDK" ${CMAKE_COMMAND} --install "${work}/sdk-build")

set(names -C "${SOURCE_DIR}/tests/standin_sdk/device-build.cmake")
set(common -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DKIVO_HOST_PLATFORM=OFF -DKIVO_WERROR=ON -DKIVO_BUILD_TOOLS=ON)

run("configuring a device build against the stand-in SDK" ${CMAKE_COMMAND} -S "${SOURCE_DIR}"
    -B "${work}/build" ${common} ${names} -DKIVO_PLATFORM_SDK=${sdk})
if(NOT run_output MATCHES "the tools and the tests that need the host platform are not built")
  fail("the device build does not say what it leaves out:\n${run_output}")
endif()
if(EXISTS "${work}/build/tools")
  fail("the device build configured the tools although they need the host platform")
endif()
run("building the library against the stand-in SDK" ${CMAKE_COMMAND} --build "${work}/build"
    --target kivo_sysinfocache kivo-platform-conformance)
file(GLOB library "${work}/build/libkivo_sysinfocache.so.*.*.*")
run("reading the library's dynamic section" "${READELF}" -d ${library})
if(NOT run_output MATCHES "NEEDED[^\n]*libnavkit_util" OR NOT run_output MATCHES
   "NEEDED[^\n]*libnavkit_log" OR run_output MATCHES "kivo_host_platform")
  fail("the device build's library does not need exactly the SDK's libraries:\n${run_output}")
endif()

# The conformance suite against the SDK built with a fault on purpose: it names the requirement
# and what it saw, and exits 1.
foreach(fault stop-no-wait:timer.stop-waits send-always-true:ipc.send-result)
  string(REPLACE ":" ";" fault "${fault}")
  list(GET fault 0 name)
  list(GET fault 1 requirement)
  run("building the stand-in SDK with the fault ${name}" ${CMAKE_COMMAND}
      -S "${SOURCE_DIR}/tests/standin_sdk" -B "${work}/sdk-${name}" -G "${GENERATOR}"
      -DCMAKE_CXX_COMPILER=${CXX} -DNAVKIT_FAULT=${name}
      -DCMAKE_INSTALL_PREFIX=${work}/sdk-${name}/prefix)
  run("building the stand-in SDK with the fault ${name}" ${CMAKE_COMMAND} --build
      "${work}/sdk-${name}")
  run("installing the stand-in SDK with the fault ${name}" ${CMAKE_COMMAND} --install
      "${work}/sdk-${name}")
  run("configuring a device build against the faulty SDK" ${CMAKE_COMMAND} -S "${SOURCE_DIR}"
      -B "${work}/build-${name}" ${common} ${names} -DKIVO_PLATFORM_SDK=${work}/sdk-${name}/prefix)
  run("building the conformance suite against the faulty SDK" ${CMAKE_COMMAND} --build
      "${work}/build-${name}" --target kivo-platform-conformance)
  file(MAKE_DIRECTORY "${work}/endpoints-${name}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env NAVKIT_RUNTIME_DIR=${work}/endpoints-${name}
            "${work}/build-${name}/conformance/kivo-platform-conformance"
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
  if(NOT result EQUAL 1)
    fail("the conformance suite exits ${result}, not 1, on a platform with the fault ${name}:\n"
         "${out}")
  endif()
  if(NOT out MATCHES "FAIL ${requirement} [^\n]*: [^\n]+")
    fail("the conformance suite does not name ${requirement} and what it saw for the fault "
         "${name}:\n${out}")
  endif()
  string(REGEX MATCHALL "\nFAIL [^ ]+" failed "\n${out}")
  list(LENGTH failed failures)
  if(NOT failures EQUAL 1)
    fail("the fault ${name} failed ${failures} requirements, not only ${requirement}:\n${out}")
  endif()
endforeach()

# Configure errors: each names what is missing.
function(expect_configure_error what pattern)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${work}/broken" ${common} ${names} ${ARGN}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
  file(REMOVE_RECURSE "${work}/broken")
  if(result EQUAL 0)
    fail("a device build with ${what} configured:\n${out}")
  endif()
  string(REGEX REPLACE "[ \n]+" " " err_flat "${err}")
  if(NOT err_flat MATCHES "${pattern}")
    fail("a device build with ${what} fails without naming it (expected \"${pattern}\"):\n${err}")
  endif()
endfunction()

file(MAKE_DIRECTORY "${work}/empty")
expect_configure_error("no SDK headers"
  "the header \"navkit/ipc_channel.hpp\" \\(KIVO_PLATFORM_IPC_HEADER\\) was not found"
  -DKIVO_PLATFORM_SDK=${work}/empty -DCMAKE_FIND_ROOT_PATH=${work}/empty
  -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY)

# An SDK whose timer header declares no LocTimer.
file(COPY "${sdk}/" DESTINATION "${work}/no-timer")
file(WRITE "${work}/no-timer/include/navkit/timer_service.hpp"
     "#pragma once\nnamespace loc_util {}\n")
expect_configure_error("a header that lacks LocTimer" "do not declare loc_util::LocTimer"
  -DKIVO_PLATFORM_SDK=${work}/no-timer)

# An SDK whose sender is an alias: its own header is consistent, but the library's public header
# declares loc_util::LocIpcSender ahead as a class.
file(COPY "${sdk}/" DESTINATION "${work}/alias-sender")
file(READ "${sdk}/include/navkit/ipc_channel.hpp" ipc_header)
string(REPLACE "LocIpcSender" "NavkitSender" ipc_header "${ipc_header}")
string(REPLACE "}  // namespace loc_util" "using LocIpcSender = NavkitSender;\n}  // namespace loc_util"
       ipc_header "${ipc_header}")
file(WRITE "${work}/alias-sender/include/navkit/ipc_channel.hpp" "${ipc_header}")
expect_configure_error("a sender declared as an alias"
  "do not declare loc_util::LocIpc .*not aliases" -DKIVO_PLATFORM_SDK=${work}/alias-sender)

expect_configure_error("a missing library"
  "the library KIVO_PLATFORM_LOC_UTIL \\(searched as lib<name>.so for the names no_such_util"
  -DKIVO_PLATFORM_SDK=${sdk} -DKIVO_PLATFORM_LOC_UTIL_NAMES=no_such_util)

file(REMOVE_RECURSE "${work}")
message(STATUS "device build compiles and links against the stand-in SDK's own headers and "
               "libraries, and names a missing header, class or library")
