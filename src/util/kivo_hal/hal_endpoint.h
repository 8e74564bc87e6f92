// The HAL side's endpoint: the name of the socket that the HAL side receives on and every client
// sends its requests to, and the rule that tells whether another name names that same socket. One
// home for both, shared by the library (which refuses a client of that name), the host platform's
// endpoint check and the HAL simulator.
#ifndef KIVO_HAL_HAL_ENDPOINT_H_
#define KIVO_HAL_HAL_ENDPOINT_H_

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace kivo_hal {

inline constexpr char kHalSocketName[] = "/dev/socket/location/socket_hal";

namespace detail {
// Takes the next component of an endpoint name off `name`, skipping empty and "." ones; empty at
// the end.
inline std::string_view nextComponent(std::string_view& name) {
  while (!name.empty()) {
    const std::size_t slash = std::min(name.find('/'), name.size());
    const std::string_view part = name.substr(0, slash);
    name.remove_prefix(std::min(slash + 1, name.size()));
    if (!part.empty() && part != ".") return part;
  }
  return std::string_view();
}
}  // namespace detail

// Whether the endpoint names `a` and `b` name the same socket file: their components are the same,
// empty and "." components left out ("dev//socket/./x" is "/dev/socket/x").
inline bool sameEndpointName(std::string_view a, std::string_view b) {
  for (;;) {
    const std::string_view partA = detail::nextComponent(a);
    const std::string_view partB = detail::nextComponent(b);
    if (partA != partB) return false;
    if (partA.empty()) return true;
  }
}

// Whether `name` names the HAL side's socket.
inline bool namesHalSocket(std::string_view name) { return sameEndpointName(name, kHalSocketName); }

}  // namespace kivo_hal

#endif  // KIVO_HAL_HAL_ENDPOINT_H_
