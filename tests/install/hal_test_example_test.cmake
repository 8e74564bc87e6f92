# The hal_test_example test (cmake -P script): installs the build tree into a private prefix, then
# builds examples/hal-test against it as docs/testing.md says and runs its tests (a C client beside
# the simulator through kivo_sysinfocache_add_hal_test, a GoogleTest test and a plain main with
# <kivo_sysinfocache/testing/hal_simulator.h>), which must pass; then tests/install/
# hal_test_failures, whose tests must each fail with its reason and the simulator's recording,
# none of them waiting past its own time.
#
#   cmake -DBUILD_DIR=<build tree> -DSOURCE_DIR=<source tree> -DGENERATOR=<gen> -DCXX=<compiler>
#         -DCC=<compiler> -P hal_test_example_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KivoScriptSupport.cmake)
kivo_require_variables(BUILD_DIR SOURCE_DIR GENERATOR CXX CC)
kivo_make_work(kivo-hal-test-example)
set(prefix "${work}/prefix")
set(warnings "-Wall -Wextra -Wpedantic -Werror")

run("install" ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}")
foreach(project examples/hal-test tests/install/hal_test_failures)
  string(MAKE_C_IDENTIFIER "${project}" name)
  run("configuring ${project}" ${CMAKE_COMMAND} -S "${SOURCE_DIR}/${project}" -B "${work}/${name}"
      -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC}
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF "-DCMAKE_CXX_FLAGS=${warnings}"
      "-DCMAKE_C_FLAGS=${warnings}")
  run("building ${project}" ${CMAKE_COMMAND} --build "${work}/${name}")
endforeach()

# The example: every test passes, the simulator being the one of this install.
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir "${work}/examples_hal_test"
                        --output-on-failure -V
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  fail("the tests of examples/hal-test fail against the install:\n${out}\n${err}")
endif()
foreach(test my_client_asks_for_the_backhaul my_client_test plain_main_test)
  if(NOT out MATCHES "Test +#[0-9]+: ${test} \\.+ +Passed")
    fail("examples/hal-test: ${test} did not run and pass:\n${out}")
  endif()
endforeach()
string(FIND "${out}" "${prefix}/bin/sysinfo-hal-sim" at)
if(at EQUAL -1)
  fail("examples/hal-test did not run the installed simulator ${prefix}/bin/sysinfo-hal-sim:\n${out}")
endif()

# The failures: each test fails, and says why.
execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir "${work}/tests_install_hal_test_failures"
                        --output-on-failure
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
if(result EQUAL 0)
  fail("the tests of tests/install/hal_test_failures pass, and each should fail:\n${out}")
endif()
set(expected
  "missing_request|a request the scenario waits for did not come.*no request starting with \"requestNeverMade\" came within 1 s"
  "failing_client|the client false exited with status 1.*the simulator's recording"
  "missing_simulator|cannot start the simulator: /nonexistent/sysinfo-hal-sim is not an executable program"
  "helper_without_simulator|cannot run the simulator /nonexistent/sysinfo-hal-sim: No such file or directory")
foreach(row IN LISTS expected)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 test)
  list(GET row 1 message)
  if(NOT out MATCHES "Test +#[0-9]+: ${test} \\.+\\*\\*\\*Failed")
    fail("hal_test_failures: ${test} did not fail:\n${out}")
  endif()
  if(NOT out MATCHES "${message}")
    fail("hal_test_failures: ${test} does not say /${message}/:\n${out}")
  endif()
endforeach()
if(out MATCHES "Timeout")
  fail("hal_test_failures: a test waited until its time-out:\n${out}")
endif()
file(REMOVE_RECURSE "${work}")
