# The ABI check (cmake -P script, run by the abi_check test): compares the built library with the
# committed baseline and fails on any difference that the suppressions do not explain.
#
#   cmake -DABIDIFF=<abidiff> -DBASELINE=<abi file> -DSUPPRESSIONS=<file> -DLIBRARY=<lib>
#         -P KivoAbiCheck.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/KivoScriptSupport.cmake)
kivo_require_variables(ABIDIFF BASELINE SUPPRESSIONS LIBRARY)

execute_process(
  COMMAND "${ABIDIFF}" --fail-no-debug-info --suppressions "${SUPPRESSIONS}"
          "${BASELINE}" "${LIBRARY}"
  OUTPUT_VARIABLE report ERROR_VARIABLE error RESULT_VARIABLE result)

# abidiff's status is a bit set: 1 error, 2 usage error, 4 ABI change, 8 incompatible ABI change.
if(result EQUAL 0)
  message(STATUS "${LIBRARY}: ABI as in ${BASELINE}")
  return()
endif()
if(NOT result MATCHES "^[0-9]+$" OR result LESS 4 OR result GREATER 15)
  message(FATAL_ERROR "abidiff could not compare (status ${result}):\n${error}${report}")
endif()
math(EXPR incompatible "${result} & 8")
if(incompatible)
  set(kind "an INCOMPATIBLE ABI change: existing clients break. Shipping it needs a new SONAME \
(bump the major version in CMakeLists.txt's project()), then a new baseline")
else()
  set(kind "a compatible ABI change (an addition): shipping it needs a new minor version and a new \
baseline")
endif()
message(FATAL_ERROR
  "The library's ABI differs from ${BASELINE}:\n\n${report}${error}\n"
  "This is ${kind}. If the change is meant, record it with scripts/update-abi-baseline.sh and commit "
  "the new baseline with the change (docs/platform-build.md). If it is not, undo it.")
