# What the project's cmake -P scripts share (the release checks of cmake/ and the tests of
# tests/install/, tests/thread_safety/ and python/tests/): the check of the variables a script
# needs, a private temporary folder, `work`, removed on every failure, and a runner of commands.
#
#   include(${CMAKE_CURRENT_LIST_DIR}/KivoScriptSupport.cmake)   # from cmake/
#   kivo_require_variables(SOURCE_DIR CXX)   # fails "<script>: CXX is not set" unless each is set
#   kivo_make_work(kivo-something)           # sets work to a new /tmp/kivo-something.XXXXXX

# Fails, naming the script run with -P and the variable, unless every variable named is set to a
# value that is not false (as `if(NOT ...)` judges it: empty, OFF, 0, ...-NOTFOUND are not set).
function(kivo_require_variables)
  get_filename_component(kivo_script "${CMAKE_SCRIPT_MODE_FILE}" NAME)
  foreach(kivo_variable IN LISTS ARGN)
    if(NOT ${kivo_variable})
      message(FATAL_ERROR "${kivo_script}: ${kivo_variable} is not set")
    endif()
  endforeach()
endfunction()

macro(kivo_make_work name)
  execute_process(COMMAND mktemp -d /tmp/${name}.XXXXXX
                  OUTPUT_VARIABLE work OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
  if(NOT result EQUAL 0 OR NOT IS_DIRECTORY "${work}")
    message(FATAL_ERROR "cannot make a temporary directory")
  endif()
endmacro()

# Removes the temporary folder and fails with `text`.
function(fail text)
  file(REMOVE_RECURSE "${work}")
  message(FATAL_ERROR "${text}")
endfunction()

# Runs a command; on failure removes the temporary folder and fails with the command and its
# output. The command's standard output is left in run_output.
function(run what)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    fail("${what} failed (${result}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()
