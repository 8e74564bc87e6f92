// The LocIpc entry points of the host platform's local IPC on AF_UNIX datagram sockets: the
// sender and receiver factories and send, which put the sender (ipc_sender.h), the receiver
// (ipc_receiver.h) and the fault injection's armed part of a send (ipc_faults.h) together.
//
// One message is one datagram, so message boundaries come from the kernel and a message is never
// cut or merged. The name of an endpoint maps to its socket file through socketPathForName (see
// host_platform.h for the mapping, the file modes and the limits).
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "endpoint_rules.h"
#include "ipc_faults.h"
#include "ipc_receiver.h"
#include "ipc_sender.h"
#include "kivo_host/host_platform.h"
#include "loc_ipc.h"
#include "socket_util.h"
#include "system_log.h"

namespace loc_util {

using host_ipc::HostIpcRecver;
using host_ipc::HostIpcSender;
using host_ipc::kTag;

namespace {

// Logs why `name` is refused for a sender (`sender`) or a receiver, if it is. Such a name gets no
// socket file: a sender to it sends nothing, and no receiver of it is made.
void logRefusedName(bool sender, const std::string& name, host_ipc::NameProblem problem) {
  const std::string shown = host_ipc::logText(name);
  if (problem == host_ipc::NameProblem::kBadByte) {
    if (sender) {
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "sender to %s refused: the name holds a NUL or control byte",
                          shown.c_str());
    } else {
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "receiver %s refused: the name holds a NUL or control byte",
                          shown.c_str());
    }
    return;
  }
  if (problem != host_ipc::NameProblem::kLeavesRoot) return;
  if (sender) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "sender to %s refused: the name leaves the socket root", shown.c_str());
  } else {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "receiver %s refused: the name leaves the socket root", shown.c_str());
  }
}

}  // namespace

std::shared_ptr<LocIpcSender> LocIpc::getLocIpcLocalSender(const char* localSocketName) {
  const std::string name = localSocketName != nullptr ? localSocketName : "";
  host_ipc::EndpointName endpoint = host_ipc::judgeEndpointName(name);
  // A refused name has no path: its sender sends nothing. The sender reports the other problems
  // of a name when it connects.
  logRefusedName(true, name, endpoint.problem);
  return std::make_shared<HostIpcSender>(std::move(endpoint));
}

std::unique_ptr<LocIpcRecver> LocIpc::getLocIpcLocalRecver(
    const std::shared_ptr<ILocIpcListener>& listener, const char* localSocketName) {
  const std::string name = localSocketName != nullptr ? localSocketName : "";
  host_ipc::EndpointName endpoint = host_ipc::judgeEndpointName(name);
  logRefusedName(false, name, endpoint.problem);
  // The receiver binds before it is returned: one that could not (a refused name, logged here;
  // a folder, the bind or its thread, logged by the receiver) is no receiver, and the caller
  // learns it at once.
  auto recver = std::make_unique<HostIpcRecver>(listener, std::move(endpoint));
  if (!recver->opened()) return nullptr;
  return recver;
}

bool LocIpc::send(LocIpcSender& sender, const unsigned char* data, unsigned int length,
                  int messageId) {
  (void)messageId;  // one message is one datagram; the id is not carried
  // The class is final: comparing the dynamic type is the whole check, cheaper than a cast's
  // search.
  if (typeid(sender) != typeid(HostIpcSender)) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "send: not a local IPC sender");
    return false;
  }
  auto* hostSender = static_cast<HostIpcSender*>(&sender);
  // Without a send hook or a fault setting, one relaxed load stands between the call and the send.
  if (kivo_host::detail::sendArmed() &&
      !kivo_host::detail::runArmedSend(hostSender->path(), data, length)) {
    return false;
  }
  return hostSender->send(data, length);
}

}  // namespace loc_util
