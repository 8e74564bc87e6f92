# The one place that decides which platform the library is built against: the INTERFACE target
# kivo_platform carries the platform's include folders, the names of its headers (the macros that
# the forwarding headers of src/platform/ include) and its libraries. With KIVO_HOST_PLATFORM=ON,
# the host platform of host_platform/; with OFF, the device platform found through the cache
# entries below, configure stopping with the name of a header, class, hook or library it lacks.
add_library(kivo_platform INTERFACE)

set(KIVO_PLATFORM_IPC_HEADER "loc_ipc.h" CACHE STRING
    "The platform's header declaring loc_util::LocIpc, LocIpcSender, LocIpcRecver, ILocIpcListener")
set(KIVO_PLATFORM_TIMER_HEADER "loc_timer.h" CACHE STRING
    "The platform's header declaring loc_util::LocTimer")
set(KIVO_PLATFORM_LOG_HOOKS_HEADER "loc_log_hooks.h" CACHE STRING
    "The platform's header declaring loc_logger, get_tag_log_level, get_timestamp, log_buffer_insert")
set(KIVO_PLATFORM_SYSTEM_LOG_HEADER "system_log.h" CACHE STRING
    "The platform's header declaring __android_log_print")
set(kivo_platform_headers IPC TIMER LOG_HOOKS SYSTEM_LOG)
foreach(header ${kivo_platform_headers})
  target_compile_definitions(kivo_platform INTERFACE
    "KIVO_PLATFORM_${header}_HEADER=<${KIVO_PLATFORM_${header}_HEADER}>")
endforeach()

if(KIVO_HOST_PLATFORM)
  if(NOT KIVO_PLATFORM_IPC_HEADER STREQUAL "loc_ipc.h"
     OR NOT KIVO_PLATFORM_TIMER_HEADER STREQUAL "loc_timer.h"
     OR NOT KIVO_PLATFORM_LOG_HOOKS_HEADER STREQUAL "loc_log_hooks.h"
     OR NOT KIVO_PLATFORM_SYSTEM_LOG_HEADER STREQUAL "system_log.h")
    message(FATAL_ERROR "The KIVO_PLATFORM_*_HEADER settings name a device platform's headers; "
                        "the host platform has its own. Set KIVO_HOST_PLATFORM=OFF to use them.")
  endif()
  target_link_libraries(kivo_platform INTERFACE kivo_host_platform)
  return()
endif()

set(KIVO_PLATFORM_SDK "" CACHE PATH
    "The device platform's SDK or staged tree: headers in include/, libraries in lib/")
set(KIVO_PLATFORM_LOC_UTIL_NAMES "loc_util" CACHE STRING
    "Names (without lib and .so) under which the location utility library is searched")
set(KIVO_PLATFORM_LOG_NAMES "log" CACHE STRING
    "Names (without lib and .so) under which the system-log library is searched")

# KIVO_PLATFORM_SDK is a folder of the build machine: it is searched first and as it is, never
# re-rooted under the sysroot or CMAKE_FIND_ROOT_PATH (which a cross toolchain file restricts
# the usual search to); the usual search follows only for what it does not hold.
set(kivo_sdk_only)
if(KIVO_PLATFORM_SDK)
  if(NOT IS_DIRECTORY "${KIVO_PLATFORM_SDK}")
    message(FATAL_ERROR "KIVO_PLATFORM_SDK=${KIVO_PLATFORM_SDK} is not a folder")
  endif()
  set(kivo_sdk_only PATHS "${KIVO_PLATFORM_SDK}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
endif()
string(CONCAT kivo_where "in KIVO_PLATFORM_SDK (${KIVO_PLATFORM_SDK}), the sysroot "
       "(${CMAKE_SYSROOT}), CMAKE_FIND_ROOT_PATH (${CMAKE_FIND_ROOT_PATH}) or CMAKE_PREFIX_PATH "
       "(${CMAKE_PREFIX_PATH})")

# --- Headers --------------------------------------------------------------------------------------
# The requirements of the platform contract (src/platform/platform_contract.h) that each header
# meets.
set(kivo_contract_ids_IPC "decl.ipc and decl.listener")
set(kivo_contract_ids_TIMER "decl.timer")
set(kivo_contract_ids_LOG_HOOKS "decl.log-hooks")
set(kivo_contract_ids_SYSTEM_LOG "decl.system-log")
set(kivo_platform_include_dirs)
foreach(header ${kivo_platform_headers})
  set(name "${KIVO_PLATFORM_${header}_HEADER}")
  if(kivo_sdk_only)
    find_path(KIVO_PLATFORM_${header}_INCLUDE_DIR NAMES "${name}" ${kivo_sdk_only}
              PATH_SUFFIXES include NO_CACHE)
  endif()
  find_path(KIVO_PLATFORM_${header}_INCLUDE_DIR NAMES "${name}" PATH_SUFFIXES include NO_CACHE)
  if(NOT KIVO_PLATFORM_${header}_INCLUDE_DIR)
    message(FATAL_ERROR
      "KIVO_HOST_PLATFORM=OFF builds against the device platform's own headers, and the header "
      "\"${name}\" (KIVO_PLATFORM_${header}_HEADER) was not found ${kivo_where}. Point "
      "KIVO_PLATFORM_SDK at the platform's SDK, or set KIVO_PLATFORM_${header}_HEADER to the name "
      "the platform gives that header. The header must declare what the requirements "
      "${kivo_contract_ids_${header}} of src/platform/platform_contract.h ask for.")
  endif()
  list(APPEND kivo_platform_include_dirs "${KIVO_PLATFORM_${header}_INCLUDE_DIR}")
endforeach()
list(REMOVE_DUPLICATES kivo_platform_include_dirs)
target_include_directories(kivo_platform SYSTEM INTERFACE ${kivo_platform_include_dirs})

# --- What the headers must declare ----------------------------------------------------------------
# The declarations the library needs are the decl.* requirements of the platform contract,
# src/platform/platform_contract.h, each with the code that uses them as the library does. Each is
# compiled (not linked) on its own, so that a failure names the requirement and its statement, read
# from the contract.
include(CheckCXXSourceCompiles)
set(kivo_contract "${CMAKE_CURRENT_LIST_DIR}/../src/platform/platform_contract.h")
file(READ "${kivo_contract}" kivo_contract_text)
set(kivo_check_prelude "")
foreach(header ${kivo_platform_headers})
  string(APPEND kivo_check_prelude
         "#define KIVO_PLATFORM_${header}_HEADER <${KIVO_PLATFORM_${header}_HEADER}>\n")
endforeach()
string(APPEND kivo_check_prelude "#define KIVO_PLATFORM_CONTRACT_CHECK_ONE\n")

set(CMAKE_REQUIRED_INCLUDES ${kivo_platform_include_dirs} "${CMAKE_CURRENT_LIST_DIR}/../include"
    "${CMAKE_CURRENT_LIST_DIR}/../src")
set(CMAKE_REQUIRED_QUIET ON)
set(kivo_saved_try_compile_type "${CMAKE_TRY_COMPILE_TARGET_TYPE}")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
foreach(id decl.ipc decl.listener decl.timer decl.log-hooks decl.system-log)
  # The statement: the string literals after the id, joined.
  string(REPLACE "." "\\." id_pattern "${id}")
  string(REGEX MATCH "\"${id_pattern}\",([^}]*)}" statement "${kivo_contract_text}")
  if(NOT statement)
    message(FATAL_ERROR "${kivo_contract} does not define the requirement ${id}")
  endif()
  string(REGEX REPLACE "\"[ \t\n]*\"" "" statement "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^[ \t\n]*\"(.*)\"[ \t\n]*$" "\\1" statement "${statement}")
  string(TOUPPER "KIVO_PLATFORM_CONTRACT_CHECK_${id}" section)
  string(REGEX REPLACE "[.-]" "_" section "${section}")
  string(CONCAT source "${kivo_check_prelude}#define ${section}\n"
         "#include \"platform/platform_contract.h\"\nint main() { return 0; }\n")
  # The result is cached under a name that changes with the headers and the contract, so a
  # corrected SDK, header name or contract is checked afresh.
  string(MD5 kivo_check_key "${source}${kivo_contract_text}${kivo_platform_include_dirs}")
  string(SUBSTRING "${kivo_check_key}" 0 8 kivo_check_key)
  string(REGEX REPLACE "[.-]" "_" result "KIVO_PLATFORM_DECLARES_${id}_${kivo_check_key}")
  check_cxx_source_compiles("${source}" ${result})
  if(NOT ${result})
    message(FATAL_ERROR
      "The device platform's headers (${KIVO_PLATFORM_IPC_HEADER}, ${KIVO_PLATFORM_TIMER_HEADER}, "
      "${KIVO_PLATFORM_LOG_HOOKS_HEADER}, ${KIVO_PLATFORM_SYSTEM_LOG_HEADER} in "
      "${kivo_platform_include_dirs}) do not declare ${statement} as the library uses it "
      "(requirement ${id} of src/platform/platform_contract.h). The compiler's messages are in "
      "CMakeFiles/CMakeConfigureLog.yaml.")
  endif()
endforeach()
set(CMAKE_TRY_COMPILE_TARGET_TYPE "${kivo_saved_try_compile_type}")
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_QUIET)

# --- Libraries ------------------------------------------------------------------------------------
set(kivo_doc_LOC_UTIL "The device platform's location utility library (IPC, timers, log hooks)")
set(kivo_doc_LOG "The device platform's system-log library")
foreach(lib LOC_UTIL LOG)
  if(kivo_sdk_only)
    find_library(KIVO_PLATFORM_${lib} NAMES ${KIVO_PLATFORM_${lib}_NAMES} ${kivo_sdk_only}
                 PATH_SUFFIXES lib DOC "${kivo_doc_${lib}}")
  endif()
  find_library(KIVO_PLATFORM_${lib} NAMES ${KIVO_PLATFORM_${lib}_NAMES} PATH_SUFFIXES lib
               DOC "${kivo_doc_${lib}}")
endforeach()
foreach(lib LOC_UTIL LOG)
  if(NOT KIVO_PLATFORM_${lib})
    list(JOIN KIVO_PLATFORM_${lib}_NAMES ", " names)
    message(FATAL_ERROR
      "KIVO_HOST_PLATFORM=OFF builds against the device platform's own libraries, and the library "
      "KIVO_PLATFORM_${lib} (searched as lib<name>.so for the names ${names}, "
      "KIVO_PLATFORM_${lib}_NAMES) was not found ${kivo_where}. Set KIVO_PLATFORM_${lib}_NAMES to "
      "the name the platform gives it, or KIVO_PLATFORM_${lib} to its path (requirement "
      "build.libraries of src/platform/platform_contract.h).")
  endif()
endforeach()
target_link_libraries(kivo_platform INTERFACE ${KIVO_PLATFORM_LOC_UTIL} ${KIVO_PLATFORM_LOG})
message(STATUS "Device platform: headers in ${kivo_platform_include_dirs}; libraries "
               "${KIVO_PLATFORM_LOC_UTIL} ${KIVO_PLATFORM_LOG}")
