// Registers every fork handler of the host platform when the platform is loaded, in the order that
// fork_order.h gives.
#include "fork_order.h"

#include "bound_socket_files.h"

namespace kivo_host {
namespace KIVO_HOST_INTERNAL detail {
namespace {

bool registerForkHandlers() {
  registerLogForkHandlers();
  HostForkLocks::registerHandlers();
  loc_util::host_ipc::BoundSocketFiles::instance();
  registerTimerForkHandlers();
  return true;
}

// Run by the loader when it loads the platform, before the initialisers of the libraries and the
// program that use it.
const bool gForkHandlersRegistered = registerForkHandlers();

}  // namespace
}  // namespace detail
}  // namespace kivo_host
