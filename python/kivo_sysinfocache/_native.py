"""Loading libkivo_sysinfocache and declaring its C interface (kivo_sysinfocache/c.h) for ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os

#: The environment variable that names the shared library to load instead of the installed one
#: (a build tree's ``libkivo_sysinfocache.so``, say).
LIBRARY_ENV = "KIVO_SYSINFOCACHE_LIBRARY"
#: The installed library, by its SONAME: found by the dynamic loader as any program finds it.
SONAME = "libkivo_sysinfocache.so.1"
#: The oldest library version with the C interface (MAJOR * 10000 + MINOR * 100 + PATCH).
MINIMUM_VERSION = 10100

OK = 0
CUT = 1
E_NULL = -1
E_NOT_SENT = -2
E_NO_MEMORY = -3
E_INTERNAL = -4
E_REFUSED = -5

NO_NETWORK_HANDLE = 0xFFFFFFFFFFFFFFFF

CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_uint32, ctypes.c_void_p)

_FLAG_GETTERS = (
    "is_mobile_status_changed",
    "is_wifi_status_changed",
    "is_connected",
    "is_gps_unlocked",
    "is_wifi_connected",
    "is_mobile_connected",
    "get_pyra_throttle_status",
    "is_connection_status_known",
    "is_dgnss_source_stopped",
)
_TEXT_GETTERS = ("get_mcc_mnc", "get_country", "get_tac", "get_ntrip_params", "get_dgnss_nmea")


def _candidates() -> list[str]:
    override = os.environ.get(LIBRARY_ENV)
    if override:
        return [override]
    found = [SONAME]
    # ctypes.util asks ldconfig's cache (and gcc/ld) for the library by its base name.
    other = ctypes.util.find_library("kivo_sysinfocache")
    if other and other != SONAME:
        found.append(other)
    return found


def _where_looked(candidates: list[str]) -> str:
    if os.environ.get(LIBRARY_ENV):
        return f"{candidates[0]} (from {LIBRARY_ENV})"
    search = os.environ.get("LD_LIBRARY_PATH")
    return (
        f"{', '.join(candidates)} through the dynamic loader's search path "
        f"(LD_LIBRARY_PATH={search!r}, /etc/ld.so.cache, /lib, /usr/lib); "
        f"set {LIBRARY_ENV} to the library's path to use another one"
    )


def load() -> ctypes.CDLL:
    """Loads the library and declares its functions; ImportError naming where it looked."""
    candidates = _candidates()
    errors = []
    library = None
    for candidate in candidates:
        try:
            # CDLL, not PyDLL: every call releases the GIL, so a call that waits for a running
            # callback (which needs the GIL) cannot deadlock with it.
            library = ctypes.CDLL(candidate)
            break
        except OSError as error:
            errors.append(str(error))
    if library is None:
        raise ImportError(
            f"kivo_sysinfocache: cannot load the shared library; looked for {_where_looked(candidates)}: "
            + "; ".join(errors),
            name="kivo_sysinfocache",
        )
    try:
        _declare(library)
    except AttributeError as error:
        raise ImportError(
            f"kivo_sysinfocache: {library._name} has no C interface (version 1.1 or later "
            f"needed): {error}",
            name="kivo_sysinfocache",
        ) from error
    version = library.kivo_sysinfocache_version(None)
    if version // 10000 != MINIMUM_VERSION // 10000 or version < MINIMUM_VERSION:
        raise ImportError(
            f"kivo_sysinfocache: {library._name} is version {version}, this package needs "
            f"{MINIMUM_VERSION // 10000}.x from {MINIMUM_VERSION} on",
            name="kivo_sysinfocache",
        )
    return library


def _declare(library: ctypes.CDLL) -> None:
    library.kivo_sysinfocache_version.argtypes = [ctypes.POINTER(ctypes.c_char_p)]
    library.kivo_sysinfocache_version.restype = ctypes.c_int
    for name in _FLAG_GETTERS:
        function = getattr(library, "kivo_sysinfocache_" + name)
        function.argtypes = [ctypes.POINTER(ctypes.c_int)]
        function.restype = ctypes.c_int
    library.kivo_sysinfocache_get_active_handle.argtypes = [ctypes.POINTER(ctypes.c_uint64)]
    library.kivo_sysinfocache_get_active_handle.restype = ctypes.c_int
    for name in _TEXT_GETTERS:
        function = getattr(library, "kivo_sysinfocache_" + name)
        function.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]
        function.restype = ctypes.c_int
    library.kivo_sysinfocache_subscribe.argtypes = [
        ctypes.c_char_p,
        ctypes.c_uint32,
        CALLBACK,
        ctypes.c_void_p,
    ]
    library.kivo_sysinfocache_subscribe.restype = ctypes.c_int
    library.kivo_sysinfocache_clear_callback.argtypes = []
    library.kivo_sysinfocache_clear_callback.restype = ctypes.c_int
    library.kivo_sysinfocache_request_status.argtypes = [ctypes.c_int]
    library.kivo_sysinfocache_request_status.restype = ctypes.c_int
    for name in ("request_connect_backhaul", "request_disconnect_backhaul"):
        function = getattr(library, "kivo_sysinfocache_" + name)
        function.argtypes = [ctypes.c_char_p]
        function.restype = ctypes.c_int
