# Release checks of the built library, and one of the sources, registered as CTest tests next to
# the unit tests:
#
#   hal_socket_name        the Python fixture and the demo write the HAL socket's name of
#                          src/util/kivo_hal/hal_endpoint.h (cmake/KivoCheckHalSocketName.cmake)
#   exported_symbols       the dynamic symbol table holds exactly the public interface, the library
#                          needs exactly the listed platform hooks, the host platform exports them
#   abi_check              abidiff against the committed ABI baseline (abi/), in the configuration
#                          the baseline was made from
#   install_consumer       installs into a private prefix and builds and runs a client against it,
#                          once through find_package and once through pkg-config
#   device_platform_build  builds the stand-in platform SDK (tests/standin_sdk), configures and
#                          links a device build (KIVO_HOST_PLATFORM=OFF) against it, and checks the
#                          messages for a missing header, class or library
#   subproject             builds a parent project that adds the source tree with add_subdirectory
#                          and sets C++20: the parent's standard holds, nothing but the library and
#                          its host platform is built, nothing is installed
#
# None of them but hal_socket_name runs in a sanitizer build. The last three configure and build
# projects of their own with the build machine's compiler, so they run in native builds only (the
# normal build of scripts/test.sh).

set(kivo_sanitized FALSE)
if(KIVO_SANITIZE_ADDRESS OR KIVO_SANITIZE_THREAD)
  set(kivo_sanitized TRUE)
endif()

# --- The HAL socket's name outside C++ -----------------------------------------------------------
add_test(NAME hal_socket_name
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -P ${PROJECT_SOURCE_DIR}/cmake/KivoCheckHalSocketName.cmake)

# --- Exported symbols ---------------------------------------------------------------------------
# Sanitizer builds add their run time's own symbols to the tables; the check is for the others.
if(NOT KIVO_HOST_PLATFORM)
  message(STATUS "Device build: exported_symbols and abi_check hold the host build to its lists")
elseif(kivo_sanitized)
  message(STATUS "Sanitizer build: the exported_symbols test is left to the other builds")
elseif(CMAKE_NM)
  add_test(NAME exported_symbols
    COMMAND ${CMAKE_COMMAND}
      -DNM=${CMAKE_NM}
      -DLIBRARY=$<TARGET_FILE:kivo_sysinfocache>
      -DEXPORTS=${PROJECT_SOURCE_DIR}/abi/kivo_sysinfocache.exports
      -DPLATFORM_HOOKS=${PROJECT_SOURCE_DIR}/abi/platform-hooks.txt
      -DPLATFORM_LIBRARY=$<TARGET_FILE:kivo_host_platform>
      -DSYMBOL_VERSION=${KIVO_SYMBOL_VERSION}
      -P ${PROJECT_SOURCE_DIR}/cmake/KivoCheckSymbols.cmake)
else()
  message(STATUS "No nm for the target: the exported_symbols test is not registered")
endif()

# --- ABI ----------------------------------------------------------------------------------------
# One baseline per target architecture, each made from a RelWithDebInfo build without sanitizers
# (scripts/update-abi-baseline.sh): the host's and the device's (the ARM cross build).
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(kivo_abi_default "${PROJECT_SOURCE_DIR}/abi/kivo_sysinfocache.armv7.abi")
elseif(NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(kivo_abi_default "${PROJECT_SOURCE_DIR}/abi/kivo_sysinfocache.abi")
else()
  set(kivo_abi_default "")
endif()
set(KIVO_ABI_BASELINE "${kivo_abi_default}" CACHE FILEPATH
    "ABI baseline that abi_check compares the library with (empty: no ABI check)")
find_program(KIVO_ABIDIFF abidiff)
if(NOT KIVO_HOST_PLATFORM)
  # The baselines are made from host-platform builds.
elseif(NOT KIVO_ABI_BASELINE OR NOT EXISTS "${KIVO_ABI_BASELINE}")
  message(STATUS "No ABI baseline for this target: the abi_check test is not registered")
elseif(NOT KIVO_ABIDIFF)
  message(STATUS "abidiff not found (abigail-tools): the abi_check test is not registered")
elseif(NOT CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" OR kivo_sanitized)
  message(STATUS "The ABI baseline is made from a RelWithDebInfo build without sanitizers: "
                 "the abi_check test is not registered in this one")
else()
  add_test(NAME abi_check
    COMMAND ${CMAKE_COMMAND}
      -DABIDIFF=${KIVO_ABIDIFF}
      -DBASELINE=${KIVO_ABI_BASELINE}
      -DSUPPRESSIONS=${PROJECT_SOURCE_DIR}/abi/kivo_sysinfocache.abignore
      -DLIBRARY=$<TARGET_FILE:kivo_sysinfocache>
      -P ${PROJECT_SOURCE_DIR}/cmake/KivoAbiCheck.cmake)
endif()

# --- The installed package and a device build ---------------------------------------------------
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(STATUS "Cross build without an emulator for the target: install_consumer is not "
                 "registered")
elseif(kivo_sanitized AND KIVO_HOST_PLATFORM)
  message(STATUS "Sanitizer build: install_consumer and device_platform_build are left to the "
                 "normal build")
else()
  find_program(KIVO_PKG_CONFIG NAMES pkg-config pkgconf)
  # The clients are built with the library's sanitizer, whose run time it needs.
  set(kivo_client_flags)
  if(KIVO_SANITIZE_ADDRESS)
    set(kivo_client_flags -fsanitize=address,undefined)
  endif()
  set(kivo_platform_library_dirs)
  if(NOT KIVO_HOST_PLATFORM)
    foreach(lib ${KIVO_PLATFORM_LOC_UTIL} ${KIVO_PLATFORM_LOG})
      get_filename_component(dir "${lib}" DIRECTORY)
      list(APPEND kivo_platform_library_dirs "${dir}")
    endforeach()
    list(REMOVE_DUPLICATES kivo_platform_library_dirs)
  endif()
  if(KIVO_INSTALL)
    add_test(NAME install_consumer
      COMMAND ${CMAKE_COMMAND}
        -DBUILD_DIR=${PROJECT_BINARY_DIR}
        -DCONSUMER_DIR=${PROJECT_SOURCE_DIR}/tests/install/consumer
        -DGENERATOR=${CMAKE_GENERATOR}
        -DCXX=${CMAKE_CXX_COMPILER}
        -DPKG_CONFIG=${KIVO_PKG_CONFIG}
        -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
        -DPKGCONFIGDIR=${KIVO_INSTALL_PKGCONFIGDIR}
        -DVERSION=${PROJECT_VERSION}
        -DHOST_PLATFORM=${KIVO_HOST_PLATFORM}
        "-DCLIENT_FLAGS=${kivo_client_flags}"
        "-DPLATFORM_LIBRARY_DIRS=${kivo_platform_library_dirs}"
        # A cross build's clients are built with its toolchain and run under its emulator.
        "-DTOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}"
        "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
        -P ${PROJECT_SOURCE_DIR}/tests/install/install_consumer_test.cmake)
    # It builds projects of its own: a little more time than a unit test.
    set_tests_properties(install_consumer PROPERTIES TIMEOUT 600)
  endif()
endif()
# The HAL test tools of the installed package (docs/testing.md): examples/hal-test built against
# an install and run, and their failures. They need the simulator, so the tools.
if(NOT CMAKE_CROSSCOMPILING AND NOT kivo_sanitized AND KIVO_HOST_PLATFORM AND KIVO_BUILD_TOOLS
   AND KIVO_INSTALL)
  enable_language(C)
  add_test(NAME hal_test_example
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DGENERATOR=${CMAKE_GENERATOR}
      -DCXX=${CMAKE_CXX_COMPILER}
      -DCC=${CMAKE_C_COMPILER}
      -P ${PROJECT_SOURCE_DIR}/tests/install/hal_test_example_test.cmake)
  set_tests_properties(hal_test_example PROPERTIES TIMEOUT 600)
endif()
if(NOT CMAKE_CROSSCOMPILING AND NOT kivo_sanitized AND KIVO_HOST_PLATFORM)
  add_test(NAME subproject
    COMMAND ${CMAKE_COMMAND}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DGENERATOR=${CMAKE_GENERATOR}
      -DCXX=${CMAKE_CXX_COMPILER}
      -P ${PROJECT_SOURCE_DIR}/tests/install/subproject_test.cmake)
  set_tests_properties(subproject PROPERTIES TIMEOUT 600)
  add_test(NAME device_platform_build
    COMMAND ${CMAKE_COMMAND}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DGENERATOR=${CMAKE_GENERATOR}
      -DCXX=${CMAKE_CXX_COMPILER}
      -DREADELF=${CMAKE_READELF}
      -P ${PROJECT_SOURCE_DIR}/tests/install/device_platform_build_test.cmake)
  # It builds projects of its own: a little more time than a unit test.
  set_tests_properties(device_platform_build PROPERTIES TIMEOUT 600)
endif()
