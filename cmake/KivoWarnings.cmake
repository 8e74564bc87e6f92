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
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # The installed channel header annotates its lock only where this is defined, so that the
    # analysis checks it here and a client's build sees no attribute at all.
    target_compile_definitions(${target} PRIVATE KIVO_SYSINFOCACHE_THREAD_SAFETY_ANALYSIS)
  endif()
  if(KIVO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
