// The whole exported interface of kivo_sysinfocache.
#ifndef KIVO_SYSINFOCACHE_KIVO_SYSINFOCACHE_H_
#define KIVO_SYSINFOCACHE_KIVO_SYSINFOCACHE_H_

#include "kivo_sysinfocache/sys_info_cache.h"
#include "kivo_sysinfocache/sys_info_cache_hal_channel.h"
#include "kivo_sysinfocache/version.h"

#endif  // KIVO_SYSINFOCACHE_KIVO_SYSINFOCACHE_H_
