// A check, before a receiving endpoint is created, that its socket file can be bound: the host
// platform's receiver reports a failure to bind only in its log, so a tool that must know looks
// first. The check follows the receiver's rules (see kivo_host/host_platform.h): the folders on
// the way are made when missing, a socket file left by a dead process is replaced, and a live
// socket or a file that is not a socket is never touched.
#ifndef KIVO_TOOLS_COMMON_ENDPOINT_CHECK_H_
#define KIVO_TOOLS_COMMON_ENDPOINT_CHECK_H_

#include <string>

namespace kivo_tools {

struct EndpointCheck {
  bool usable = false;
  std::string problem;  // why not, when not usable
};

// Whether a receiver can bind the socket file `path`.
EndpointCheck checkEndpointPath(const std::string& path);

// Whether a live socket is bound at `path` (a connect to it succeeds). After a check found the
// path free, this tells that the receiver made since then has bound it.
bool endpointLive(const std::string& path);

}  // namespace kivo_tools

#endif  // KIVO_TOOLS_COMMON_ENDPOINT_CHECK_H_
