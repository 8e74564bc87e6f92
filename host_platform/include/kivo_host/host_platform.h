// The host implementation of the platform that kivo_sysinfocache is built against: the log hooks
// (system log on standard error, an in-memory log buffer), local IPC on AF_UNIX datagram sockets
// and a timer thread. A device build links the platform's own libraries instead. This header holds
// what a user sets and asks: every setting, the log buffer's contents, the endpoint names' socket
// files and the check of an endpoint. The calls of the fault injection are in
// kivo_host/fault_injection.h, those of the access control of the receivers (the sender user ids
// they accept) in kivo_host/sender_access.h. The project's own tools for tests (log capture, send
// and socket file hooks) are not part of the installed platform: they are the library
// kivo_host_test_support of the source tree (host_platform/test_support/).
//
// Settings. Each is read from its environment variable on first use and can be changed at run time
// by its setter (which wins over the environment). One syntax for all: unset and empty mean the
// default; a number is a whole decimal number (an optional sign, blanks around it allowed) in the
// setting's range. A bad value keeps the default, with a warning line naming the variable, the
// value and the default used ('KIVO_HOST_LOG_LEVEL="loud" is not a number of -1 to 1000: the
// default 3 is used'); the one exception is the list KIVO_HOST_ALLOWED_SENDER_UIDS.
//
//   KIVO_HOST_SOCKET_ROOT  folder under which endpoint names become socket files (default: a
//                          private folder of this user's, see setSocketRoot; "/" mirrors a device)
//   KIVO_HOST_LOG_LEVEL    what get_tag_log_level answers, -1 to 1000 (default 3); the library
//                          writes lines for 1 to 5 only
//   KIVO_HOST_PLATFORM_LOG_LEVEL  which of the host platform's own lines (tag kivo_host) are
//                          written, -1 to 1000 with the library's scale (0, -1 or above 5: none):
//                          1  errors ("E/kivo_host"): what fails, a receiver that never becomes
//                             ready, a message not sent (a folder or name refused, a socket of
//                             a user who may not be the peer, /proc missing, a full queue);
//                          2, 3 (the default) and warnings ("W/"): what a user should look at
//                             although it works on: no endpoint listening, a datagram dropped from
//                             a sender the allow-list refuses, a stale socket file of another user
//                             replaced, a bad setting, the injected faults;
//                          4  and informational lines ("I/"): the library doing its job, which
//                             normal use meets: a stale socket file of this user (an earlier run
//                             left it) replaced, the socket of an earlier receiver of this process
//                             replaced (a re-subscription), a private bind folder that an ended
//                             process left taken over or removed;
//                          5  and verbose lines ("V/"), of which the host platform has none
//   KIVO_HOST_LOG_BUFFER   log-buffer switch, -1 to 1000, on for any number but 0 (default 0)
//   KIVO_HOST_ALLOW_UNSAFE_FOLDERS  0 or 1; 1: use socket folders that another user owns or that
//                          every user may write to (default 0: refused by the endpoint rules)
//   KIVO_HOST_ALLOWED_SENDER_UIDS=0,1000  receivers accept a datagram only when the user id that
//                          the kernel reports with it is in this comma-separated list; any other
//                          datagram is dropped with a warning line (kivo_host/sender_access.h).
//                          Unset or empty: every sender is accepted. An entry that is not a user
//                          id (0 to 4294967294) is ignored with a warning; a list in which none is
//                          valid accepts no sender. While it is on, a sender also sends only to a
//                          socket file whose owner it names.
//   KIVO_HOST_FAIL_EVERY_NTH_SEND=N  every Nth LocIpc::send of the process fails at once, without
//                          sending anything, with a warning line; counted over all senders, from
//                          the first send (or the setter) on
//   KIVO_HOST_DROP_EVERY_NTH_DELIVERY=N  every receiver drops its Nth, 2Nth, ... datagram (counted
//                          from its creation, over the datagrams it would deliver) instead of
//                          delivering it, with a warning line
//   KIVO_HOST_DELIVERY_DELAY_MS=MS  every receiver waits MS milliseconds before each delivery: a
//                          slow client, whose queue fills so that its senders wait; destroying the
//                          receiver cuts the wait short
// The last three are the fault injection (kivo_host/fault_injection.h): 0 to 1000000000, default 0
// (off). The send time-out (setIpcSendTimeoutMs) has no variable.
//
// Everything here may be called from any thread.
#ifndef KIVO_HOST_HOST_PLATFORM_H_
#define KIVO_HOST_HOST_PLATFORM_H_

#include <cstddef>
#include <string>
#include <vector>

namespace kivo_host {

// --- Settings -----------------------------------------------------------------------------------

// The root set by KIVO_HOST_SOCKET_ROOT or setSocketRoot is used as it is, whatever it is ("/"
// makes the socket files the device's own paths). Without one (or after setSocketRoot("")), the
// root is a private folder of the user: "$XDG_RUNTIME_DIR/kivo_sysinfocache" when XDG_RUNTIME_DIR
// names a folder of this user that no one else may enter, else "/run/kivo_sysinfocache" for root,
// else "/tmp/kivo_sysinfocache-<uid>". It is made with mode 0700 when the first socket path under
// it is asked for, and used only if it is a folder (not a symbolic link) owned by this user; its
// mode is narrowed back to 0700 if it was wider.
void setSocketRoot(const std::string& root);
std::string socketRoot();
// Whether socketRoot() is the default one (no root was set).
bool socketRootIsDefault();
// Empty when the socket root can be used; otherwise why the default root cannot ("the socket root
// /tmp/kivo_sysinfocache-1000 belongs to user 1001, not to this user"). Makes the default root on
// first use, and logs an error line once when it cannot be used. A root that was set is not
// checked here (a receiver reports what fails).
std::string socketRootProblem();
// The socket file of an endpoint name: the root with the name appended, "/dev/socket/x" under
// root "/tmp/r" is "/tmp/r/dev/socket/x". A name without a leading '/' is taken relative to the
// root all the same. While socketRootProblem() is not empty, the paths are under /dev/null, where
// nothing can be made or reached.
std::string socketPathForName(const std::string& name);
// Whether the socket file of `name` stays under the root: false when a component of the name is
// "..". Receivers and senders refuse such a name with an error line.
bool endpointNameStaysInRoot(const std::string& name);

// Whether socket folders that another user (other than root) owns, or that every user may write
// to without the sticky bit, are used all the same (default false).
void setAllowUnsafeSocketFolders(bool allow);
bool allowUnsafeSocketFolders();

// The level that get_tag_log_level answers (KIVO_HOST_LOG_LEVEL), -1 to 1000.
void setLogLevel(int level);
int logLevel();
// The level of the host platform's own lines (KIVO_HOST_PLATFORM_LOG_LEVEL), -1 to 1000; a line
// of the tag "kivo_host" is written (and captured) only when this level lets its priority through.
void setPlatformLogLevel(int level);
int platformLogLevel();
// Whether log lines are also kept in the log buffer (KIVO_HOST_LOG_BUFFER).
void setLogBufferEnabled(bool enabled);
bool logBufferEnabled();

// Restores the log level and the log-buffer switch on destruction.
class ScopedLogSettings {
 public:
  ScopedLogSettings(int level, bool logBuffer);
  ~ScopedLogSettings();
  ScopedLogSettings(const ScopedLogSettings&) = delete;
  ScopedLogSettings& operator=(const ScopedLogSettings&) = delete;

 private:
  int mSavedLevel;
  bool mSavedLogBuffer;
};

// --- The system log on standard error ------------------------------------------------------------
//
// Every line goes to standard error as "P/tag: text" (P the priority letter), in one write, cut at
// PIPE_BUF (4096) bytes. A line never blocks the writing thread for long and never raises SIGPIPE:
// on a pipe, FIFO or terminal it is written on a non-blocking file description of its own, on a
// socket with MSG_DONTWAIT | MSG_NOSIGNAL. A line that cannot be written within 10 ms (at once
// while lines are being dropped) is dropped; the next line that gets through is preceded by
// "W/kivo_host: N log lines dropped: standard error was not writable".

// Lines dropped so far because standard error was not writable.
unsigned long long droppedLogLines();

// --- The in-memory log buffer -------------------------------------------------------------------

struct LogBufferLine {
  std::string text;    // the line up to its terminator
  unsigned long size;  // the buffer size it was announced with
  int level;           // the log-buffer level
};

// The most recent lines of the log buffer (at most kLogBufferCapacity), oldest first.
constexpr std::size_t kLogBufferCapacity = 512;
std::vector<LogBufferLine> logBufferContents();
void clearLogBuffer();

// --- Local IPC ----------------------------------------------------------------------------------
//
// Endpoints are AF_UNIX datagram sockets. An endpoint name maps to the socket file
// socketPathForName(name). A receiver binds its socket file before getLocIpcLocalRecver returns it
// (so socketFileBoundHere tells at once whether it got its name), or writes an error line and is
// null; it removes its socket file when it is destroyed. A sender makes nothing: a send to a peer
// that it may not reach fails with an error line. What a deployment sets up by: a receiver makes
// the missing folders on the way with mode 0770 and its socket file with mode 0660, replaces a
// stale socket file and never another live one, and refuses a folder that a user other than root
// and this one owns or that every user may write to without the sticky bit. Which names are
// refused, which folders are used or made, which file already at a socket file's place is replaced
// and which is never touched, and to whom a sender sends, are the endpoint rules of the source
// tree's host_platform/endpoint_rules.h; checkEndpoint judges a name by them. They need /proc
// mounted where a connection or a bind goes through a descriptor; without it those fail with an
// error line that says "/proc/self/fd is missing: /proc must be mounted". Names and paths quoted
// in the lines are escaped (\n, \r, \t, \\, \xHH for the other bytes below 0x20, 0x7f and from
// 0x80 on).
//
// After fork, a receiver inherited by the child delivers nothing there; destroying it in the child
// neither wakes nor stops the parent's delivering thread nor removes the parent's socket file. A
// receiver made in the child works as in any process (the timer facility starts a thread of its
// own in the child too; timers armed before the fork do not fire in the child).
//
// One message is one datagram of at most kIpcMaxMessageSize bytes; the message id of
// LocIpc::send is not carried. A send to a peer whose queue is full waits for room up to
// ipcSendTimeoutMs() and then fails. File descriptors that a peer passes along with a datagram
// (SCM_RIGHTS) are never taken: the receive leaves no room for them, so the kernel installs none
// (and closes any it had to install, whatever becomes of the datagram).
//
// A receiver's delivering thread takes every queued datagram in one call and delivers them one
// by one, in order. It runs under SCHED_BATCH: a datagram that arrives while its CPU is busy (on
// a single core, with the HAL side's sender) does not preempt the running thread, and is delivered
// when that thread blocks or its time slice ends (a few milliseconds at most), together with what
// queued meanwhile. On an idle CPU delivery starts at once.

constexpr unsigned int kIpcMaxMessageSize = 64u * 1024u;

// Whether the socket file at `path` is bound by a live receiver of this process: after a receiver
// was made, this tells it got its name (and not another process, which was there first).
bool socketFileBoundHere(const std::string& path);

// Removes the socket file of the endpoint `name` if it is the file of a live receiver of this
// process: for a program that ends while its receiver lives on (a library client cannot
// unsubscribe), so that its next start finds no stale file to replace. The folder is reached by
// the receiver's own walk (no link below the root) and the file removed only while it is that
// receiver's file, with the lock that this process's receivers hold while they put their files in
// place; anything else at the path is left alone. The receiver gets nothing more afterwards.
// Returns whether the file was removed.
bool removeSocketFileBoundHere(const std::string& name);

// What checkEndpoint found.
struct EndpointCheck {
  bool usable = false;  // a receiver of the name could bind its socket file now
  std::string problem;  // why not, naming the path or folder concerned; empty when usable
};

// Whether a receiver of the endpoint `name` (as LocIpc::getLocIpcLocalRecver takes it, relative
// to the socket root) could bind its socket file now, judged by the endpoint rules (the socket
// root usable, the name, every folder on the way that exists, a file already at the socket file's
// place) without making or changing anything. The receiver reports a failure to bind only in the
// log, so a program that must know looks first, for example "cannot make the socket /tmp/r/x:
// another process is receiving on it". The answer is of the moment: another process may take the
// name before the receiver binds it, which socketFileBoundHere tells afterwards.
//
// By default the name is judged as a client's (EndpointRole::kClient), as the library's
// subscription judges it: a name of the HAL side's socket "/dev/socket/location/socket_hal" (the
// same components, empty and "." ones left out) is refused, since the library refuses a client of
// that name. The HAL side's own endpoint is judged with EndpointRole::kHalSide.
enum class EndpointRole { kClient, kHalSide };
EndpointCheck checkEndpoint(const std::string& name, EndpointRole role);
EndpointCheck checkEndpoint(const std::string& name);  // as a client's

// Whether a live endpoint is bound at the socket file of `name`: a connect to it is accepted (the
// rule by which a receiver tells another live endpoint, which it leaves alone, from a stale file).
bool endpointLive(const std::string& name);

// How long a send waits for room in a full peer queue, in milliseconds (default 1000).
void setIpcSendTimeoutMs(unsigned int timeoutMs);
unsigned int ipcSendTimeoutMs();

}  // namespace kivo_host

#endif  // KIVO_HOST_HOST_PLATFORM_H_
