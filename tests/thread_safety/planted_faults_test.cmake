# Shows that the thread-safety build step catches faults in locking: compiles planted_faults.cc
# with clang, -Wthread-safety and -Werror, first as it is (it must compile, so that the cases
# below fail for their fault and for nothing else), then once per planted fault (each must fail
# with its own diagnostic). KIVO_SYSINFOCACHE_THREAD_SAFETY_ANALYSIS turns on the installed
# channel header's annotations, as the project's clang builds do (cmake/KivoThreadSafety.cmake).
#
#   cmake -DCLANGXX=<clang++> -DSOURCE=<planted_faults.cc> -DINCLUDE=<src/util folder>
#         -DPUBLIC_INCLUDE=<include folder> -P planted_faults_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KivoScriptSupport.cmake)
kivo_require_variables(CLANGXX SOURCE INCLUDE PUBLIC_INCLUDE)

# KIVO_PLANT value | the diagnostic that must name the fault
set(cases
  "1|reading variable 'mCount' requires holding mutex 'mMutex'"
  "2|writing variable 'mCount' requires holding mutex 'mMutex' exclusively"
  "3|calling function 'addLocked' requires holding mutex 'mMutex' exclusively"
  "4|reading variable 'mCount' requires holding mutex 'mMutex'"
  "5|calling function 'wait' requires holding mutex 'mMutex' exclusively"
  "6|cannot call function 'add' while mutex 'mMutex' is held"
  "7|reading variable 'mCount' requires holding mutex 'mMutex'"
  "8|reading variable 'mClientMask' requires holding mutex 'channel->mStateMutex'"
  "9|reading variable 'mClientMask' requires holding mutex 'channel->mStateMutex'"
  "10|reading variable 'mHandshakeRetryTimer' requires holding mutex 'channel->mStateMutex'"
  "11|calling function 'workRetryTimer' requires holding mutex 'channel->mStateMutex' exclusively"
  "12|cannot call function 'notify' while mutex 'channel->mStateMutex' is held"
)

function(compile plant result_var output_var)
  execute_process(
    COMMAND "${CLANGXX}" -std=c++17 -fsyntax-only -Wthread-safety -Werror -I "${INCLUDE}"
            -I "${PUBLIC_INCLUDE}" -DKIVO_SYSINFOCACHE_THREAD_SAFETY_ANALYSIS
            -DKIVO_PLANT=${plant} "${SOURCE}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_var} "${result}" PARENT_SCOPE)
  set(${output_var} "${output}" PARENT_SCOPE)
endfunction()

compile(0 result output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "planted_faults.cc without a planted fault does not compile:\n${output}")
endif()

set(missed "")
foreach(row IN LISTS cases)
  string(FIND "${row}" "|" bar)
  string(SUBSTRING "${row}" 0 ${bar} plant)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${row}" ${start} -1 expected)
  compile(${plant} result output)
  string(FIND "${output}" "${expected}" found)
  if(result EQUAL 0)
    string(APPEND missed "KIVO_PLANT=${plant}: compiled, but must fail with \"${expected}\"\n")
  elseif(found EQUAL -1)
    string(APPEND missed
      "KIVO_PLANT=${plant}: failed, but without \"${expected}\":\n${output}\n")
  else()
    message(STATUS "KIVO_PLANT=${plant}: refused with \"${expected}\"")
  endif()
endforeach()
if(missed)
  message(FATAL_ERROR "The thread-safety analysis let planted faults through:\n${missed}")
endif()
