// The platform's logging hooks, as the library reaches them: get_tag_log_level, loc_logger,
// get_timestamp and log_buffer_insert of the location utility library, and __android_log_print of
// the system log, declared by the platform's own headers. Which headers those are is decided once,
// by cmake/KivoPlatform.cmake, through KIVO_PLATFORM_LOG_HOOKS_HEADER and
// KIVO_PLATFORM_SYSTEM_LOG_HEADER.
//
// The library calls every hook from any thread, also from several at once, and reads only the
// byte at offset 8 of loc_logger, the log-buffer switch. The full contracts:
// docs/platform-build.md, "What the platform must provide".
#ifndef KIVO_SYSINFOCACHE_PLATFORM_LOG_HOOKS_H_
#define KIVO_SYSINFOCACHE_PLATFORM_LOG_HOOKS_H_

#include KIVO_PLATFORM_LOG_HOOKS_HEADER
#include KIVO_PLATFORM_SYSTEM_LOG_HEADER

// System-log priorities used by the library.
#define KIVO_LOG_PRIORITY_VERBOSE 2
#define KIVO_LOG_PRIORITY_DEBUG 3
#define KIVO_LOG_PRIORITY_WARN 5
#define KIVO_LOG_PRIORITY_ERROR 6

#endif  // KIVO_SYSINFOCACHE_PLATFORM_LOG_HOOKS_H_
