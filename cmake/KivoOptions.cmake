# Every switch of the project. Built as a subproject (add_subdirectory or FetchContent), the
# project builds only the library and its host platform and installs nothing unless asked to;
# each switch can still be turned on. Settings that are not switches are declared beside what they
# set.
include(CMakeDependentOption)

option(KIVO_HOST_PLATFORM "Build and link the host implementation of the platform" ON)
# A device build (KIVO_HOST_PLATFORM=OFF) builds the tests that need nothing of the host platform
# (the platform conformance suite, the channel end to end, the installed package) only when asked
# to; the tools and the benchmarks need the host platform.
if(KIVO_HOST_PLATFORM)
  option(KIVO_BUILD_TESTS "Build the unit and end-to-end tests" ${PROJECT_IS_TOP_LEVEL})
else()
  option(KIVO_BUILD_TESTS "Build the tests that run on any platform" OFF)
endif()
cmake_dependent_option(KIVO_BUILD_TOOLS "Build the developer tools of tools/"
                       ${PROJECT_IS_TOP_LEVEL} "KIVO_HOST_PLATFORM" OFF)
option(KIVO_BUILD_BENCHMARKS "Build the benchmarks (with the host platform only)"
       ${PROJECT_IS_TOP_LEVEL})
option(KIVO_BUILD_CONFORMANCE
       "Build (and install with the library) the platform conformance program"
       ${PROJECT_IS_TOP_LEVEL})
option(KIVO_BUILD_FUZZERS "Build the libFuzzer targets of tests/fuzz (needs clang)" OFF)
option(KIVO_WERROR "Treat warnings as errors" OFF)
# The fork rule's check (src/util/kivo_sync/fork_rule.h): every thread counts the locks a fork
# takes that it holds, and a wait for another thread with one held ends the process. On in the
# builds that run the tests with debug information; a release build has none of its code.
if(KIVO_BUILD_TESTS AND CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
  set(kivo_check_fork_rule_default ON)
else()
  set(kivo_check_fork_rule_default OFF)
endif()
option(KIVO_CHECK_FORK_RULE "Check that no lock a fork takes is held across a wait for a thread"
       ${kivo_check_fork_rule_default})
if(KIVO_CHECK_FORK_RULE)
  add_compile_definitions(KIVO_CHECK_FORK_RULE)
endif()
option(KIVO_SANITIZE_ADDRESS "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KIVO_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
option(KIVO_INSTALL "Generate the install rules (library, headers, CMake and pkg-config files)"
       ${PROJECT_IS_TOP_LEVEL})
# The pkg-config files find their prefix from their own place (${pcfiledir}) so that an installed
# tree works wherever it is copied; a distribution package, installed at its prefix and used from a
# sysroot with PKG_CONFIG_SYSROOT_DIR for cross builds, wants the prefix written out (debian/rules).
option(KIVO_PC_RELOCATABLE
       "pkg-config files take their prefix from their own place (OFF: the install prefix, written)"
       ON)

# The environment variable through which the platform under test takes a private folder for the
# endpoints of the tests that run on any platform (the conformance suite, the channel end to end).
if(KIVO_HOST_PLATFORM)
  set(kivo_test_root_env_default KIVO_HOST_SOCKET_ROOT)
else()
  set(kivo_test_root_env_default "")
endif()
set(KIVO_TEST_PLATFORM_ROOT_ENV "${kivo_test_root_env_default}" CACHE STRING
    "Environment variable through which the platform takes a private folder for its endpoints")
