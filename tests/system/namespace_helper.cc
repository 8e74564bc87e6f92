// The helper program of namespace_test.cc: the host platform's endpoints used from inside a
// namespace that the test process cannot enter itself (a new user namespace takes a process of one
// thread, and only the children of a process that made a pid namespace are in it). It takes its
// socket root from KIVO_HOST_SOCKET_ROOT, as a client does; the host platform's lines go to
// standard error, the helper's findings to standard output. Exit status 0 when it ran, 77 with a
// line "skip: <why>" when the namespace cannot be made here, 1 when something else failed.
//
//   kivo_namespace_helper bind-loop NAME COUNT
//       In a new pid namespace (its first process): COUNT receivers of NAME, each made and then
//       destroyed; prints "failed <binds that did not get the name> of <COUNT>".
//   kivo_namespace_helper no-proc PEER LONG SHORT
//       In a new mount namespace whose /proc is an empty folder: a message to the endpoint PEER,
//       then a receiver of LONG (whose private bind folder's path does not fit in a socket
//       address) and one of SHORT; prints "sent <0|1>", "long bound <0|1>", "short bound <0|1>".
//   kivo_namespace_helper uid-65534 NAME
//       In a new user namespace that maps this user alone, with the senders restricted to it: a
//       receiver of NAME; prints "ready" once it listens and runs until its standard input ends.
//
// A new user namespace is made with the others when the helper runs without root (it then maps its
// own uid and gid to themselves, and root's folders above the socket root, which it cannot map,
// are let through as KIVO_HOST_ALLOW_UNSAFE_FOLDERS=1 would), and always for uid-65534.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kivo_host/host_platform.h"
#include "kivo_host/sender_access.h"
#include "loc_ipc.h"

namespace {

constexpr int kSkipped = 77;

class QuietListener : public loc_util::ILocIpcListener {
 public:
  void onListenerReady() override {}
  void onReceive(const char*, unsigned int, const loc_util::LocIpcRecver*) override {}
};

[[noreturn]] void skip(const std::string& why) {
  std::printf("skip: %s: %s\n", why.c_str(), std::strerror(errno));
  std::fflush(stdout);
  std::_Exit(kSkipped);
}

bool writeFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Makes the namespaces of `flags` for this process (its children, for a pid namespace), with a user
// namespace that maps this user alone when `ownUser` or when it is not root.
void enterNamespaces(int flags, bool ownUser) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (ownUser || uid != 0) flags |= CLONE_NEWUSER;
  if (::unshare(flags) != 0) {
    skip(errno == EINVAL && (flags & CLONE_NEWUSER) != 0
             ? "cannot make a user namespace (it takes a process of one thread, and an emulator "
               "such as qemu-user runs threads of its own)"
             : "cannot make the namespaces");
  }
  if ((flags & CLONE_NEWUSER) == 0) return;
  if (!writeFile("/proc/self/setgroups", "deny") ||
      !writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    skip("cannot map this user in a new user namespace");
  }
  // A user namespace made without root cannot map root: root's folders on the way to the socket
  // root ("/", "/tmp") then belong to the overflow uid there, which the folder rule refuses. What
  // the modes show happens in the test's private folders, below them.
  if (uid != 0) kivo_host::setAllowUnsafeSocketFolders(true);
}

bool bindsItsName(const char* name) {
  auto recver = loc_util::LocIpc::getLocIpcLocalRecver(std::make_shared<QuietListener>(), name);
  return recver != nullptr && kivo_host::socketFileBoundHere(kivo_host::socketPathForName(name));
}

int bindLoop(const char* name, int count) {
  enterNamespaces(CLONE_NEWPID, false);
  // The first child is the new namespace's first process.
  const pid_t child = ::fork();
  if (child < 0) skip("cannot start a process in the new pid namespace");
  if (child == 0) {
    int failed = 0;
    for (int i = 0; i < count; ++i) {
      if (!bindsItsName(name)) ++failed;
    }
    std::printf("failed %d of %d\n", failed, count);
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return 1;
  // The namespace ended with its first process: no more processes can be made there, and a leak
  // check at exit (LeakSanitizer's, which makes one) would fail.
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

int noProc(const char* peer, const char* longName, const char* shortName) {
  enterNamespaces(CLONE_NEWNS, false);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("kivo-no-proc", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=16k") !=
          0) {
    skip("cannot hide /proc in a new mount namespace");
  }
  if (::access("/proc/self", F_OK) == 0) {
    std::printf("/proc is still there\n");
    return 1;
  }
  const std::string message = "requestStatus 0 kivo";
  const std::shared_ptr<loc_util::LocIpcSender> sender =
      loc_util::LocIpc::getLocIpcLocalSender(peer);
  const bool sent =
      sender != nullptr &&
      loc_util::LocIpc::send(*sender, reinterpret_cast<const unsigned char*>(message.data()),
                             static_cast<unsigned int>(message.size()), -1);
  std::printf("sent %d\n", sent ? 1 : 0);
  std::printf("long bound %d\n", bindsItsName(longName) ? 1 : 0);
  std::printf("short bound %d\n", bindsItsName(shortName) ? 1 : 0);
  std::fflush(stdout);
  // Without the exit handlers: a leak check at exit (LeakSanitizer's) needs /proc.
  std::_Exit(0);
}

int uid65534(const char* name) {
  enterNamespaces(0, true);
  kivo_host::setAllowedSenderUids({static_cast<unsigned int>(::geteuid())});
  auto recver = loc_util::LocIpc::getLocIpcLocalRecver(std::make_shared<QuietListener>(), name);
  if (!kivo_host::socketFileBoundHere(kivo_host::socketPathForName(name))) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  char buffer[64];
  while (::read(0, buffer, sizeof buffer) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "bind-loop" && argc == 4) return bindLoop(argv[2], std::atoi(argv[3]));
  if (mode == "no-proc" && argc == 5) return noProc(argv[2], argv[3], argv[4]);
  if (mode == "uid-65534" && argc == 3) return uid65534(argv[2]);
  std::fprintf(stderr,
               "usage: %s bind-loop NAME COUNT | no-proc PEER LONG SHORT | uid-65534 NAME\n",
               argv[0]);
  return 2;
}
