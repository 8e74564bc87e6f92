/* The C interface of kivo_sysinfocache: the cache's getters, the client subscription and the
 * requests to the HAL side, for C programs and for other languages' foreign-function layers
 * (ctypes, cffi, Rust). It compiles as C11 and as C++ and holds no C++ type; it is a thin layer
 * over the C++ interface (sys_info_cache.h, sys_info_cache_hal_channel.h) and behaves as that
 * does, with these differences: no C++ exception crosses it (every failure is a return code), a
 * null pointer where one is not allowed is a return code, and the callback carries a pointer of
 * the caller's.
 *
 * Return codes: every function returns KIVO_SYSINFOCACHE_OK (0) on success, KIVO_SYSINFOCACHE_CUT
 * (1) when a string did not fit its buffer, or one of the negative KIVO_SYSINFOCACHE_E_* codes.
 * An output argument is written only when the function returns OK or CUT.
 *
 * Strings: a string getter copies the value into the caller's `buffer` of `size` bytes and always
 * terminates it with a zero byte when `size` is at least 1. `*length` (when `length` is not
 * null) receives the value's full length in bytes, without the terminating zero, whether it fit
 * or not, so that a caller can size the buffer: a buffer of `*length + 1` bytes holds it whole.
 * When the value does not fit, its first `size - 1` bytes are copied, the buffer is terminated
 * and the getter returns KIVO_SYSINFOCACHE_CUT. `buffer` may be null only when `size` is 0 (a
 * query of the length alone, which returns CUT unless the value is empty). The bytes are copied as
 * the HAL side sent them: a value may hold a zero byte of its own, which only `*length` reveals.
 * Nothing is allocated for the caller, so there is nothing to free.
 *
 * Thread safety: every function may be called from any thread, also from inside the callback.
 * Each getter is atomic with respect to every update; there is no snapshot across getters.
 *
 * fork: as for the C++ interface, a process may fork at any moment, from any thread, also while
 * other threads subscribe, clear the callback or run it: the fork never waits for long, the child
 * finds this layer's locks free, and a callback call that was running in another thread at the
 * fork is not waited for there (kivo_sysinfocache_clear_callback returns). */
#ifndef KIVO_SYSINFOCACHE_C_H_
#define KIVO_SYSINFOCACHE_C_H_

#include <stddef.h>
#include <stdint.h>

#if defined(KIVO_SYSINFOCACHE_BUILDING)
#define KIVO_SYSINFOCACHE_C_EXPORT __attribute__((visibility("default")))
#else
#define KIVO_SYSINFOCACHE_C_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Return codes ---------------------------------------------------------------------------- */

/* Success. */
#define KIVO_SYSINFOCACHE_OK 0
/* A string getter's value did not fit the buffer: it was cut and terminated, and `*length` holds
 * the full length. */
#define KIVO_SYSINFOCACHE_CUT 1
/* A pointer that must not be null was null; nothing was done. */
#define KIVO_SYSINFOCACHE_E_NULL (-1)
/* A backhaul request was not sent: no subscription yet, or the HAL side did not take it (not
 * listening, say). */
#define KIVO_SYSINFOCACHE_E_NOT_SENT (-2)
/* Memory ran out; nothing was changed. */
#define KIVO_SYSINFOCACHE_E_NO_MEMORY (-3)
/* Any other failure inside the library (a lock that could not be taken, say); nothing was
 * changed. */
#define KIVO_SYSINFOCACHE_E_INTERNAL (-4)
/* kivo_sysinfocache_subscribe: the client name was refused (it names the HAL side's socket
 * "/dev/socket/location/socket_hal", or the platform made no receiving endpoint for it); an error
 * line says why, and nothing was changed. */
#define KIVO_SYSINFOCACHE_E_REFUSED (-5)

/* ---- Kinds of information -------------------------------------------------------------------- */

/* The kind of information that an update changed, as sysInfoType names them. A subscription mask
 * is the OR of the kinds wanted; the callback receives exactly one of them. */
#define KIVO_SYSINFOCACHE_CONNECTION_STATUS 0x01u
#define KIVO_SYSINFOCACHE_GPS_LOCK 0x02u
#define KIVO_SYSINFOCACHE_MCC_MNC 0x04u
#define KIVO_SYSINFOCACHE_TAC 0x08u
#define KIVO_SYSINFOCACHE_PYRA_THROTTLE 0x10u
#define KIVO_SYSINFOCACHE_DGNSS_START 0x20u
#define KIVO_SYSINFOCACHE_DGNSS_STOP 0x40u
#define KIVO_SYSINFOCACHE_DGNSS_NMEA 0x80u
#define KIVO_SYSINFOCACHE_ALL_KINDS 0xffu

/* All 64 bits set: no network handle. */
#define KIVO_SYSINFOCACHE_NO_NETWORK_HANDLE UINT64_MAX

/* ---- Version --------------------------------------------------------------------------------- */

/* The version of the library this program runs with, as MAJOR * 10000 + MINOR * 100 + PATCH
 * (1.1.0 is 10100), to compare with KIVO_SYSINFOCACHE_VERSION of the headers it was built with
 * (kivo_sysinfocache/version.h): the major versions must match, and the library's minor version
 * must be at least the headers'. When `text` is not null, `*text` receives "MAJOR.MINOR.PATCH",
 * a static string. Never fails. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_version(const char** text);

/* ---- Getters of the cache -------------------------------------------------------------------- */

/* Each writes the value into `*value` and returns OK; E_NULL when `value` is null, E_INTERNAL when
 * the cache could not be read. A boolean value is 0 or 1. */

/* Whether the mobile bit differed between the two most recent connection sets. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_is_mobile_status_changed(int* value);
/* Whether the wifi bit differed between the two most recent connection sets. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_is_wifi_status_changed(int* value);
/* The handle of the connected wifi network, else of the connected mobile network, else
 * KIVO_SYSINFOCACHE_NO_NETWORK_HANDLE. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_get_active_handle(uint64_t* value);
/* Whether any network type is connected. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_is_connected(int* value);
/* True when the last GPS lock value received was 0. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_is_gps_unlocked(int* value);
/* Whether wifi is connected. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_is_wifi_connected(int* value);
/* Whether mobile is connected. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_is_mobile_connected(int* value);
/* The throttle state of the assistance-data download service; 1 until set. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_get_pyra_throttle_status(int* value);
/* Always 1: the connection status counts as known from the start. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_is_connection_status_known(int* value);
/* Whether the DGNSS source has been stopped; once 1 it stays 1. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_is_dgnss_source_stopped(int* value);

/* The string getters (see "Strings" above): OK, CUT when the value was cut, E_NULL when `buffer`
 * is null with a `size` above 0, E_NO_MEMORY or E_INTERNAL when the cache could not be read. */

/* The MCC/MNC text, "MCC|MNC"; "-" until the first update. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_get_mcc_mnc(char* buffer, size_t size,
                                                             size_t* length);
/* The country text; "cn" until an update carries one. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_get_country(char* buffer, size_t size,
                                                             size_t* length);
/* The tracking area code; "-" until the first update. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_get_tac(char* buffer, size_t size, size_t* length);
/* The NTRIP parameters of the latest DGNSS source start; empty until the first start. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_get_ntrip_params(char* buffer, size_t size,
                                                                  size_t* length);
/* The latest NMEA text for the DGNSS correction server; empty until the first update. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_get_dgnss_nmea(char* buffer, size_t size,
                                                                size_t* length);

/* ---- Subscription ---------------------------------------------------------------------------- */

/* The client callback: `kind` is one KIVO_SYSINFOCACHE_* kind bit, `user_data` the pointer given
 * to kivo_sysinfocache_subscribe. It runs synchronously on the library's delivering thread, after
 * the cache has been written with what the message carries for `kind`, with no lock of the library
 * held: it may read the cache, make requests and subscribe again. It should return quickly, since
 * the next message waits for it. A status response calls back in the middle of its writes: it
 * writes the GPS lock (callback GPS_LOCK), then the connection set and the network entries
 * (callback CONNECTION_STATUS), and only then the TAC, the MCC/MNC and the known flag, so that
 * inside its CONNECTION_STATUS callback the TAC and the MCC/MNC are still the earlier ones. */
typedef void (*kivo_sysinfocache_callback)(uint32_t kind, void* user_data);

/* Subscribes `callback` with `user_data` to the kinds in `mask` (an OR of KIVO_SYSINFOCACHE_*
 * kinds; 0 subscribes to nothing) under `client_name`, a zero-terminated name that names the
 * client's receiving endpoint and is carried by every status request. As soon as the endpoint is
 * ready the library asks the HAL side for its status (once at once and once more after about a
 * second, until the first status response arrives). A null `callback` receives nothing.
 *
 * A later call replaces the endpoint, the name, the mask, the callback and the user data. When
 * it returns, the previous callback is not running with the previous user data on any thread and
 * is never called with it again, so the caller may free what the previous user data points to;
 * the one exception is a call made from inside that callback, which itself is still running on
 * its own thread (it may go on using its user data until it returns). A delivery that races the
 * call reaches either the previous callback (before the call returns) or the new one, never a
 * callback with the other's user data. Calls from several threads take effect one after the
 * other, each whole, except that a call from inside the callback does not wait for a call in
 * progress on another thread. Messages that the HAL side had sent to the replaced endpoint and
 * that it had not delivered yet are lost with it; a client that must not miss one asks for the
 * status again (kivo_sysinfocache_request_status(1)) after subscribing.
 *
 * Returns OK; E_NULL when `client_name` is null; E_REFUSED when the name is refused, which
 * changes nothing: one that names the HAL side's socket, or one for which the platform makes no
 * receiving endpoint (on the host platform a name its rules refuse, a folder it does not trust, a
 * socket file that another live endpoint holds, a bind that fails; an error line says which);
 * E_NO_MEMORY or E_INTERNAL when the subscription could not be made: then the previous callback
 * and user data stay (the endpoint may or may not have been replaced). */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_subscribe(const char* client_name, uint32_t mask,
                                                           kivo_sysinfocache_callback callback,
                                                           void* user_data);

/* Stops calling the subscribed callback, keeping the endpoint, the name and the mask (the
 * library has no way to close the endpoint): when it returns the callback is not running on any
 * other thread and is never called again until the next kivo_sysinfocache_subscribe. For a
 * program or a language run time that is about to free what the callback needs. Called from
 * inside the callback, it does not wait for that call. Returns OK, or E_INTERNAL. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_clear_callback(void);

/* ---- Requests to the HAL side ---------------------------------------------------------------- */

/* Asks the HAL side for a full status response. Until the first status response has arrived the
 * request always goes out; afterwards only when `force` is not 0. It carries the subscribed
 * client name; nothing is sent before kivo_sysinfocache_subscribe. Whether the HAL side took it
 * is not reported. Returns OK, E_NO_MEMORY or E_INTERNAL. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_request_status(int force);

/* Asks the HAL side to connect (or disconnect) the data backhaul on behalf of `name`, a
 * zero-terminated name. Returns OK when the request was sent; E_NOT_SENT when it was not (before
 * kivo_sysinfocache_subscribe, or no HAL side took it); E_NULL when `name` is null; E_NO_MEMORY
 * or E_INTERNAL. */
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_request_connect_backhaul(const char* name);
KIVO_SYSINFOCACHE_C_EXPORT int kivo_sysinfocache_request_disconnect_backhaul(const char* name);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* KIVO_SYSINFOCACHE_C_H_ */
