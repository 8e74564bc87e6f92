# Every option of the project, in one place. Built as a subproject (add_subdirectory or
# FetchContent), the project installs nothing unless asked to (KIVO_INSTALL), and leaves the C++
# standard to the parent when the parent has chosen one (CMakeLists.txt).
#
# Settings that are not switches are declared beside what they set: the device platform's headers
# and libraries (KIVO_PLATFORM_*, cmake/KivoPlatform.cmake), the install folders
# (KIVO_INSTALL_CMAKEDIR, KIVO_INSTALL_PKGCONFIGDIR, cmake/KivoInstall.cmake), the ABI baseline
# (KIVO_ABI_BASELINE, cmake/KivoReleaseChecks.cmake), GoogleTest's sources for a cross build
# (KIVO_GTEST_SOURCE_DIR, cmake/KivoGTest.cmake) and the ARM sysroot (KIVO_ARM_SYSROOT,
# cmake/toolchains/).
include(CMakeDependentOption)

option(KIVO_HOST_PLATFORM "Build and link the host implementation of the platform" ON)
# A device build (KIVO_HOST_PLATFORM=OFF) builds the tests that need nothing of the host platform
# (the platform conformance suite, the channel end to end, the installed package) only when asked
# to; the tools and the benchmarks need the host platform.
if(KIVO_HOST_PLATFORM)
  option(KIVO_BUILD_TESTS "Build the unit and end-to-end tests" ON)
else()
  option(KIVO_BUILD_TESTS "Build the tests that run on any platform" OFF)
endif()
cmake_dependent_option(KIVO_BUILD_TOOLS "Build the developer tools of tools/" ON
                       "KIVO_HOST_PLATFORM" OFF)
option(KIVO_BUILD_BENCHMARKS "Build the benchmarks (with the host platform only)" ON)
option(KIVO_BUILD_FUZZERS "Build the libFuzzer targets of tests/fuzz (needs clang)" OFF)
option(KIVO_WERROR "Treat warnings as errors" OFF)
option(KIVO_SANITIZE_ADDRESS "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KIVO_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
option(KIVO_INSTALL "Generate the install rules (library, headers, CMake and pkg-config files)"
       ${PROJECT_IS_TOP_LEVEL})
