#include "platform/log.h"

namespace kivo_sysinfocache {
namespace log {

LogModule gCacheLog;
LogModule gChannelLog;

int refreshLevel(LogModule& module) {
  // Two threads may both find -1 and both ask; they store the same answer.
  int level = get_tag_log_level(kTag);
  module.level.store(level, std::memory_order_relaxed);
  return level;
}

}  // namespace log
}  // namespace kivo_sysinfocache
