// The host platform's system log: __android_log_print, defined by libkivo_host_platform
// (log_hooks.cc), which writes to standard error. A device build compiles against the device
// platform's own header instead.
//
// It meets the requirements decl.system-log, log.hooks and log.sinks of the platform contract
// (src/platform/platform_contract.h).
#ifndef KIVO_HOST_SYSTEM_LOG_H_
#define KIVO_HOST_SYSTEM_LOG_H_

// Priorities of the system log: the values the library passes (its src/platform/log_hooks.h
// defines the same four), and INFO.
#define KIVO_LOG_PRIORITY_VERBOSE 2
#define KIVO_LOG_PRIORITY_DEBUG 3
#define KIVO_LOG_PRIORITY_INFO 4
#define KIVO_LOG_PRIORITY_WARN 5
#define KIVO_LOG_PRIORITY_ERROR 6

extern "C" {

// Writes one line of `priority` under `tag` to the system log.
int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

}  // extern "C"

#endif  // KIVO_HOST_SYSTEM_LOG_H_
