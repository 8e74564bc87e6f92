#include "platform/log.h"

namespace kivo_sysinfocache {
namespace log {

LogModule gCacheLog;
LogModule gChannelLog;

int refreshLevel(LogModule& module) {
  // Two threads may both find the level unknown and both ask; they store the same answer.
  const int level = get_tag_log_level(kTag);
  if (level == -1) {
    return 0;  // still unknown: this line is refused and the next one asks again
  }
  const int gate = (level >= 1 && level <= kMaxLevel) ? level : 0;
  module.gate.store(gate, std::memory_order_relaxed);
  return gate;
}

}  // namespace log
}  // namespace kivo_sysinfocache
