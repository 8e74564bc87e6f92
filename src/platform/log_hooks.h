// The logging hooks that the platform provides to the library. The library only declares them; the
// platform's libraries (or, on a host, the host platform library) define them.
//
// Every hook may be called from any thread at any time, also from several threads at once.
#ifndef KIVO_SYSINFOCACHE_PLATFORM_LOG_HOOKS_H_
#define KIVO_SYSINFOCACHE_PLATFORM_LOG_HOOKS_H_

// System-log priorities used by the library.
#define KIVO_LOG_PRIORITY_VERBOSE 2
#define KIVO_LOG_PRIORITY_DEBUG 3
#define KIVO_LOG_PRIORITY_WARN 5
#define KIVO_LOG_PRIORITY_ERROR 6

extern "C" {

// The settings object of the location utility library. Its layout belongs to the platform; the
// library reads only the byte at offset 8, the log-buffer switch (non-zero: on).
struct loc_logger_settings;
extern struct loc_logger_settings loc_logger;

// Returns the log level configured for `tag`, or -1 when none is known yet.
int get_tag_log_level(const char* tag);

// Writes one line to the system log. The result is ignored by the library.
int __android_log_print(int priority, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Fills `buffer` (of `size` bytes) with a terminated time-stamp text. The result is ignored.
char* get_timestamp(char* buffer, unsigned long size);

// Stores one terminated line, held in a buffer of `size` bytes, in the platform's log buffer at
// `level`. The result is ignored.
void log_buffer_insert(char* line, unsigned long size, int level);

}  // extern "C"

#endif  // KIVO_SYSINFOCACHE_PLATFORM_LOG_HOOKS_H_
