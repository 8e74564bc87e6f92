# kivo_sysinfocache_add_hal_test: a CTest test that runs a client program beside the HAL simulator
# sysinfo-hal-sim (of the tools package), which plays a scenario as the HAL side. Included by the
# package's config file.
#
#   kivo_sysinfocache_add_hal_test(NAME <test> SCENARIO <file> COMMAND <program> [<arg>...]
#                                  [CLIENT <name>] [WAIT_TIMEOUT <seconds>] [TIMEOUT <seconds>])
#
# The simulator plays SCENARIO with --strict on a private socket root (KIVO_HOST_SOCKET_ROOT, set
# for the program too). The test passes when the program exits 0 and the scenario was played
# through; it fails when a request the scenario waits for ("wait PREFIX", "recv TEXT") does not
# come within WAIT_TIMEOUT seconds (default 20), a step fails, or the program fails, and then
# prints the simulator's recording. COMMAND may name an executable target. CLIENT: where the
# scenario's messages go (default: the client of the first status request). TIMEOUT: CTest's
# time-out of the test (default 120 s), which the simulator's own limit follows.
#
# The simulator is KIVO_SYSINFOCACHE_HAL_SIM: the package's bin/sysinfo-hal-sim, else found on the
# PATH. A missing simulator fails the test with the reason, as does one that does not listen.

if(NOT DEFINED KIVO_SYSINFOCACHE_HAL_SIM)
  if(EXISTS "${_kivo_sysinfocache_bindir}/sysinfo-hal-sim")
    set(KIVO_SYSINFOCACHE_HAL_SIM "${_kivo_sysinfocache_bindir}/sysinfo-hal-sim" CACHE FILEPATH
        "The HAL simulator that kivo_sysinfocache_add_hal_test runs")
  else()
    find_program(KIVO_SYSINFOCACHE_HAL_SIM sysinfo-hal-sim
                 DOC "The HAL simulator that kivo_sysinfocache_add_hal_test runs")
  endif()
endif()

function(kivo_sysinfocache_add_hal_test)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "NAME;SCENARIO;CLIENT;WAIT_TIMEOUT;TIMEOUT"
                        "COMMAND")
  if("${arg_NAME}" STREQUAL "" OR "${arg_SCENARIO}" STREQUAL "" OR "${arg_COMMAND}" STREQUAL "")
    message(FATAL_ERROR "kivo_sysinfocache_add_hal_test needs NAME, SCENARIO and COMMAND")
  endif()
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kivo_sysinfocache_add_hal_test: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if("${arg_WAIT_TIMEOUT}" STREQUAL "")
    set(arg_WAIT_TIMEOUT 20)
  endif()
  if("${arg_TIMEOUT}" STREQUAL "")
    set(arg_TIMEOUT 120)
  endif()
  get_filename_component(scenario "${arg_SCENARIO}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  list(POP_FRONT arg_COMMAND program)
  if(TARGET "${program}")
    set(program "$<TARGET_FILE:${program}>")
  endif()
  set(simulator "${KIVO_SYSINFOCACHE_HAL_SIM}")
  if("${simulator}" STREQUAL "" OR simulator MATCHES "-NOTFOUND$")
    # Found nowhere: the test runs and fails, saying so.
    set(simulator "sysinfo-hal-sim (not found: install the tools package or set KIVO_SYSINFOCACHE_HAL_SIM)")
  endif()
  add_test(NAME "${arg_NAME}"
    COMMAND sh "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/kivo_sysinfocache_hal_test.sh" "${simulator}" "${scenario}" "${arg_CLIENT}"
            "${arg_WAIT_TIMEOUT}" "${arg_TIMEOUT}" -- "${program}" ${arg_COMMAND})
  set_tests_properties("${arg_NAME}" PROPERTIES TIMEOUT "${arg_TIMEOUT}")
endfunction()
