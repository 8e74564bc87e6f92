// The set-up that both tools' mains share: the standard descriptors, the stop signals as a
// descriptor, --quiet's log levels, and the look at the socket root and the socket file before an
// endpoint is made.
#ifndef KIVO_TOOLS_COMMON_TOOL_SETUP_H_
#define KIVO_TOOLS_COMMON_TOOL_SETUP_H_

#include <string>

#include "kivo_host/host_platform.h"

namespace kivo_tools {

// Opens /dev/null on whichever of descriptors 0, 1 and 2 is closed, so that no descriptor the
// tool opens later takes the place of one of them. Returns whether standard input was open.
bool ensureStandardFds();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every thread it starts
// afterwards) and returns a signalfd that becomes readable when one arrives; -1 on failure. Call
// it before any thread exists, so that no thread takes these signals by default.
int blockStopSignalsToFd();
// blockStopSignalsToFd, saying on standard error why it failed; -1 then.
int stopSignalsFd(const char* program);

// Why an endpoint named `name` cannot be created under the socket root, with what to do about it;
// empty when it can. The socket root and then the socket file are judged by the host platform's
// binding rules (kivo_host::checkEndpoint, judging `name` as an endpoint in `role`), so that a
// program can say what to do before it tries.
std::string endpointProblem(const std::string& name,
                            kivo_host::EndpointRole role = kivo_host::EndpointRole::kClient);

// For --quiet: lowers the library's log level and the host platform's to errors only, each unless
// its variable (KIVO_HOST_LOG_LEVEL, KIVO_HOST_PLATFORM_LOG_LEVEL) is set, which then decides.
void quietLogs();

}  // namespace kivo_tools

#endif  // KIVO_TOOLS_COMMON_TOOL_SETUP_H_
