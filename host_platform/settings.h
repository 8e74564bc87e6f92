// The host settings as the platform's own parts read them (the settings are declared in
// kivo_host/host_platform.h and defined in settings.cc). Internal to the host platform.
#ifndef KIVO_HOST_SETTINGS_H_
#define KIVO_HOST_SETTINGS_H_

#include <atomic>

#include "host_internal.h"

namespace kivo_host {
namespace KIVO_HOST_INTERNAL detail {

// The send time-out of ipcSendTimeoutMs(), in milliseconds. Every send reads it: exposed, so that
// the read is one relaxed load and no call into another file.
extern std::atomic<unsigned int> gSendTimeoutMs;

// Applies KIVO_HOST_LOG_BUFFER to the log-buffer switch (loc_logger), once. The level hook calls
// it: the gate asks for the level before a line's first read of the switch.
void readLogBufferSetting();

}  // namespace detail
}  // namespace kivo_host

#endif  // KIVO_HOST_SETTINGS_H_
