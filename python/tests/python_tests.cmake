# The Python package's tests, registered with CTest in native builds. Included by
# tests/CMakeLists.txt after the tools' tests: they need the simulator.
#
#   python_package    pytest over python/tests against this build's library and simulator
#   python_installed  the package and the library installed into a private prefix: imported as
#                     installed (the library found by its SONAME on the loader's path), and the
#                     ImportError that names where it looked when the library is missing
#   python_fork       in a sanitizer build, in place of the two: the fork tests (test_fork.py)
#                     against the sanitized library, the system's python3 running with the
#                     sanitizer's run time preloaded (it cannot load the library otherwise); their
#                     children subscribe only outside sanitizer builds, whose run times do not let
#                     a forked child start threads (ThreadSanitizer) or allocate every size
#                     (AddressSanitizer's allocator keeps locks that a fork does not take)
include(${PROJECT_SOURCE_DIR}/cmake/KivoPython.cmake)
if(NOT KIVO_SYSTEM_PYTHON3)
  message(STATUS "No python3: the Python package's tests are not registered "
                 "(scripts/packages.txt, purpose tests, installs it)")
  return()
endif()

if(KIVO_SANITIZE_ADDRESS OR KIVO_SANITIZE_THREAD)
  if(KIVO_SANITIZE_ADDRESS)
    set(kivo_sanitizer_runtime libasan.so)
    # The interpreter's own allocations outlive it at exit: no leak report.
    set(kivo_sanitizer_options "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
  else()
    set(kivo_sanitizer_runtime libtsan.so)
    set(kivo_sanitizer_options
        "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${kivo_sanitizer_runtime}
                  OUTPUT_VARIABLE kivo_sanitizer_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${kivo_sanitizer_path}" OR NOT EXISTS "${kivo_sanitizer_path}")
    message(STATUS "No ${kivo_sanitizer_runtime} to preload: the Python fork tests are not registered")
    return()
  endif()
  add_test(NAME python_fork
    COMMAND ${KIVO_SYSTEM_PYTHON3} -B -m pytest -q -p no:cacheprovider
            ${CMAKE_CURRENT_LIST_DIR}/test_fork.py
    WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
  set_tests_properties(python_fork PROPERTIES TIMEOUT 300 ENVIRONMENT
    "LD_PRELOAD=${kivo_sanitizer_path};${kivo_sanitizer_options};KIVO_TEST_CHILDREN_SUBSCRIBE=0;PYTHONPATH=${PROJECT_SOURCE_DIR}/python;KIVO_SYSINFOCACHE_LIBRARY=$<TARGET_FILE:kivo_sysinfocache>;KIVO_HAL_SIM=$<TARGET_FILE:sysinfo-hal-sim>")
  return()
endif()

add_test(NAME python_package
  COMMAND ${KIVO_SYSTEM_PYTHON3} -B -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_LIST_DIR}
  WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
set_tests_properties(python_package PROPERTIES TIMEOUT 300 ENVIRONMENT
  "PYTHONPATH=${PROJECT_SOURCE_DIR}/python;KIVO_SYSINFOCACHE_LIBRARY=$<TARGET_FILE:kivo_sysinfocache>;KIVO_HAL_SIM=$<TARGET_FILE:sysinfo-hal-sim>")

if(KIVO_INSTALL)
  add_test(NAME python_installed
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DPYTHON=${KIVO_SYSTEM_PYTHON3}
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -DPYTHONDIR=${KIVO_INSTALL_PYTHONDIR}
      -DVERSION=${PROJECT_VERSION}
      -P ${CMAKE_CURRENT_LIST_DIR}/python_installed_test.cmake)
endif()
