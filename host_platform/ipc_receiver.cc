// The receiver of the host platform's local IPC.
//
// Receiver: binds its socket file on the creating thread (replacing a stale file, or the file of
// an older live receiver of this process, never another live socket), then delivers on a thread
// of its own: onListenerReady() first, then onReceive() once per datagram, in order. Each wake-up
// of the thread is one blocking recvmmsg(2) that takes at most two datagrams; the thread runs under
// SCHED_BATCH, so that on a busy CPU it is woken for several datagrams at once. The thread shares a
// RecverCore (socket, listener, stop flag) with the receiver object through a shared_ptr, so a
// receiver destroyed from inside its own delivery only detaches the thread, which finds the stop
// flag set when the callback returns and exits, dropping the last reference. From any other thread
// the destructor sets the flag, wakes the thread by shutting the socket down for reading and joins
// it, so it waits for a running callback.
#include "ipc_receiver.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "kivo_sync/mutex.h"
#include "socket_folder.h"
#include "system_log.h"

namespace loc_util {
namespace host_ipc KIVO_HOST_INTERNAL {

using kivo_host::kIpcMaxMessageSize;

namespace {

using Clock = std::chrono::steady_clock;

constexpr mode_t kSocketFileMode = 0660;

}  // namespace

// What the delivering thread shares with its receiver object. The thread holds a reference of
// its own, so all of this stays valid until the thread has returned, also when the receiver was
// destroyed from inside the thread's own callbacks.
struct RecverCore {
  std::shared_ptr<ILocIpcListener> listener;
  const LocIpcRecver* recver = nullptr;
  std::string path;
  std::string logPath;  // `path` as log lines quote it (logText): the name came from a client
  UniqueFd socket;      // blocking; shut down for reading by the destructor to wake the thread
  std::atomic<bool> stopping{false};
};

namespace {

// Wakes the delivering thread for good: a blocked receive returns at once, and so does every later
// one (and a wait for RDHUP). Senders get EPIPE from now on.
void wakeForStop(int fd) { (void)::shutdown(fd, SHUT_RD); }

// Calls a listener callback; an exception must not escape into the delivering thread.
template <typename Call>
void callListener(const RecverCore& core, const char* what, Call call) {
  try {
    call();
  } catch (const std::exception& e) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "%s of %s threw: %s", what,
                        core.logPath.c_str(), e.what());
  } catch (...) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "%s of %s threw", what,
                        core.logPath.c_str());
  }
}

// The kernel's overflow user id: what it reports with pid 0 for a datagram that carries no
// credentials (sent before its receiver asked for them), and, with the sender's pid, for a user
// that this process's user namespace cannot map.
constexpr uid_t kOverflowUid = 65534;

// True when this process's user namespace maps every user id (the initial namespace: one line,
// "0 0 4294967295"): no sender's uid is then unmappable, and uid 65534 with a pid is that user.
bool everyUidMapped() {
  static const bool mapped = [] {
    UniqueFd map(::open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC));
    char text[256] = {};
    const ssize_t n = map.valid() ? ::read(map.get(), text, sizeof text - 1) : -1;
    unsigned long inside = 1, outside = 1, count = 0;
    char rest = 0;
    return n > 0 && std::sscanf(text, "%lu %lu %lu %c", &inside, &outside, &count, &rest) == 3 &&
           inside == 0 && outside == 0 && count == 4294967295ul;
  }();
  return mapped;
}

// Reads the control messages of a received datagram: the sender's credentials, if the kernel
// gave real ones, and every file descriptor that a sender passed along, which is closed at once:
// nobody here takes them. With SO_PASSCRED the kernel attaches credentials to every datagram; a
// pid of 0 means the datagram carries none. Uid 65534 with a pid is a real sender running as that
// uid where every uid is mapped, and stands for an unmappable user otherwise, which counts as
// none (deliverOne says so). Runs on every received datagram before it is judged, so that none is
// kept open whatever happens to the datagram.
bool takeCredentials(msghdr& message, ucred& credentials) {
  bool found = false;
  if (message.msg_controllen == 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof credentials)) {
      std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
      found = credentials.pid != 0 && (credentials.uid != kOverflowUid || everyUidMapped());
    } else if (c->cmsg_type == SCM_RIGHTS && c->cmsg_len >= CMSG_LEN(0)) {
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        ::close(fd);
      }
    }
  }
  return found;
}

// Waits `delayMs` before a delivery, cut short when the receiver is destroyed. False when it was.
bool waitBeforeDelivery(const RecverCore& core, unsigned int delayMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(delayMs);
  while (!core.stopping.load(std::memory_order_acquire)) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return true;
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Queued datagrams do not end the wait; the destructor's shutdown does.
    pollfd entry{core.socket.get(), POLLRDHUP, 0};
    if (::poll(&entry, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left)) > 0) break;
  }
  return false;
}

// Datagrams taken in one receive call: every one queued, up to this many. The kernel queues at
// most net.unix.max_dgram_qlen + 1 datagrams per socket (11 by default). Two, not the whole queue:
// under a flood a call that empties the queue frees all its room at once for the flooding sender,
// and a message that arrives meanwhile waits for the whole batch's dispatch (measured: p50 1.4 x
// a raw receive loop's latency with 16, 1.0 to 1.15 x with 2); two still halve the calls on a
// single busy CPU, where the rate stays above a raw receiver's (docs/benchmarks.md).
constexpr unsigned int kReceiveSlots = 2;
// One more byte than the largest message, for the terminating zero.
constexpr std::size_t kSlotSize = kIpcMaxMessageSize + 1;
// Room for the sender's credentials only: they fill it, so a datagram that carries descriptors
// gets none of them installed (if the socket could not ask for credentials, the few that fit are
// closed by takeCredentials).
constexpr std::size_t kControlSize = CMSG_SPACE(sizeof(ucred));

// The receive buffers of one delivering thread. The data buffers are not initialised: a page of
// them becomes resident only once a datagram reaches into it.
struct ReceiveSlots {
  ReceiveSlots() : data(new char[kReceiveSlots * kSlotSize]) {
    for (unsigned int i = 0; i < kReceiveSlots; ++i) {
      iov[i] = iovec{data.get() + i * kSlotSize, kIpcMaxMessageSize};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_iov = &iov[i];
      headers[i].msg_hdr.msg_iovlen = 1;
      headers[i].msg_hdr.msg_control = control[i].bytes;
    }
  }
  char* slot(unsigned int i) const { return data.get() + i * kSlotSize; }

  std::unique_ptr<char[]> data;
  iovec iov[kReceiveSlots];
  mmsghdr headers[kReceiveSlots];
  struct alignas(cmsghdr) Control {
    char bytes[kControlSize];
  } control[kReceiveSlots];
};

// Judges one received datagram and delivers it when it passes. False when the receiver was
// destroyed during a delivery delay.
bool deliverOne(RecverCore& core, char* data, std::size_t size, bool hasCredentials,
                const ucred& credentials, unsigned long long& deliveries) {
  if (size > kIpcMaxMessageSize) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "receiver %s dropped a datagram of %zu bytes: the maximum is %u bytes",
                        core.logPath.c_str(), size, kIpcMaxMessageSize);
    return true;
  }
  if (kivo_host::senderUidRestricted() &&
      !(hasCredentials && kivo_host::senderUidAllowed(credentials.uid))) {
    if (hasCredentials) {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                          "receiver %s dropped a datagram of %zu bytes from uid %u (pid %ld): "
                          "not an allowed sender",
                          core.logPath.c_str(), size, static_cast<unsigned int>(credentials.uid),
                          static_cast<long>(credentials.pid));
    } else if (credentials.pid != 0 && credentials.uid == kOverflowUid) {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                          "receiver %s dropped a datagram of %zu bytes from uid 65534 (pid %ld) "
                          "without sender credentials: in this user namespace that uid also "
                          "stands for users it cannot map; a HAL side must run as another uid",
                          core.path.c_str(), size, static_cast<long>(credentials.pid));
    } else {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                          "receiver %s dropped a datagram of %zu bytes without sender "
                          "credentials: senders are restricted",
                          core.logPath.c_str(), size);
    }
    return true;
  }
  ++deliveries;
  const unsigned int dropEveryNth = kivo_host::dropEveryNthDelivery();
  if (dropEveryNth != 0 && deliveries % dropEveryNth == 0) {
    __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                        "receiver %s dropped datagram %llu (%zu bytes) on purpose: one in "
                        "%u is dropped",
                        core.logPath.c_str(), deliveries, size, dropEveryNth);
    return true;
  }
  const unsigned int delayMs = kivo_host::deliveryDelayMs();
  if (delayMs != 0 && !waitBeforeDelivery(core, delayMs)) return false;
  data[size] = '\0';
  callListener(core, "onReceive", [&] {
    core.listener->onReceive(data, static_cast<unsigned int>(size), core.recver);
  });
  return true;
}

// The delivering thread. One blocking recvmmsg per call takes the queued datagrams (the
// destructor's shutdown ends it at once); they are then delivered one by one, in order, with the
// stop flag checked before each.
void deliver(std::shared_ptr<RecverCore> core) {
  // SCHED_BATCH: a datagram that wakes this thread does not preempt the thread running on the CPU
  // (the HAL side's sender, on a single core); the thread runs when that one blocks or its slice
  // ends, and then takes the datagrams queued meanwhile, kReceiveSlots a call. On an idle CPU it
  // runs at once, as before; its share of the CPU is that of any normal thread. Needs no privilege;
  // if the policy cannot be set, the thread stays a normal one.
  const sched_param batch{};
  (void)::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &batch);
  std::unique_ptr<ReceiveSlots> slots;
  try {
    slots = std::make_unique<ReceiveSlots>();
  } catch (const std::bad_alloc&) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "receiver %s stops: no memory for its receive buffers",
                        core->logPath.c_str());
    return;
  }
  unsigned long long deliveries = 0;  // datagrams that passed the checks, for the drop setting
  if (core->stopping.load(std::memory_order_acquire)) return;
  callListener(*core, "onListenerReady", [&] { core->listener->onListenerReady(); });

  const int fd = core->socket.get();
  unsigned int used = kReceiveSlots;  // headers whose control length the kernel has changed
  while (!core->stopping.load(std::memory_order_acquire)) {
    for (unsigned int i = 0; i < used; ++i) {
      slots->headers[i].msg_hdr.msg_controllen = kControlSize;
      slots->headers[i].msg_hdr.msg_flags = 0;
    }
    // MSG_TRUNC gives every datagram's real size, so that an oversize one is recognised.
    const int received = ::recvmmsg(fd, slots->headers, kReceiveSlots,
                                    MSG_TRUNC | MSG_WAITFORONE | MSG_CMSG_CLOEXEC, nullptr);
    if (received < 0) {
      const int err = errno;
      used = 0;
      if (err == EINTR) continue;
      ErrorText e(err);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "receiver %s stops: recv failed: %s",
                          core->logPath.c_str(), e.text);
      return;
    }
    used = static_cast<unsigned int>(received);
    // Descriptors and credentials of the whole batch first: every passed descriptor is closed,
    // also those of datagrams that are dropped or never delivered because of a stop.
    ucred credentials[kReceiveSlots];
    bool hasCredentials[kReceiveSlots];
    for (unsigned int i = 0; i < used; ++i) {
      credentials[i] = ucred{};
      hasCredentials[i] = takeCredentials(slots->headers[i].msg_hdr, credentials[i]);
    }
    for (unsigned int i = 0; i < used; ++i) {
      // Also what a shutdown for the stop returns: no datagram, and the flag set.
      if (core->stopping.load(std::memory_order_acquire)) return;
      if (!deliverOne(*core, slots->slot(i), slots->headers[i].msg_len, hasCredentials[i],
                      credentials[i], deliveries)) {
        return;
      }
    }
  }
}

// The private folders in which receivers bind their sockets are ".kivo-<pid>-<n>".
constexpr char kPrivatePrefix[] = ".kivo-";

// The process id in a private folder's name, or 0 when `name` is no such name.
pid_t privateFolderPid(const char* name) {
  if (std::strncmp(name, kPrivatePrefix, sizeof kPrivatePrefix - 1) != 0) return 0;
  const char* digits = name + sizeof kPrivatePrefix - 1;
  long long pid = 0;
  const char* c = digits;
  for (; *c >= '0' && *c <= '9' && pid <= INT_MAX; ++c) pid = pid * 10 + (*c - '0');
  if (c == digits || *c != '-' || pid <= 0 || pid > INT_MAX) return 0;
  const char* count = ++c;
  for (; *c >= '0' && *c <= '9'; ++c) {
  }
  return c != count && *c == '\0' ? static_cast<pid_t>(pid) : 0;
}

// The next entry of a folder listing. glibc's plain readdir on a 32-bit target fails with EOVERFLOW
// at an inode number above 32 bits (XFS, btrfs, overlays, a 64-bit kernel under emulation) unless
// the whole program is built with 64-bit file offsets: its 64-bit form reads every entry.
#if defined(__GLIBC__)
using FolderEntry = struct dirent64;
FolderEntry* nextEntry(DIR* dir) { return ::readdir64(dir); }
#else
using FolderEntry = struct dirent;
FolderEntry* nextEntry(DIR* dir) { return ::readdir(dir); }
#endif

// Removes the private folders that receivers killed while binding left in `folder`: a folder
// whose name gives the id of a process that no longer exists (kill(2) says ESRCH; a live process
// of another user, EPERM, keeps its folder), that belongs to this user, is no link and lets no one
// else in, as a receiver makes it. Only its socket "s" is removed from it, and then the folder if
// that emptied it. All on descriptors: nothing is followed, and a folder that someone else put
// there under such a name is left alone.
void removeLeftoverPrivateFolders(int folder, const std::string& logPath) {
  UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
  if (dir == nullptr) return;
  (void)listing.release();  // the stream owns it now
  std::vector<std::string> leftovers;
  const pid_t self = ::getpid();
  while (const FolderEntry* entry = nextEntry(dir)) {
    const pid_t pid = privateFolderPid(entry->d_name);
    if (pid == 0 || pid == self) continue;  // ours may be in use by another thread right now
    if (::kill(pid, 0) != 0 && errno == ESRCH) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  for (const std::string& name : leftovers) {
    const UniqueFd leftover(
        ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!leftover.valid() || ::fstat(leftover.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        (st.st_mode & 0077) != 0) {
      continue;
    }
    if (::fstatat(leftover.get(), "s", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode)) {
      (void)::unlinkat(leftover.get(), "s", 0);
    }
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                          "removed the private folder %s that a dead process left beside socket %s",
                          name.c_str(), logPath.c_str());
    }
  }
}

// Whether renameat2 failed for want of the flag in the kernel or the file system.
bool unsupported(int err) { return err == EINVAL || err == ENOSYS; }

}  // namespace

HostIpcRecver::HostIpcRecver(const std::shared_ptr<ILocIpcListener>& listener,
                             EndpointName endpoint)
    : mCore(std::make_shared<RecverCore>()), mOwnerPid(::getpid()) {
  mCore->listener = listener;
  mCore->recver = this;
  mCore->path = std::move(endpoint.path);
  mCore->logPath = logText(mCore->path);
  open(endpoint);
}

void HostIpcRecver::open(const EndpointName& endpoint) {
  if (mCore->path.empty()) return;  // a refused name, logged by the factory
  const std::string& path = mCore->logPath;
  if (mCore->listener == nullptr) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "receiver %s has no listener", path.c_str());
    return;
  }
  switch (endpoint.problem) {
    case NameProblem::kNone:
    case NameProblem::kBadByte:     // has no path
    case NameProblem::kLeavesRoot:  // has no path
      break;
    case NameProblem::kTooLong:
      __android_log_print(
          KIVO_LOG_PRIORITY_ERROR, kTag,
          "socket path of %zu bytes is too long for a local socket (at most %zu): %s",
          mCore->path.size(), sizeof(sockaddr_un{}.sun_path) - 1, path.c_str());
      return;
    case NameProblem::kEmpty:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "receiver %s: the endpoint name is empty",
                          path.c_str());
      return;
    case NameProblem::kNamesFolder:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "receiver %s: the endpoint name names a folder, not a socket file",
                          path.c_str());
      return;
  }
  mLeaf = endpoint.leaf;
  FolderWalk walk =
      walkSocketFolder(mCore->path, endpoint.folders, endpoint.nameFolders, MissingFolders::kMake);
  if (walk.problem.kind != FolderProblem::kNone) {
    logFolderProblem(walk.problem, mCore->path);
    return;
  }
  mFolder = std::move(walk.folder);

  UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    ErrorText e(errno);
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "receiver %s: cannot open sockets: %s",
                        path.c_str(), e.text);
    return;
  }
  // Before bind, so that no datagram can queue without its sender's credentials (the sender
  // restriction needs them). With the credentials asked for, they fill the control buffer of every
  // receive, so the kernel installs none of the descriptors a sender may pass along.
  const int passCredentials = 1;
  if (::setsockopt(sock.get(), SOL_SOCKET, SO_PASSCRED, &passCredentials, sizeof passCredentials) !=
      0) {
    ErrorText e(errno);
    __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                        "receiver %s gets no sender credentials (%s): while senders are "
                        "restricted it accepts none",
                        path.c_str(), e.text);
  }
  if (!bindInPlace(sock.get())) return;
  mCore->socket = std::move(sock);
  try {
    mThread = std::thread(deliver, mCore);
  } catch (const std::system_error& e) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "receiver %s: cannot start its delivering thread: %s", path.c_str(),
                        e.what());
    removeSocketFile();
  }
}

bool HostIpcRecver::bindInPlace(int sock) {
  const char* path = mCore->logPath.c_str();
  // A private folder beside the socket file's place, which no other user can change: the socket
  // is bound and given its mode there, out of reach, and then renamed into place.
  static std::atomic<unsigned int> gPrivateFolders{0};
  removeLeftoverPrivateFolders(mFolder.get(), mCore->logPath);
  std::string privateName;
  int made = -1;
  for (int attempt = 0; attempt < 100 && made != 0; ++attempt) {
    privateName = kPrivatePrefix + std::to_string(static_cast<long>(::getpid())) + "-" +
                  std::to_string(gPrivateFolders.fetch_add(1, std::memory_order_relaxed));
    made = ::mkdirat(mFolder.get(), privateName.c_str(), 0700);
    if (made != 0 && errno != EEXIST) break;
  }
  if (made != 0) {
    ErrorText e(errno);
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "cannot bind socket %s: cannot make a private folder beside it: %s", path,
                        e.text);
    return false;
  }
  // mkdirat applied the umask, which may leave this user no access to the folder.
  FolderProblem::Kind problem = FolderProblem::kNone;
  UniqueFd privateFolder(openMadeFolder(mFolder.get(), privateName.c_str(), 0700, problem));
  const int openError = errno;
  struct stat st;
  bool ok = privateFolder.valid() && ::fstat(privateFolder.get(), &st) == 0 &&
            st.st_uid == ::geteuid() && (st.st_mode & 0077) == 0;
  if (!ok && problem != FolderProblem::kReplaced && problem != FolderProblem::kNone) {
    ErrorText e(openError);
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "cannot bind socket %s: cannot open its private folder %s: %s", path,
                        privateName.c_str(), e.text);
  } else if (!ok) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                        "cannot bind socket %s: its private folder %s was replaced", path,
                        privateName.c_str());
  }
  const char* const kTemporary = "s";
  if (ok) {
    // The private folder's own path when it fits in an address, else the folder's descriptor.
    const std::string folderPath = mCore->path.substr(0, mCore->path.rfind(mLeaf));
    std::string bindPath = folderPath + privateName + "/" + kTemporary;
    sockaddr_un addr;
    socklen_t length = 0;
    if (!makeAddress(bindPath, addr, length)) {
      bindPath = "/proc/self/fd/" + std::to_string(privateFolder.get()) + "/" + kTemporary;
      makeAddress(bindPath, addr, length);
    }
    if (::bind(sock, asSockaddr(addr), length) != 0) {
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot bind socket %s: %s", path, e.text);
      ok = false;
    }
  }
  if (ok) {
    runSocketFileHook(kivo_host::SocketFileStep::kSocketBound, mCore->path);
    // bind applied the umask; the file is in the private folder, so its name is ours.
    if (::fchmodat(privateFolder.get(), kTemporary, kSocketFileMode, 0) != 0 ||
        ::fstatat(privateFolder.get(), kTemporary, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISSOCK(st.st_mode)) {
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot set the mode of socket %s: %s",
                          path, e.text);
      ok = false;
    }
  }
  if (ok) ok = install(privateFolder.get(), kTemporary, st.st_dev, st.st_ino);
  if (!ok && privateFolder.valid()) ::unlinkat(privateFolder.get(), kTemporary, 0);
  ::unlinkat(mFolder.get(), privateName.c_str(), AT_REMOVEDIR);
  return ok;
}
bool HostIpcRecver::install(int privateFolder, const char* temporary, dev_t device, ino_t inode) {
  const char* path = mCore->logPath.c_str();
  const char* leaf = mLeaf.c_str();
  BoundSocketFiles& bound = BoundSocketFiles::instance();
  kivo_sync::MutexLock lock(bound.mutex());
  // A few rounds, for a file that disappears or is replaced between the checks.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int moved = ::renameat2(privateFolder, temporary, mFolder.get(), leaf, RENAME_NOREPLACE);
    if (moved != 0 && unsupported(errno)) {
      // A hard link fails as well when the name is taken; then the private name goes.
      moved = ::linkat(privateFolder, temporary, mFolder.get(), leaf, 0);
      if (moved == 0) ::unlinkat(privateFolder, temporary, 0);
    }
    if (moved == 0) {
      bound.addLocked(device, inode);
      mOwnsFile = true;
      mDevice = device;
      mInode = inode;
      return true;
    }
    if (errno != EEXIST) {
      ErrorText e(errno);
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot bind socket %s: %s", path, e.text);
      return false;
    }
    const SocketFileJudgement there = judgeSocketFile(bound, mFolder.get(), leaf, mCore->path);
    const ErrorText e(there.error);
    switch (there.state) {
      case SocketFileState::kNone:
      case SocketFileState::kUnreadable:
        continue;  // gone meanwhile
      case SocketFileState::kNotSocket:
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                            "cannot bind socket %s: a file that is not a socket is in the way",
                            path);
        return false;
      case SocketFileState::kThisProcess:
        __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag,
                            "socket %s of an earlier receiver of this process is replaced", path);
        break;
      case SocketFileState::kCannotProbe:
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot probe socket %s: %s", path,
                            e.text);
        return false;
      case SocketFileState::kLive:
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                            "cannot bind socket %s: another endpoint is live there", path);
        return false;
      case SocketFileState::kUnknown:
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                            "cannot bind socket %s: cannot tell whether it is in use (%s)", path,
                            e.text);
        return false;
      case SocketFileState::kStale:
        __android_log_print(KIVO_LOG_PRIORITY_WARN, kTag, "replacing stale socket file %s", path);
        break;
    }
    // Swap the new file in and the old one out in one step; the old one is removed only if it
    // is still the file checked above, else it is swapped back.
    if (::renameat2(privateFolder, temporary, mFolder.get(), leaf, RENAME_EXCHANGE) == 0) {
      struct stat old;
      if (::fstatat(privateFolder, temporary, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
          old.st_dev == there.device && old.st_ino == there.inode) {
        ::unlinkat(privateFolder, temporary, 0);
        bound.addLocked(device, inode);
        mOwnsFile = true;
        mDevice = device;
        mInode = inode;
        return true;
      }
      ::renameat2(privateFolder, temporary, mFolder.get(), leaf, RENAME_EXCHANGE);
      continue;
    }
    if (!unsupported(errno)) continue;
    // No atomic swap here: remove the old file if it is still the one checked, then try again.
    struct stat again;
    if (::fstatat(mFolder.get(), leaf, &again, AT_SYMLINK_NOFOLLOW) == 0 &&
        again.st_dev == there.device && again.st_ino == there.inode) {
      ::unlinkat(mFolder.get(), leaf, 0);
    }
  }
  __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot bind socket %s: it stays in use",
                      path);
  return false;
}

void HostIpcRecver::removeSocketFile() {
  if (!mOwnsFile) return;
  mOwnsFile = false;
  BoundSocketFiles& bound = BoundSocketFiles::instance();
  kivo_sync::MutexLock lock(bound.mutex());
  bound.removeLocked(mDevice, mInode);
  // Only the file bound here: a successor may have bound a new one at the same path. A successor
  // of this process waits for the lock; one of another process finds this socket still open and
  // leaves it alone.
  struct stat st;
  if (::fstatat(mFolder.get(), mLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == mDevice && st.st_ino == mInode) {
    ::unlinkat(mFolder.get(), mLeaf.c_str(), 0);
  }
}

HostIpcRecver::~HostIpcRecver() {
  if (::getpid() != mOwnerPid) {
    // A forked child's copy: the delivering thread and the socket file belong to the parent, and
    // so does the socket, which the child must not shut down. The child only closes its own
    // copy of the descriptor; the thread object, which has no thread in the child, is left as
    // it is.
    if (mThread.joinable()) {
      try {
        auto* inherited = new std::thread(std::move(mThread));  // never destroyed: no thread
        static_cast<void>(inherited);
      } catch (const std::bad_alloc&) {
        // Only marks the parent's thread descriptor, copied into the child, as detached.
        mThread.detach();
      }
    }
    mCore->socket.reset();
    return;
  }
  if (mThread.joinable()) {
    mCore->stopping.store(true, std::memory_order_release);
    wakeForStop(mCore->socket.get());
    if (mThread.get_id() == std::this_thread::get_id()) {
      // Destroyed from inside its own delivery: the thread returns when the callback does.
      mThread.detach();
    } else {
      mThread.join();
    }
  }
  removeSocketFile();
}

}  // namespace host_ipc
}  // namespace loc_util

namespace kivo_host {

bool removeSocketFileBoundHere(const std::string& name) {
  using loc_util::host_ipc::BoundSocketFiles;
  using loc_util::host_ipc::EndpointName;
  using loc_util::host_ipc::FolderProblem;
  using loc_util::host_ipc::FolderWalk;
  using loc_util::host_ipc::MissingFolders;
  using loc_util::host_ipc::NameProblem;
  const EndpointName endpoint = loc_util::host_ipc::judgeEndpointName(name);
  if (endpoint.problem != NameProblem::kNone) return false;
  // The receiver's own walk, making nothing: the folder is reached as the receiver reached it.
  const FolderWalk walk = loc_util::host_ipc::walkSocketFolder(
      endpoint.path, endpoint.folders, endpoint.nameFolders, MissingFolders::kStop);
  if (walk.problem.kind != FolderProblem::kNone || !walk.complete) return false;
  BoundSocketFiles& bound = BoundSocketFiles::instance();
  // Held while the file is judged and removed, as a receiver of this process holds it while it
  // puts its file in place or removes it.
  kivo_sync::MutexLock lock(bound.mutex());
  struct stat st;
  if (::fstatat(walk.folder.get(), endpoint.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISSOCK(st.st_mode) || !bound.containsLocked(st.st_dev, st.st_ino)) {
    return false;
  }
  return ::unlinkat(walk.folder.get(), endpoint.leaf.c_str(), 0) == 0;
}

}  // namespace kivo_host
