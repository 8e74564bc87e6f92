// The host implementation of the platform that kivo_sysinfocache is built against: the log hooks
// (system log on standard error, an in-memory log buffer), local IPC on AF_UNIX datagram sockets
// and a timer thread. A device build links the platform's own libraries instead. This header holds
// what a user sets and asks: the settings, the log buffer's contents, the endpoint names' socket
// files and the check of an endpoint. The fault injection is in kivo_host/fault_injection.h, the
// access control of the receivers (the sender user ids they accept) in kivo_host/sender_access.h.
// The project's own tools for tests (log capture, send and socket file hooks) are not part of the
// installed platform: they are the library kivo_host_test_support of the source tree
// (host_platform/test_support/).
//
// Settings. Each is read from its environment variable on first use and can be changed at run time
// by the setters below (which win over the environment):
//   KIVO_HOST_SOCKET_ROOT  folder under which endpoint names become socket files (default: a
//                          private folder of this user's, see socketRoot(); "/" mirrors a device)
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
//                             process left removed;
//                          5  and verbose lines ("V/"), of which the host platform has none
//   KIVO_HOST_LOG_BUFFER   log-buffer switch, -1 to 1000, on for any number but 0 (default 0)
//   KIVO_HOST_ALLOW_UNSAFE_FOLDERS  1: use socket folders that another user owns or that every
//                          user may write to (default 0: refused, see "Local IPC")
// and the fault-injection tools, all off by default (see kivo_host/fault_injection.h). One syntax
// for all: unset and empty mean the default; a number is a whole decimal number (an optional sign,
// blanks around it allowed) in the setting's range (the log level and the log-buffer switch -1 to
// 1000, the switch on for any number but 0; KIVO_HOST_ALLOW_UNSAFE_FOLDERS 0 or 1). A bad value
// keeps the default, with a warning line naming the variable, the value and the default used.
// The one exception is the list KIVO_HOST_ALLOWED_SENDER_UIDS (kivo_host/sender_access.h): a bad
// entry is ignored with a warning, and a list without a valid entry accepts no sender.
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
// socketPathForName(name): the socket root with the name appended ("/dev/socket/x" under the
// root "/" is "/dev/socket/x", under root "/tmp/r" it is "/tmp/r/dev/socket/x").
//
// A receiver binds its socket file before getLocIpcLocalRecver returns it (so socketFileBoundHere
// tells at once whether it got its name). It creates the folders missing on the way to its socket
// file with mode 0770 and the
// socket file with mode 0660, whatever the process umask; folders that already exist are left as
// they are. A socket file left behind by a dead process is replaced, and so is the file of a live
// receiver of this same process: the newer receiver takes the name over, and the older one gets
// nothing more and leaves the new file alone when it is destroyed. Any other live socket (a
// connect to it succeeds) or a file that is not a socket is never touched: an error line says
// so and getLocIpcLocalRecver returns null. So it does for a socket file path that does not fit
// in a sockaddr_un (more than 107 bytes on Linux) or a folder that cannot be made, and for every
// name and folder refused below. A receiver removes its socket file when it is destroyed.
//
// No link is followed below the root, and no mode is set or file removed by a path that another
// user could have changed: the folders are walked and made one by one from the file system's
// root on descriptors (links are followed only inside the socket root's own path), a new folder
// gets its mode on its descriptor after its owner is checked, and the socket is bound inside a
// private folder (mode 0700) beside its place, given its mode there and then renamed into place
// without replacing anything; a stale file is swapped out atomically and removed only when it is
// still the file that was found stale. Every folder on the way must belong to root or to this
// process's user and must not be writable by every user unless it has the sticky bit (as /tmp
// has); otherwise an error line names the folder and there is no receiver, unless
// setAllowUnsafeSocketFolders(true) or KIVO_HOST_ALLOW_UNSAFE_FOLDERS=1 says otherwise. A name with
// a NUL or another control byte (below 0x20, or 0x7f) or a ".." component is refused, and so is a
// name that names no file: one without a component, or ending in '/' or in a "." component.
// checkEndpoint judges a name by these same rules. A process binds its receivers in one private
// folder (".kivo-<pid>-<n>") beside each socket folder: got at its first bind there, kept with a
// lock (flock) on it for the process's life, and looked at before each later bind (still this
// user's, mode 0700, where its name leads; otherwise let go of and another one got). To get one,
// it takes over a private folder that an ended process left beside its socket file (empty, mode
// 0700) or makes one, and removes the other leftovers: only folders whose lock it can take (so
// never one of a live process, in whatever pid namespace or container that process runs), of this
// user, made as a receiver makes them, opened without following a link. A forked child gets
// folders of its own.
//
// A sender reaches its peer's socket file by the same walk and trust rule, without making anything:
// a folder on the way that fails them is named in an error line and the send fails; the socket
// file itself is opened without following a link, must be a socket, and is connected to through
// that descriptor, so that nothing swapped in between is followed. Before that connection carries
// a datagram, its owner must be one who may be the peer: with the allow-list of sender uids on
// (kivo_host/sender_access.h), a uid the list names; without it, root, this process's user or the
// owner of the socket's folder. Any other owner (a member of a shared folder's group who put a
// socket of its own in the peer's place) gets nothing: an error line names the path and the uid,
// and the send fails. A connection once made is kept; when another file appears at the peer's path,
// the sender walks and judges again before it sends there. Names and paths quoted in the lines are
// escaped (\n, \r, \t, \\, \xHH for the other bytes below 0x20, 0x7f and from 0x80 on).
//
// The connection through the socket file's descriptor goes by /proc/self/fd, and so does the bind
// of a receiver whose private folder's path is too long for a socket address (and the mode of a
// new folder that the umask left without this user's own access): where /proc is not mounted,
// each fails with an error line that says "/proc/self/fd is missing: /proc must be mounted". A
// receiver whose private folder's path fits binds without /proc.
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
// to the socket root) could bind its socket file now, judged by the receiver's own rules above
// without making or changing anything: the socket root can be used; the name stays in the root,
// names a file and fits in a local socket address; every folder on the way that exists is a
// folder that passes the trust rule (reached without a link below the root); the last of them lets
// this process make what is missing; and a file already at the socket file's place is a socket
// left by a dead process or one of a receiver of this process, which a receiver replaces. The
// receiver reports a failure to bind only in the log, so a program that must know looks first,
// for example "cannot make the socket /tmp/r/x: another process is receiving on it". The answer
// is of the moment: another process may take the name before the receiver binds it, which
// socketFileBoundHere tells afterwards.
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
