// The order of the host platform's fork handlers. pthread_atfork runs the prepare handlers in the
// reverse order of their registration, and each takes its lock: the log's locks, which are taken
// last by every thread that holds another lock of the platform, must be registered first.
#ifndef KIVO_HOST_FORK_ORDER_H_
#define KIVO_HOST_FORK_ORDER_H_

#include "host_internal.h"

namespace kivo_host {
namespace detail KIVO_HOST_INTERNAL {

// Registers the fork handlers of the log buffer, the log capture and the standard-error sink, if
// not done yet. Called before any other part of the platform registers its own.
void registerLogForkHandlers();

}  // namespace KIVO_HOST_INTERNAL
}  // namespace kivo_host

#endif  // KIVO_HOST_FORK_ORDER_H_
