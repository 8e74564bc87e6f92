// navkit: settings and hooks of the location log. NAVKIT_LOG_LEVEL (0 to 5, default 3) is the
// level of every tag; NAVKIT_LOG_BUFFER=1 turns the log buffer on. All hooks may be called from
// any thread.
#ifndef NAVKIT_LOG_SUPPORT_HPP
#define NAVKIT_LOG_SUPPORT_HPP

#include <cstddef>
#include <cstdint>

extern "C" {

struct navkit_log_settings {
  std::uint16_t version;
  std::uint16_t flags;
  std::int32_t defaultLevel;
  std::uint8_t logBufferOn;  // offset 8: the log-buffer switch
  std::uint8_t reserved[7];
  std::uint64_t lines;
};
extern navkit_log_settings loc_logger;

int get_tag_log_level(const char* tag);
char* get_timestamp(char* buffer, std::size_t size);
void log_buffer_insert(char* line, std::size_t size, int level);

// The lines of the log buffer so far (a test aid of navkit).
std::size_t navkit_log_buffer_count(void);

}  // extern "C"

#endif  // NAVKIT_LOG_SUPPORT_HPP
