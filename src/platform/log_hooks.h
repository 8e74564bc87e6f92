// The platform's logging hooks, as the library reaches them: get_tag_log_level, loc_logger,
// get_timestamp and log_buffer_insert of the location utility library, and __android_log_print of
// the system log, declared by the platform's own headers. Which headers those are is decided once,
// by cmake/KivoPlatform.cmake, through KIVO_PLATFORM_LOG_HOOKS_HEADER and
// KIVO_PLATFORM_SYSTEM_LOG_HEADER.
//
// What the library relies on: the requirements decl.log-hooks, decl.system-log and log.* of the
// platform contract, platform/platform_contract.h.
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
