#include "platform/log.h"

namespace kivo_sysinfocache {
namespace log {

LogModule gCacheLog;
LogModule gChannelLog;

PeerText::PeerText(const char* data, std::size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::size_t out = 0;
  std::size_t in = 0;
  for (; in < length; ++in) {
    const auto byte = static_cast<unsigned char>(data[in]);
    char escape[4];
    std::size_t size = 2;
    escape[0] = '\\';
    if (byte == '\n') {
      escape[1] = 'n';
    } else if (byte == '\r') {
      escape[1] = 'r';
    } else if (byte == '\t') {
      escape[1] = 't';
    } else if (byte == '\\') {
      escape[1] = '\\';
    } else if (byte < 0x20 || byte >= 0x7f) {
      escape[1] = 'x';
      escape[2] = kHex[byte >> 4];
      escape[3] = kHex[byte & 0xf];
      size = 4;
    } else {
      escape[0] = static_cast<char>(byte);
      size = 1;
    }
    if (out + size > kMaxLoggedPeerText) break;
    for (std::size_t i = 0; i < size; ++i) mText[out++] = escape[i];
  }
  if (in < length) {
    for (int i = 0; i < 3; ++i) mText[out++] = '.';
  }
  mText[out] = '\0';
}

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
