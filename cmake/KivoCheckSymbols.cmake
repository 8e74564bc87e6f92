# Checks the dynamic symbol tables of the built libraries (cmake -P script, run by the
# exported_symbols test):
#
# 1. LIBRARY exports exactly its public interface: every defined dynamic symbol is allowed by
#    EXPORTS, and every plain line of EXPORTS is exported (the file explains its format).
# 2. LIBRARY takes from the platform exactly the hooks that PLATFORM_HOOKS lists: its undefined
#    symbols that carry no symbol version (that is, that no C or C++ run-time library provides).
# 3. PLATFORM_LIBRARY, if given, exports every one of those hooks.
# 4. SYMBOL_VERSION, if given: every symbol LIBRARY exports carries that version node as its
#    default version ("name@@NODE"), except those whose EXPORTS line names another node
#    ("NAME @@NODE"), which carry that one.
#
#   cmake -DNM=<nm of the target> -DLIBRARY=<lib> -DEXPORTS=<file> -DPLATFORM_HOOKS=<file>
#         [-DPLATFORM_LIBRARY=<lib>] [-DSYMBOL_VERSION=<node>] -P KivoCheckSymbols.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/KivoScriptSupport.cmake)
kivo_require_variables(NM LIBRARY EXPORTS PLATFORM_HOOKS)

# The dynamic symbols of `file` (demangled) as lines "<type letter> <name>".
function(kivo_dynamic_symbols file out)
  execute_process(COMMAND "${NM}" -D -C "${file}"
                  OUTPUT_VARIABLE text ERROR_VARIABLE error RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${NM} -D -C ${file} failed: ${error}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(symbols)
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
      list(APPEND symbols "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out} "${symbols}" PARENT_SCOPE)
endfunction()

# The lines of a list file without comments and blank lines.
function(kivo_read_list file out)
  file(STRINGS "${file}" lines)
  set(entries)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    list(APPEND entries "${line}")
  endforeach()
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()

set(failures)

# --- 1. The exported interface ------------------------------------------------------------------
kivo_read_list("${EXPORTS}" export_lines)
set(required)
set(optional)
set(patterns)
# "NAME @@NODE": a required symbol of another version node; the node is kept in node_of_<index>.
set(noded)
foreach(line IN LISTS export_lines)
  if(line MATCHES "^(.+) @@([A-Za-z0-9_.]+)$")
    list(LENGTH noded index)
    list(APPEND noded "${CMAKE_MATCH_1}")
    set(node_of_${index} "${CMAKE_MATCH_2}")
    list(APPEND required "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^~ (.+)$")
    list(APPEND patterns "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^\\? (.+)$")
    list(APPEND optional "${CMAKE_MATCH_1}")
  else()
    list(APPEND required "${line}")
  endif()
endforeach()

kivo_dynamic_symbols("${LIBRARY}" library_symbols)
set(exported)
set(undefined)
set(versioned_seen FALSE)
foreach(entry IN LISTS library_symbols)
  string(SUBSTRING "${entry}" 0 1 type)
  string(SUBSTRING "${entry}" 2 -1 name)
  if(type MATCHES "^[Uwv]$")
    if(name MATCHES "@")
      set(versioned_seen TRUE)
    elseif(type STREQUAL "U")
      list(APPEND undefined "${name}")
    endif()
    # Weak references without a version (__gmon_start__, the transactional-memory hooks) are the
    # start files' optional ones; nothing needs to provide them.
  elseif(type STREQUAL "A")
    # The definition of a version node (a shared library defines no other absolute symbols).
  else()
    set(bare "${name}")
    string(REGEX REPLACE "@.*$" "" bare "${bare}")
    set(node "${SYMBOL_VERSION}")
    list(FIND noded "${bare}" index)
    if(NOT index EQUAL -1)
      set(node "${node_of_${index}}")
    endif()
    string(REPLACE "." "\\." node_pattern "${node}")
    if(node AND NOT name MATCHES "@@${node_pattern}$")
      list(APPEND failures "exported without the version node ${node}: ${name}")
    endif()
    set(name "${bare}")
    list(APPEND exported "${name}")
  endif()
endforeach()
list(REMOVE_DUPLICATES exported)
list(REMOVE_DUPLICATES undefined)
if(NOT versioned_seen)
  message(FATAL_ERROR "${NM} printed no symbol versions for ${LIBRARY}; this check needs an nm "
                      "that does (binutils 2.35 or later)")
endif()

foreach(name IN LISTS exported)
  if("${name}" IN_LIST required OR "${name}" IN_LIST optional)
    continue()
  endif()
  set(allowed FALSE)
  if(NOT name MATCHES "kivo_sysinfocache::|loc_util::")
    foreach(pattern IN LISTS patterns)
      if(name MATCHES "${pattern}")
        set(allowed TRUE)
        break()
      endif()
    endforeach()
  endif()
  if(NOT allowed)
    list(APPEND failures "exported but not part of the interface: ${name}")
  endif()
endforeach()
foreach(name IN LISTS required)
  list(FIND exported "${name}" index)
  if(index EQUAL -1)
    list(APPEND failures "part of the interface but not exported: ${name}")
  endif()
endforeach()

# --- 2. What the library takes from the platform ------------------------------------------------
kivo_read_list("${PLATFORM_HOOKS}" hooks)
foreach(name IN LISTS undefined)
  list(FIND hooks "${name}" index)
  if(index EQUAL -1)
    list(APPEND failures "needed from the platform but not a listed platform hook: ${name}")
  endif()
endforeach()
foreach(name IN LISTS hooks)
  list(FIND undefined "${name}" index)
  if(index EQUAL -1)
    list(APPEND failures "listed as a platform hook but not needed by the library: ${name}")
  endif()
endforeach()

# --- 3. The platform provides them --------------------------------------------------------------
if(PLATFORM_LIBRARY)
  kivo_dynamic_symbols("${PLATFORM_LIBRARY}" platform_symbols)
  set(provided)
  foreach(entry IN LISTS platform_symbols)
    string(SUBSTRING "${entry}" 0 1 type)
    string(SUBSTRING "${entry}" 2 -1 name)
    if(NOT type MATCHES "^[Uwv]$")
      string(REGEX REPLACE "@.*$" "" name "${name}")
      list(APPEND provided "${name}")
    endif()
  endforeach()
  foreach(name IN LISTS hooks)
    list(FIND provided "${name}" index)
    if(index EQUAL -1)
      list(APPEND failures "platform hook not exported by ${PLATFORM_LIBRARY}: ${name}")
    endif()
  endforeach()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Dynamic symbol check failed:\n  ${text}\n"
          "A new public operation goes into ${EXPORTS} (and the ABI baseline); a new platform "
          "dependency into ${PLATFORM_HOOKS} and the platform contract "
          "(src/platform/platform_contract.h).")
endif()
list(LENGTH exported exported_count)
list(LENGTH undefined hook_count)
message(STATUS "${LIBRARY}: ${exported_count} exported symbols, all of the interface; "
               "${hook_count} platform hooks, as listed")
