# One list of warnings for every target of the project.
set(KIVO_WARNING_FLAGS
  -Wall -Wextra -Wpedantic -Wformat=2 -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wnull-dereference -Wdouble-promotion -Wimplicit-fallthrough
)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND KIVO_WARNING_FLAGS -Wexit-time-destructors)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/KivoThreadSafety.cmake)

# The warnings, and with them the thread-safety analysis (cmake/KivoThreadSafety.cmake), for one
# target of the project's own code.
function(kivo_target_warnings target)
  target_compile_options(${target} PRIVATE ${KIVO_WARNING_FLAGS})
  kivo_target_thread_safety_analysis(${target})
  if(KIVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
