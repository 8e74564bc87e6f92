# The install_consumer test (cmake -P script): installs the build tree into a private prefix and
# builds and runs a client against that prefix, once as a CMake project using
# find_package(kivo_sysinfocache) and once compiled with the flags that pkg-config gives.
#
#   cmake -DBUILD_DIR=<build tree> -DCONSUMER_DIR=<tests/install/consumer> -DGENERATOR=<gen>
#         -DCXX=<compiler> -DPKG_CONFIG=<pkg-config or empty> -DLIBDIR=<lib dir, relative>
#         -DPKGCONFIGDIR=<pkg-config dir, relative> -DVERSION=<library version>
#         [-DHOST_PLATFORM=OFF -DPLATFORM_LIBRARY_DIRS=<dirs>] [-DCLIENT_FLAGS=<flags>]
#         [-DTOOLCHAIN_FILE=<file> -DEMULATOR=<command>] -P install_consumer_test.cmake
#
# In a device build (HOST_PLATFORM=OFF) the package has no host platform; the clients link only
# the library, and find the device platform's libraries in PLATFORM_LIBRARY_DIRS, on the
# loader's path as on the device. In a cross build the CMake client is configured with the
# build's TOOLCHAIN_FILE (which confines package searches to the target's tree, so the package is
# named by its folder) and both clients run under EMULATOR (qemu-arm passes the loader's path on).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KivoScriptSupport.cmake)
kivo_require_variables(BUILD_DIR CONSUMER_DIR GENERATOR CXX LIBDIR PKGCONFIGDIR VERSION)
kivo_make_work(kivo-install-consumer)
set(prefix "${work}/prefix")
if(NOT DEFINED HOST_PLATFORM)
  set(HOST_PLATFORM ON)
endif()
# The device platform's libraries, on the loader's path (which the linker searches too).
set(loader_path "${prefix}/${LIBDIR}")
foreach(dir ${PLATFORM_LIBRARY_DIRS})
  string(APPEND loader_path ":${dir}")
endforeach()
set(with_loader_path ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${loader_path})
set(cross_args)
set(link_path_flags)
if(TOOLCHAIN_FILE)
  # A cross linker does not search the loader's path for the libraries' own dependencies.
  foreach(dir ${PLATFORM_LIBRARY_DIRS})
    list(APPEND link_path_flags "-Wl,-rpath-link,${dir}")
  endforeach()
  list(JOIN link_path_flags " " link_flags)
  set(cross_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} "-DCMAKE_EXE_LINKER_FLAGS=${link_flags}"
      -Dkivo_sysinfocache_DIR=${prefix}/${LIBDIR}/cmake/kivo_sysinfocache)
endif()
string(REGEX MATCH "^[0-9]+" major "${VERSION}")

function(expect_file path)
  if(NOT EXISTS "${prefix}/${path}")
    fail("the install lacks ${path}")
  endif()
endfunction()

run("install" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
# The shared library with its SONAME and development links, the headers, both package files.
expect_file("${LIBDIR}/libkivo_sysinfocache.so")
expect_file("${LIBDIR}/libkivo_sysinfocache.so.${major}")
expect_file("${LIBDIR}/libkivo_sysinfocache.so.${VERSION}")
expect_file("include/kivo_sysinfocache/kivo_sysinfocache.h")
expect_file("include/kivo_sysinfocache/export.h")
expect_file("include/kivo_sysinfocache/version.h")
if(HOST_PLATFORM)
  expect_file("include/kivo_host/host_platform.h")
  expect_file("include/kivo_host/fault_injection.h")
  expect_file("include/kivo_host/sender_access.h")
endif()
expect_file("bin/kivo-platform-conformance")
expect_file("${LIBDIR}/cmake/kivo_sysinfocache/kivo_sysinfocacheConfig.cmake")
expect_file("${LIBDIR}/cmake/kivo_sysinfocache/kivo_sysinfocacheConfigVersion.cmake")
expect_file("${PKGCONFIGDIR}/kivo_sysinfocache.pc")
# The manual pages' examples name the scenarios where this install put them, not the configured
# prefix.
foreach(page share/man/man1/sysinfo-monitor.1 share/man/man1/sysinfo-hal-sim.1)
  if(EXISTS "${prefix}/${page}")
    file(READ "${prefix}/${page}" text)
    string(FIND "${text}" "${prefix}/share/kivo_sysinfocache/scenarios/realistic.scenario" at)
    if(at EQUAL -1)
      fail("${page} does not name the scenarios under the prefix installed to, ${prefix}")
    endif()
  endif()
endforeach()
# Nothing of the library's inside: its internal headers stay in the source tree.
# Nor the project's own test tools (kivo_host_test_support, never installed).
file(GLOB_RECURSE internal_headers "${prefix}/include/*/ipc_listener.h"
     "${prefix}/include/platform/*" "${prefix}/include/kivo_host/test_hooks.h")
if(internal_headers)
  fail("internal headers were installed: ${internal_headers}")
endif()

# 1. A CMake client: find_package from the prefix.
run("configuring the CMake client" ${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${work}/cmake-client"
    -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_PREFIX_PATH=${prefix} -DKIVO_EXPECTED_PREFIX=${prefix}
    -DKIVO_REQUIRED_VERSION=${major}.0 -DKIVO_CONSUMER_HOST_PLATFORM=${HOST_PLATFORM}
    "-DCMAKE_CXX_FLAGS=${CLIENT_FLAGS}" ${cross_args}
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run("building the CMake client" ${with_loader_path} ${CMAKE_COMMAND} --build
    "${work}/cmake-client")
# It finds the libraries through its own run path, and the library finds the host platform
# through its $ORIGIN (a device platform's libraries are on the loader's path).
run("running the CMake client" ${with_loader_path} ${EMULATOR} "${work}/cmake-client/consumer")
if(NOT run_output MATCHES "consumer: ok")
  fail("the CMake client did not report ok: ${run_output}")
endif()

# 2. A client built with pkg-config's flags alone, naming only the library: the host platform
# library behind it is the library's own dependency.
if(NOT PKG_CONFIG)
  fail("pkg-config is not installed; the pkg-config half of the test needs it")
endif()
set(pc_env PKG_CONFIG_PATH=${prefix}/${PKGCONFIGDIR} PKG_CONFIG_LIBDIR=${prefix}/${PKGCONFIGDIR})
run("pkg-config" ${CMAKE_COMMAND} -E env ${pc_env}
    "${PKG_CONFIG}" --cflags --libs kivo_sysinfocache)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run("building the pkg-config client" ${with_loader_path} "${CXX}" ${CLIENT_FLAGS} -std=c++17 -Wall -Wextra -Werror
    "${CONSUMER_DIR}/consumer.cc" ${pc_flags} ${link_path_flags} -o "${work}/pc-client")
# Like a client of a system-wide install, it finds the libraries on the loader's path.
run("running the pkg-config client" ${with_loader_path} ${EMULATOR} "${work}/pc-client")
if(NOT run_output MATCHES "consumer: ok")
  fail("the pkg-config client did not report ok: ${run_output}")
endif()

file(REMOVE_RECURSE "${work}")
message(STATUS "installed package works through find_package and through pkg-config")
