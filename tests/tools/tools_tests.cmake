# Tests of the tools: the scenario format and the simulator's and the monitor's logic on their
# own, and both programs run against each other over real sockets, each test in a private socket
# root. Included at the end of tests/CMakeLists.txt, after tools/ was added, so the paths here are
# relative to this file.

# The unit tests' GoogleTest: a cross build's targets are global; the imported targets of a native
# find_package are local to the folder that found them, so they are found again here.
if(NOT TARGET GTest::gtest)
  find_package(GTest REQUIRED)
endif()
include(${PROJECT_SOURCE_DIR}/cmake/KivoJson.cmake)
include(GoogleTest)

add_executable(tools_scenario_test ${CMAKE_CURRENT_LIST_DIR}/scenario_test.cc)
target_link_libraries(tools_scenario_test PRIVATE kivo_hal_sim_scenario GTest::gtest GTest::gmock
                      GTest::gtest_main)
target_compile_definitions(tools_scenario_test PRIVATE
  KIVO_SCENARIO_DIR="${PROJECT_SOURCE_DIR}/scenarios")
kivo_target_warnings(tools_scenario_test)
gtest_discover_tests(tools_scenario_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The simulator's logic apart from its program: the HAL state's messages, request inbox, line
# splitting, senders.
add_executable(tools_simulator_test ${CMAKE_CURRENT_LIST_DIR}/hal_state_test.cc
               ${CMAKE_CURRENT_LIST_DIR}/simulator_test.cc)
target_link_libraries(tools_simulator_test PRIVATE kivo_hal_sim_logic kivo_util GTest::gtest
                      GTest::gmock GTest::gtest_main)
target_include_directories(tools_simulator_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
kivo_target_warnings(tools_simulator_test)
gtest_discover_tests(tools_simulator_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The monitor's logic apart from its program: the status-response recognition, the snapshot,
# --count.
add_executable(tools_monitor_test ${CMAKE_CURRENT_LIST_DIR}/monitor_test.cc)
target_link_libraries(tools_monitor_test PRIVATE kivo_monitor_logic nlohmann_json::nlohmann_json
                      GTest::gtest GTest::gmock GTest::gtest_main)
kivo_target_warnings(tools_monitor_test)
gtest_discover_tests(tools_monitor_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The two programs run against each other and on their own (end_to_end/, one file per concern,
# what they share in end_to_end/tool_run.h).
add_executable(tools_end_to_end_test
               ${CMAKE_CURRENT_LIST_DIR}/end_to_end/messages_and_requests_test.cc
               ${CMAKE_CURRENT_LIST_DIR}/end_to_end/monitor_output_test.cc
               ${CMAKE_CURRENT_LIST_DIR}/end_to_end/hostile_input_test.cc
               ${CMAKE_CURRENT_LIST_DIR}/end_to_end/exit_status_test.cc
               ${CMAKE_CURRENT_LIST_DIR}/end_to_end/terminal_test.cc)
target_link_libraries(tools_end_to_end_test PRIVATE kivo_util nlohmann_json::nlohmann_json
                      GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
# In a cross build the programs run under the emulator (kivo_tool_launcher, tests/CMakeLists.txt),
# as the test itself does.
target_compile_definitions(tools_end_to_end_test PRIVATE
  "KIVO_TOOL_LAUNCHER=${kivo_tool_launcher}"
  KIVO_MONITOR_PATH="$<TARGET_FILE:sysinfo-monitor>"
  KIVO_HAL_SIM_PATH="$<TARGET_FILE:sysinfo-hal-sim>"
  KIVO_SCENARIO_DIR="${PROJECT_SOURCE_DIR}/scenarios")
target_include_directories(tools_end_to_end_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
# The programs must be built before the test runs them.
add_dependencies(tools_end_to_end_test sysinfo-monitor sysinfo-hal-sim)
kivo_target_warnings(tools_end_to_end_test)
gtest_discover_tests(tools_end_to_end_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The C interface driven whole from a C11 program against the simulator (in a cross build the
# simulator runs under the emulator, as the test does). It needs the simulator, so a device build,
# which has no tools, goes without it.
enable_language(C)
add_executable(c_interface_test ${PROJECT_SOURCE_DIR}/tests/c_api/c_interface_test.c)
set_target_properties(c_interface_test PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON
                      C_EXTENSIONS OFF)
target_compile_options(c_interface_test PRIVATE -Wall -Wextra -Wpedantic -Werror)
target_link_libraries(c_interface_test PRIVATE kivo_sysinfocache Threads::Threads)
add_dependencies(c_interface_test sysinfo-hal-sim)
add_test(NAME c_interface
  COMMAND c_interface_test $<TARGET_FILE:sysinfo-hal-sim> ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(c_interface PROPERTIES TIMEOUT 300)

# The tests below run the programs from bash, which cannot run a cross build's programs.
if(CMAKE_CROSSCOMPILING)
  return()
endif()

# The installed test helper <kivo_sysinfocache/testing/hal_simulator.h> against this build's
# simulator and library (the library's singleton: a client's view).
add_executable(hal_simulator_test ${CMAKE_CURRENT_LIST_DIR}/hal_simulator_test.cc)
target_link_libraries(hal_simulator_test PRIVATE kivo_sysinfocache GTest::gtest GTest::gmock
                      GTest::gtest_main Threads::Threads)
target_include_directories(hal_simulator_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(hal_simulator_test PRIVATE
  KIVO_HAL_SIM_PATH="$<TARGET_FILE:sysinfo-hal-sim>")
add_dependencies(hal_simulator_test sysinfo-hal-sim)
kivo_target_warnings(hal_simulator_test)
gtest_discover_tests(hal_simulator_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# --help, the manual pages and the bash completion list the same options.
# The conformance program's too, when it is built.
set(kivo_docs_man_dirs ${PROJECT_BINARY_DIR}/tools/man)
set(kivo_docs_programs
  $<TARGET_FILE:sysinfo-monitor> ${PROJECT_SOURCE_DIR}/tools/completion/sysinfo-tools.bash
  $<TARGET_FILE:sysinfo-hal-sim> ${PROJECT_SOURCE_DIR}/tools/completion/sysinfo-tools.bash)
if(TARGET kivo-platform-conformance)
  list(APPEND kivo_docs_man_dirs ${PROJECT_BINARY_DIR}/conformance/man)
  list(APPEND kivo_docs_programs $<TARGET_FILE:kivo-platform-conformance>
       ${PROJECT_SOURCE_DIR}/conformance/kivo-platform-conformance.bash)
endif()
add_test(NAME tools_docs
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tool_docs_test.sh ${PROJECT_VERSION}
    ${kivo_docs_man_dirs} -- ${kivo_docs_programs})

# The demo of the README, with the tools of this build.
add_test(NAME demo COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/demo.sh
         --tools $<TARGET_FILE_DIR:sysinfo-monitor>)
set_tests_properties(demo PROPERTIES TIMEOUT 120)

# The README and docs/ as written: their sessions and the client example run against this build
# and print what the text shows; every other documented command is run by the test command.
# The sessions compare what they print with the text, which follows the scenario's timing: a
# ThreadSanitizer build starts each program too slowly for that, so it leaves the test to the
# others. The example is built with the build's sanitizer, as every program of it.
if(NOT KIVO_SANITIZE_THREAD)
  set(kivo_example_flags "")
  # The system's python3 for the Python example; none in a sanitizer build, whose library it
  # cannot load.
  set(kivo_example_python "")
  if(KIVO_SANITIZE_ADDRESS)
    set(kivo_example_flags "-fsanitize=address,undefined -fno-sanitize-recover=all")
  else()
    include(${PROJECT_SOURCE_DIR}/cmake/KivoPython.cmake)
    set(kivo_example_python "${KIVO_SYSTEM_PYTHON3}")
  endif()
  add_test(NAME readme_commands
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/docs/readme_commands_test.sh
      ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} ${CMAKE_CXX_COMPILER} ${CMAKE_C_COMPILER}
      "${kivo_example_flags}" "${kivo_example_python}")
  set_tests_properties(readme_commands PROPERTIES TIMEOUT 300)
endif()
