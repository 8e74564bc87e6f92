# The device_platform_build test (cmake -P script): a build with KIVO_HOST_PLATFORM=OFF, as for a
# device, configured against a stand-in sysroot whose libloc_util.so and liblog.so are the host
# platform library (which implements every platform hook the library needs). It must configure
# without the tests, link the library against those libraries with no symbol left unresolved, and,
# without them, stop at configure time with a message that names what is missing.
#
#   cmake -DSOURCE_DIR=<project> -DGENERATOR=<gen> -DCXX=<compiler> -DREADELF=<readelf>
#         -DPLATFORM_LIBRARY=<libkivo_host_platform.so> -P device_platform_build_test.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE_DIR GENERATOR CXX READELF PLATFORM_LIBRARY)
  if(NOT ${var})
    message(FATAL_ERROR "device_platform_build_test.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND mktemp -d /tmp/kivo-device-build.XXXXXX
                OUTPUT_VARIABLE work OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT IS_DIRECTORY "${work}")
  message(FATAL_ERROR "cannot make a temporary directory")
endif()

function(fail text)
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "${text}")
endfunction()

# The stand-in sysroot.
file(MAKE_DIRECTORY "${work}/sysroot/lib")
file(CREATE_LINK "${PLATFORM_LIBRARY}" "${work}/sysroot/lib/libloc_util.so" SYMBOLIC)
file(CREATE_LINK "${PLATFORM_LIBRARY}" "${work}/sysroot/lib/liblog.so" SYMBOLIC)

set(common -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DKIVO_HOST_PLATFORM=OFF -DKIVO_WERROR=ON -DKIVO_BUILD_TESTS=ON -DKIVO_BUILD_TOOLS=ON)

execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${work}/build" ${common}
          -DCMAKE_LIBRARY_PATH=${work}/sysroot/lib
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  fail("configuring a device build against the stand-in sysroot failed:\n${out}\n${err}")
endif()
if(NOT out MATCHES "tests[ \n]+and tools, which need the host platform, are not built")
  fail("the device build does not say that it leaves out the tests and tools:\n${out}")
endif()
if(EXISTS "${work}/build/tests")
  fail("the device build configured the tests although they need the host platform")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build "${work}/build" --target kivo_sysinfocache
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  fail("linking the library against the stand-in platform libraries failed:\n${out}\n${err}")
endif()
file(GLOB library "${work}/build/libkivo_sysinfocache.so.*.*.*")
execute_process(COMMAND "${READELF}" -d ${library} OUTPUT_VARIABLE dynamic RESULT_VARIABLE result)
if(NOT result EQUAL 0 OR NOT dynamic MATCHES "NEEDED[^\n]*libkivo_host_platform")
  fail("the device build's library does not need the platform libraries it was linked with:\n"
       "${dynamic}")
endif()

# Without the platform libraries: a clear configure error.
file(MAKE_DIRECTORY "${work}/empty")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${work}/missing" ${common}
          -DCMAKE_FIND_ROOT_PATH=${work}/empty -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
if(result EQUAL 0)
  fail("a device build without the platform libraries configured:\n${out}")
endif()
if(NOT err MATCHES "KIVO_HOST_PLATFORM=OFF builds against the device platform's own libraries")
  fail("a device build without the platform libraries fails without saying why:\n${err}")
endif()

file(REMOVE_RECURSE "${work}")
message(STATUS "device build configures, links against the platform libraries, and explains "
               "when they are missing")
