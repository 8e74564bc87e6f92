// The platform contract: everything libkivo_sysinfocache needs of the platform it is built for
// (the location utility library's local IPC, timers and log hooks, and the system log), each
// requirement written here once, under a short id that never changes.
//
// The host platform (host_platform/) meets every requirement; a device platform must meet them too.
// The other places name the ids and do not say the rules again: docs/platform-build.md, the
// configure checks of cmake/KivoPlatform.cmake, kivo-platform-conformance (conformance/), the host
// platform's headers and the library's comments where it relies on one. The platform_contract_ids
// test fails on an id named there that this file does not define. An id, once given, keeps its
// meaning: a changed requirement gets a new id, and a dropped one's id is not used again.
//
// Each requirement is a Requirement constant: its id and the statement that the checks print, with
// a comment above it that says what the library does that makes it needed.
// - decl.*: what the platform's headers declare. The code under each is a use of the declarations
//   exactly as the library makes it. A device build's configure compiles the code of each of them
//   on its own (cmake/KivoPlatform.cmake, through KIVO_PLATFORM_CONTRACT_CHECK_<ID>) and stops
//   with the statement of the one that does not compile; every build compiles all of them in the
//   conformance program.
// - build.*: what the platform's libraries define, and how they are built.
// - ipc.*, timer.*, log.*, fork.*: the behaviour the library relies on. kivo-platform-conformance
//   checks each one that a program can observe; the comment of any other says that it does not.
#ifndef KIVO_SYSINFOCACHE_PLATFORM_PLATFORM_CONTRACT_H_
#define KIVO_SYSINFOCACHE_PLATFORM_PLATFORM_CONTRACT_H_

// Configure defines KIVO_PLATFORM_CONTRACT_CHECK_ONE and the check of one declaration; every
// other compile of this header has them all.
#ifndef KIVO_PLATFORM_CONTRACT_CHECK_ONE
#define KIVO_PLATFORM_CONTRACT_CHECK_DECL_IPC
#define KIVO_PLATFORM_CONTRACT_CHECK_DECL_LISTENER
#define KIVO_PLATFORM_CONTRACT_CHECK_DECL_TIMER
#define KIVO_PLATFORM_CONTRACT_CHECK_DECL_LOG_HOOKS
#define KIVO_PLATFORM_CONTRACT_CHECK_DECL_SYSTEM_LOG
#endif

#include <memory>

#include "platform/loc_ipc.h"
#include "platform/loc_timer.h"
#include "platform/log_hooks.h"
#ifdef KIVO_PLATFORM_CONTRACT_CHECK_DECL_IPC
// decl.ipc holds the platform to the installed channel header's declarations ahead; only its
// check includes it, so that a platform which fails it fails no other.
#include "kivo_sysinfocache/sys_info_cache_hal_channel.h"
#endif

namespace kivo_sysinfocache {
namespace platform_contract {

struct Requirement {
  const char* id;
  const char* statement;
};

// ================================================================================================
// What the platform's headers declare
// ================================================================================================
// The header names are settings of a device build (KIVO_PLATFORM_*_HEADER); src/platform/ includes
// them. Parameter types may differ where a call converts (std::size_t for the sizes,
// std::uint8_t for the bytes): the library is compiled against the platform's headers.

// The channel gets its sender and its receiving endpoint from these, and sends every request
// through send() with -1 as the message id. The installed channel header declares LocIpcSender
// and LocIpcRecver ahead, as classes of loc_util itself, so that a client needs no header of the
// platform: an alias or a class of an inline namespace does not match that declaration.
inline constexpr Requirement kDeclIpc{
    "decl.ipc",
    "loc_util::LocIpc (static getLocIpcLocalSender, getLocIpcLocalRecver, send), "
    "loc_util::LocIpcSender, loc_util::LocIpcRecver (classes of namespace loc_util itself, as "
    "include/kivo_sysinfocache/sys_info_cache_hal_channel.h declares them ahead: not aliases, "
    "not classes of an inline namespace)"};
#ifdef KIVO_PLATFORM_CONTRACT_CHECK_DECL_IPC
inline bool useDeclIpc(const std::shared_ptr<loc_util::ILocIpcListener>& listener,
                       const unsigned char* data) {
  std::shared_ptr<loc_util::LocIpcSender> sender =
      loc_util::LocIpc::getLocIpcLocalSender("/dev/socket/x");
  std::unique_ptr<loc_util::LocIpcRecver> recver =
      loc_util::LocIpc::getLocIpcLocalRecver(listener, "x");
  return loc_util::LocIpc::send(*sender, data, 1u, -1);
}
#endif

// The library's IpcListener derives from it.
inline constexpr Requirement kDeclListener{
    "decl.listener",
    "loc_util::ILocIpcListener (virtual destructor, onListenerReady(), onReceive(const char*, "
    "unsigned int, const loc_util::LocIpcRecver*))"};
#ifdef KIVO_PLATFORM_CONTRACT_CHECK_DECL_LISTENER
struct DeclListenerUse : loc_util::ILocIpcListener {
  ~DeclListenerUse() override {}
  void onListenerReady() override {}
  void onReceive(const char*, unsigned int, const loc_util::LocIpcRecver*) override {}
};
inline std::shared_ptr<loc_util::ILocIpcListener> useDeclListener() {
  return std::make_shared<DeclListenerUse>();
}
#endif

// The library's SysInfoCacheTimer derives from it; its size and layout are the platform's.
inline constexpr Requirement kDeclTimer{
    "decl.timer",
    "loc_util::LocTimer (LocTimer(), virtual ~LocTimer(), start(unsigned int, bool), stop(), "
    "virtual timeOutCallback())"};
#ifdef KIVO_PLATFORM_CONTRACT_CHECK_DECL_TIMER
struct DeclTimerUse : loc_util::LocTimer {
  DeclTimerUse() : loc_util::LocTimer() {}
  ~DeclTimerUse() override {}
  void timeOutCallback() override {}
};
inline void useDeclTimer() {
  DeclTimerUse timer;
  timer.start(0u, false);
  timer.stop();
}
#endif

// Every log line of the library goes through these (src/platform/log.h): C symbols of the
// location utility library.
inline constexpr Requirement kDeclLogHooks{
    "decl.log-hooks",
    "the log hooks loc_logger, get_tag_log_level(const char*), get_timestamp(char*, unsigned "
    "long), log_buffer_insert(char*, unsigned long, int)"};
#ifdef KIVO_PLATFORM_CONTRACT_CHECK_DECL_LOG_HOOKS
inline const void* useDeclLogHooks(char* buffer) {
  static_cast<void>(get_tag_log_level("tag"));
  get_timestamp(buffer, 32ul);
  log_buffer_insert(buffer, 1024ul, 3);
  return &loc_logger;
}
#endif

// The system log: a C symbol of the system-log library.
inline constexpr Requirement kDeclSystemLog{
    "decl.system-log", "__android_log_print(int, const char*, const char*, ...)"};
#ifdef KIVO_PLATFORM_CONTRACT_CHECK_DECL_SYSTEM_LOG
inline void useDeclSystemLog() { __android_log_print(3, "tag", "%s %d", "x", 1); }
#endif

// ================================================================================================
// What the platform's libraries define, and how they are built
// ================================================================================================

// The library links them (a device build finds them as KIVO_PLATFORM_LOC_UTIL and
// KIVO_PLATFORM_LOG) and is linked with --no-undefined outside sanitizer builds, so a library that
// lacks a symbol fails the link, not the first client at load time. The exported_symbols test
// holds the host build to the list: the library needs exactly its symbols, and the host platform
// exports each of them.
inline constexpr Requirement kBuildLibraries{
    "build.libraries",
    "the location utility library defines the loc_util members and log hooks above, the system-log "
    "library __android_log_print: the symbols that abi/platform-hooks.txt lists"};

// The exported signatures use std::string, and the library's classes derive from the platform's.
// Not checked: a mismatch shows as a failed link or a crash.
inline constexpr Requirement kBuildCxxAbi{
    "build.cxx-abi",
    "the loc_util classes are built with the library's C++ ABI: GCC's libstdc++ with the C++11 "
    "std::string, and on ARM hard-float armv7-a"};

// ================================================================================================
// Local IPC
// ================================================================================================
// The channel gets a sender for the HAL side's socket name and a receiving endpoint named after the
// client, whose listener runs the dispatch, the parsers, the cache writes and the client callback.
// A null receiver from getLocIpcLocalRecver is the platform refusing the name: the subscription
// then fails and changes nothing (no requirement: a platform that never returns null is fine).

// The dispatcher reads at most the delivered length and needs no terminator (nothing after the
// message need be readable); values are replaced whole, so a reordered delivery would leave an
// older value in the cache.
inline constexpr Requirement kIpcWholeMessages{
    "ipc.whole-messages",
    "each message is delivered once, whole, with its exact length and zero bytes, in the order "
    "sent"};

// The handshake starts once per receiver, from onListenerReady; the inbound handlers expect one
// delivering thread.
inline constexpr Requirement kIpcReadyFirstOwnThread{
    "ipc.ready-first-own-thread",
    "onListenerReady comes once, before the first onReceive, on the receiver's own thread, which "
    "delivers every message"};

// The channel hands its listener to the receiver and keeps no reference of its own. Not checked:
// the conformance program keeps its listeners itself, to see what they receive.
inline constexpr Requirement kIpcKeepsListener{
    "ipc.keeps-listener", "a receiver keeps a shared reference to its listener for its own life"};

// The backhaul requests return the result; the channel gets its sender at subscribeClient,
// possibly before the HAL side runs.
inline constexpr Requirement kIpcSendResult{
    "ipc.send-result",
    "send answers false with no receiver at the name, true once one is there (for a sender got "
    "before it), false again after it is destroyed"};

// The channel's one sender carries the client's requests and those of the timer thread: the
// handshake's and the forced ones of "halinit". The library sends from client threads, from the
// delivering thread (a client callback may make requests) and from the timer thread.
inline constexpr Requirement kIpcSendAnyThread{
    "ipc.send-any-thread",
    "send may be called from several threads at once, on one sender or on several; each sender's "
    "messages arrive in the order sent"};

// A new subscription destroys the previous receiver, and with it the listener, while that receiver
// may be delivering; the listener must not be destroyed under it. The same holds for a running
// onListenerReady, which the conformance program does not hold up.
inline constexpr Requirement kIpcDestroyWaits{
    "ipc.destroy-waits",
    "destroying a receiver from another thread waits for a running onReceive, and ends delivery"};

// A client may subscribe again from inside its callback, which runs in the delivery of the
// receiver that the new subscription replaces.
inline constexpr Requirement kIpcDestroyInside{
    "ipc.destroy-inside",
    "a receiver may be destroyed from inside its own onReceive, and then releases its listener"};

// ================================================================================================
// Timers
// ================================================================================================
// The library's SysInfoCacheTimer derives from LocTimer. A Request Status timer of 0 ms sends a
// status request and destroys itself in its expiry; the handshake retry timer sends one more a
// while later, while no status response has come (the handshake: sys_info_cache_hal_channel.h).

inline constexpr Requirement kTimerExpiresOnce{
    "timer.expires-once",
    "start(ms, false) expires once, not before ms (0: at once), on a thread other than the "
    "caller's"};

// Each onListenerReady arms the handshake retry timer, which may still be armed from an earlier
// one.
inline constexpr Requirement kTimerRearm{
    "timer.rearm", "a timer expires again when started after an expiry or while still armed"};

// The end of the handshake stops the retry timer; the Request Status timers and the retry timer
// are destroyed while they may still be armed.
inline constexpr Requirement kTimerCancel{
    "timer.cancel", "stop() cancels a pending expiry; a destroyed timer never fires"};

// ~SysInfoCacheTimer stops the base before it destroys the callback and the name that the running
// expiry uses; the end of the handshake destroys the retry timer on the delivering thread while a
// retry expiry may be running on the timer thread (a status response that arrives while the retry
// sends), and the retry's request must not use a destroyed timer.
inline constexpr Requirement kTimerStopWaits{
    "timer.stop-waits", "stop() from another thread waits for a running timeOutCallback"};

// Each onListenerReady arms the retry timer on the delivering thread while an earlier retry may be
// expiring on the timer thread; a start swallowed by the running expiry would drop that
// readiness's retry while the handshake is pending. The channel holds no lock of its own across
// start or stop, so a start that waits for the running expiry cannot deadlock with the retry's
// request, which takes the channel's lock.
inline constexpr Requirement kTimerStartDuringExpiry{
    "timer.start-during-expiry",
    "start() from another thread while the timer's timeOutCallback runs returns (it may wait for "
    "the callback) and the timer expires again"};

// A wait there never ends. The library's own callbacks do not do it: SysInfoCacheTimer::stop calls
// the base's stop only for a started timer (an expiry marks its timer idle before the callback
// runs), and ~SysInfoCacheTimer calls the base's stop on every timer, idle ones included, so that
// it waits for an expiry that may be running, except when the timer is destroyed inside its own
// expiry; but a callback that starts its timer again and then stops it reaches the base's stop
// inside the expiry, and must not hang the timer thread.
inline constexpr Requirement kTimerStopInside{
    "timer.stop-inside", "stop() inside the timer's own timeOutCallback does not wait for it"};

// Each Request Status timer destroys itself at the end of its own expiry.
inline constexpr Requirement kTimerDestroyInside{
    "timer.destroy-inside", "a timer may be destroyed from inside its own timeOutCallback"};

// A "halinit" leaves its forced status request to a 0 ms timer, so that a send that waits for room
// in a full HAL queue holds up the timer thread, never the delivering thread. Not checked by the
// conformance program.
inline constexpr Requirement kTimerOneAtATime{
    "timer.one-at-a-time",
    "the facility runs expiries one after the other, a long timeOutCallback delaying the next"};

// ================================================================================================
// Log hooks and the system log
// ================================================================================================
// Every thread of the library logs (src/platform/log.h): the level is asked with the tag
// "DivOzo_zizaveraroza" on a module's first line and while it is -1; get_timestamp gets a 32-byte
// buffer; __android_log_print gets the priorities 2 (verbose), 3 (debug), 5 (warning) and
// 6 (error).

inline constexpr Requirement kLogHooks{
    "log.hooks",
    "get_tag_log_level answers -1 or a level, get_timestamp fills a terminated text within its "
    "size, the hooks and __android_log_print may be called from any thread at once"};

// Where the library's lines go. Not checked: the conformance program calls both, but cannot read
// the system log or the log buffer back.
inline constexpr Requirement kLogSinks{
    "log.sinks",
    "__android_log_print writes one line to the system log; log_buffer_insert stores one "
    "terminated line, held in a buffer of the size it is given (the library's is 1024 bytes), in "
    "the log buffer"};

// The library copies a written line into the log buffer only while the switch is on, and reads no
// other part of loc_logger. Not checked: the conformance program reads the byte but cannot know
// what the platform meant by it.
inline constexpr Requirement kLogBufferSwitch{
    "log.buffer-switch",
    "the byte at offset 8 of loc_logger is the log-buffer switch (non-zero: on), read afresh for "
    "every line"};

// ================================================================================================
// fork
// ================================================================================================

// The library holds its locks across fork (src/fork/library_fork_locks.h) and takes some of the
// platform's with them held (a log line under the cache's lock, a socket made under the
// subscription lock); prepare handlers run in the reverse order of registration, so the
// platform's must come after the library's, or a fork deadlocks in the parent. The library
// registers its handlers when its first lock is made, after every platform library is loaded.
// Without handlers of its own, a platform lock held by another thread at the fork stays held in
// the child. Not checked by the conformance program.
inline constexpr Requirement kForkHandlersAtLoad{
    "fork.handlers-at-load",
    "a platform that holds its own locks across fork registers its pthread_atfork handlers when it "
    "is loaded, before the library registers its own"};

}  // namespace platform_contract
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_PLATFORM_PLATFORM_CONTRACT_H_
