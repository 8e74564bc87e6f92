// The platform's timer facility, as the library reaches it: loc_util::LocTimer, declared by the
// platform's own header. Which header that is (the host platform's loc_timer.h, or the device
// platform's) is decided once, by cmake/KivoPlatform.cmake, through KIVO_PLATFORM_TIMER_HEADER.
//
// What the library relies on: the requirements decl.timer and timer.* of the platform contract,
// platform/platform_contract.h.
#ifndef KIVO_SYSINFOCACHE_PLATFORM_LOC_TIMER_H_
#define KIVO_SYSINFOCACHE_PLATFORM_LOC_TIMER_H_

#include KIVO_PLATFORM_TIMER_HEADER

#endif  // KIVO_SYSINFOCACHE_PLATFORM_LOC_TIMER_H_
