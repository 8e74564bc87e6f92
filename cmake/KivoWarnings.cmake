# One list of warnings for every target of the project.
set(KIVO_WARNING_FLAGS
  -Wall -Wextra -Wpedantic -Wformat=2 -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Wnull-dereference -Wdouble-promotion -Wimplicit-fallthrough
)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND KIVO_WARNING_FLAGS -Wexit-time-destructors -Wthread-safety)
endif()

function(kivo_target_warnings target)
  target_compile_options(${target} PRIVATE ${KIVO_WARNING_FLAGS})
  if(KIVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
