// navkit log hooks: the level from the environment, a time stamp, and an in-memory log buffer.
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "navkit/log_support.hpp"

namespace {

// Only the exact text "1" gives 1; an unset variable, "01" or "true" gives 0.
std::uint8_t bufferSwitchFromEnvironment() {
  const char* value = std::getenv("NAVKIT_LOG_BUFFER");
  return (value != nullptr && std::strcmp(value, "1") == 0) ? 1 : 0;
}

struct LogBuffer {
  std::mutex mutex;
  std::vector<std::string> lines;
};

LogBuffer& logBuffer() {
  // Never deleted, so lines logged while the process's static objects are being destroyed still
  // find a live mutex and vector.
  static LogBuffer* const buffer = new LogBuffer();
  return *buffer;
}

}  // namespace

extern "C" {

// The environment switch is read once, when this object is initialized; the level is read anew on
// each get_tag_log_level() call.
__attribute__((visibility("default")))
navkit_log_settings loc_logger = {1, 0, 3, bufferSwitchFromEnvironment(), {0, 0, 0, 0, 0, 0, 0}, 0};

int get_tag_log_level(const char* tag) {
  (void)tag;
  const char* value = std::getenv("NAVKIT_LOG_LEVEL");
  if (value == nullptr || *value == '\0') return loc_logger.defaultLevel;
  // atoi() turns text without a number into 0, which passes the range check, while "9" falls back
  // to the default level.
  const int level = std::atoi(value);
  return (level >= 0 && level <= 5) ? level : loc_logger.defaultLevel;
}

char* get_timestamp(char* buffer, std::size_t size) {
  if (buffer == nullptr || size == 0) return buffer;
  timeval now;
  gettimeofday(&now, nullptr);
  tm parts;
  localtime_r(&now.tv_sec, &parts);
  std::snprintf(buffer, size, "%02d:%02d:%02d.%03ld", parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long>(now.tv_usec / 1000));
  return buffer;
}

void log_buffer_insert(char* line, std::size_t size, int level) {
  if (line == nullptr) return;
  // strnlen() stops at size, so the line needs no terminator.
  std::string text(line, strnlen(line, size));
  // The mask keeps the prefix a single digit: level 3 gives '3', level 9 gives '1'.
  text.insert(0, 1, static_cast<char>('0' + (level & 7)));
  LogBuffer& buffer = logBuffer();
  std::lock_guard<std::mutex> lock(buffer.mutex);
  // At 256 lines the oldest goes first, so the count stops there while loc_logger.lines keeps
  // growing.
  if (buffer.lines.size() >= 256) buffer.lines.erase(buffer.lines.begin());
  buffer.lines.push_back(std::move(text));
  __atomic_add_fetch(&loc_logger.lines, 1, __ATOMIC_RELAXED);
}

std::size_t navkit_log_buffer_count(void) {
  LogBuffer& buffer = logBuffer();
  std::lock_guard<std::mutex> lock(buffer.mutex);
  return buffer.lines.size();
}

}  // extern "C"
