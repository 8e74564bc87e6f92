// The host platform's logging hooks of the location utility library: the settings object and the
// level, time-stamp and log-buffer hooks, defined by libkivo_host_platform (log_hooks.cc). A device
// build compiles against the device platform's own header instead.
//
// It meets the requirements decl.log-hooks, log.hooks, log.sinks and log.buffer-switch of the
// platform contract (src/platform/platform_contract.h), which says what the library relies on.
#ifndef KIVO_HOST_LOC_LOG_HOOKS_H_
#define KIVO_HOST_LOC_LOG_HOOKS_H_

#include <cstdint>

extern "C" {

// The settings object. logBufferEnabled is the byte at offset 8, the log-buffer switch
// (log.buffer-switch).
struct loc_logger_settings {
  int32_t level;
  int32_t reserved;
  unsigned char logBufferEnabled;
};
extern struct loc_logger_settings loc_logger;

// Returns the log level configured for `tag`, or -1 when none is known yet.
int get_tag_log_level(const char* tag);

// Fills `buffer` (of `size` bytes) with a terminated time-stamp text and returns `buffer`: the
// host writes the UTC time of day as "HH:MM:SS.mmm", cut to fit `size`.
char* get_timestamp(char* buffer, unsigned long size);

// Stores one terminated line, held in a buffer of `size` bytes, in the log buffer at `level`.
void log_buffer_insert(char* line, unsigned long size, int level);

}  // extern "C"

#endif  // KIVO_HOST_LOC_LOG_HOOKS_H_
