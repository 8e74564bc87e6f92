# Tests of the tools: the scenario format on its own, and both programs run against each other
# over real sockets, each test in a private socket root. Included at the end of
# tests/CMakeLists.txt, after tools/ was added, so the paths here are relative to this file.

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

add_executable(tools_end_to_end_test ${CMAKE_CURRENT_LIST_DIR}/end_to_end_test.cc)
target_link_libraries(tools_end_to_end_test PRIVATE nlohmann_json::nlohmann_json GTest::gtest
                      GTest::gmock GTest::gtest_main Threads::Threads)
# In a cross build the programs run under the emulator, as the test itself does.
set(kivo_tool_launcher "")
foreach(argument ${CMAKE_CROSSCOMPILING_EMULATOR})
  string(APPEND kivo_tool_launcher "\"${argument}\",")
endforeach()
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
