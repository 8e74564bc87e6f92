// Symbol export for the kivo_sysinfocache shared library. The library is built with hidden
// visibility; only what carries KIVO_SYSINFOCACHE_EXPORT is in its dynamic symbol table.
#ifndef KIVO_SYSINFOCACHE_EXPORT_H_
#define KIVO_SYSINFOCACHE_EXPORT_H_

#if defined(KIVO_SYSINFOCACHE_BUILDING)
#define KIVO_SYSINFOCACHE_EXPORT __attribute__((visibility("default")))
#else
#define KIVO_SYSINFOCACHE_EXPORT
#endif

#endif  // KIVO_SYSINFOCACHE_EXPORT_H_
