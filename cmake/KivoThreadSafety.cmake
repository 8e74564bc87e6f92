# Clang's thread-safety analysis of the project's own code: -Wthread-safety, which proves that every
# field marked KIVO_GUARDED_BY (src/util/kivo_sync/) is touched only with its lock held, and
# KIVO_SYSINFOCACHE_THREAD_SAFETY_ANALYSIS, which turns on the annotations of the installed channel
# header (KIVO_SYSINFOCACHE_GUARDED_BY and the others, include/kivo_sysinfocache/
# sys_info_cache_hal_channel.h) so that the analysis checks them too. The header annotates only
# where that macro is defined: a client's build, which never defines it, sees no attribute at all.
# Other compilers get neither.
#
# kivo_target_warnings (cmake/KivoWarnings.cmake) applies it to every target of the project's own
# code, with the warnings; the threadsafety step of scripts/test.sh builds the tree with clang
# and -Werror.
function(kivo_target_thread_safety_analysis target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety)
    target_compile_definitions(${target} PRIVATE KIVO_SYSINFOCACHE_THREAD_SAFETY_ANALYSIS)
  endif()
endfunction()
