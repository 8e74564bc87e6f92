// The platform's local IPC facility, as the library reaches it: loc_util::LocIpc,
// loc_util::LocIpcSender, loc_util::LocIpcRecver and loc_util::ILocIpcListener, declared by the
// platform's own header. Which header that is (the host platform's loc_ipc.h, or the device
// platform's) is decided once, by cmake/KivoPlatform.cmake, through KIVO_PLATFORM_IPC_HEADER.
//
// What the library relies on: the requirements decl.ipc, decl.listener and ipc.* of the platform
// contract, platform/platform_contract.h.
#ifndef KIVO_SYSINFOCACHE_PLATFORM_LOC_IPC_H_
#define KIVO_SYSINFOCACHE_PLATFORM_LOC_IPC_H_

#include KIVO_PLATFORM_IPC_HEADER

#endif  // KIVO_SYSINFOCACHE_PLATFORM_LOC_IPC_H_
