// The fault injection of the host platform's local IPC, as the entry points use it (the settings
// themselves are declared in kivo_host/host_platform.h). Internal to the host platform.
#ifndef KIVO_HOST_IPC_FAULTS_H_
#define KIVO_HOST_IPC_FAULTS_H_

namespace kivo_host {
namespace detail {
// Counts one send; true when the fail-every-Nth-send setting makes it fail. `ordinal` gets the
// send's number in the count.
bool sendShouldFail(unsigned long long& ordinal, unsigned int& everyNth);
}  // namespace detail
}  // namespace kivo_host

#endif  // KIVO_HOST_IPC_FAULTS_H_
