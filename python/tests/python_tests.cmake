# The Python package's tests, registered with CTest in native builds without sanitizers (the
# system's python3 cannot load a sanitized library without its run time preloaded). Included by
# tests/CMakeLists.txt after the tools' tests: they need the simulator.
#
#   python_package    pytest over python/tests against this build's library and simulator
#   python_installed  the package and the library installed into a private prefix: imported as
#                     installed (the library found by its SONAME on the loader's path), and the
#                     ImportError that names where it looked when the library is missing
include(${PROJECT_SOURCE_DIR}/cmake/KivoPython.cmake)
if(NOT KIVO_SYSTEM_PYTHON3)
  message(STATUS "No python3: the Python package's tests are not registered "
                 "(scripts/packages.txt, purpose tests, installs it)")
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
