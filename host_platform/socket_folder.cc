// The walk to the folders of the host platform's socket files (see socket_folder.h).
#include "socket_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "folder_trust.h"
#include "kivo_host/host_platform.h"
#include "system_log.h"
#include "test_seam.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {
namespace {

constexpr mode_t kFolderMode = 0770;

}  // namespace

UniqueFd openMadeFolder(int at, const char* path, mode_t mode, FolderProblem::Kind& problem,
                        struct stat* made) {
  problem = FolderProblem::kCannotOpen;
  // A path-only descriptor needs no access to the folder.
  UniqueFd handle(::openat(at, path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!handle.valid()) return UniqueFd();
  struct stat st;
  if (::fstat(handle.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    problem = FolderProblem::kReplaced;
    return UniqueFd();
  }
  UniqueFd folder(::openat(handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid() && errno == EACCES) {
    // The umask took this user's own access: the mode is given on the very inode through the
    // descriptor's entry in /proc (fchmod does not take a path-only descriptor).
    if (::chmod(descriptorPath(handle.get()).c_str(), mode) != 0) {
      problem = errno == ENOENT && procFdMissing() ? FolderProblem::kNoProc
                                                   : FolderProblem::kCannotSetMode;
      return UniqueFd();
    }
    folder.reset(::openat(handle.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!folder.valid()) return UniqueFd();
  if (::fchmod(folder.get(), mode) != 0) {
    problem = FolderProblem::kCannotSetMode;
    return UniqueFd();
  }
  problem = FolderProblem::kNone;
  if (made != nullptr) {
    *made = st;
    made->st_mode = (st.st_mode & ~07777) | mode;
  }
  return folder;
}

FolderWalk walkSocketFolder(const std::string& path, const std::vector<std::string>& folders,
                            std::size_t nameFolders, MissingFolders missing) {
  FolderWalk walk;
  const auto fail = [&walk](FolderProblem::Kind kind, int error) {
    walk.folder.reset();
    walk.problem.kind = kind;
    walk.problem.folder = walk.folderPath;
    walk.problem.error = error;
    return std::move(walk);
  };
  const bool absolute = !path.empty() && path.front() == '/';
  walk.folder.reset(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const int startError = errno;
  walk.folderPath = absolute ? "/" : ".";
  if (!walk.folder.valid()) return fail(FolderProblem::kCannotOpenStart, startError);
  for (std::size_t i = 0;; ++i) {
    struct stat st;
    if (::fstat(walk.folder.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail(FolderProblem::kNotUsable, 0);
    }
    std::string reason = kivo_host::folder_trust::untrustedReason(st);
    if (!reason.empty()) {
      walk.problem.reason = std::move(reason);
      return fail(FolderProblem::kUnsafe, 0);
    }
    walk.owner = st.st_uid;
    walk.device = st.st_dev;
    walk.inode = st.st_ino;
    if (i == folders.size()) {
      walk.complete = true;
      return walk;
    }

    const std::string& component = folders[i];
    std::string walked = walk.folderPath;
    if (walked.back() != '/') walked.push_back('/');
    walked += component;
    // The socket root's own folders are reached by their paths, following links; the trust of
    // each folder before them makes that sound (nobody else can change their entries). The
    // folders of the name are reached from the folder before them, never following a link.
    const bool inName = i >= folders.size() - nameFolders;
    const auto openNext = [&](int flags) {
      flags |= O_RDONLY | O_DIRECTORY | O_CLOEXEC;
      return inName ? ::openat(walk.folder.get(), component.c_str(), flags | O_NOFOLLOW)
                    : ::open(walked.c_str(), flags);
    };
    UniqueFd next(openNext(0));
    int openError = errno;
    if (!next.valid() && openError == ENOENT) {
      // Judging only: the folders from here on are missing; `folder` is the last one there.
      if (missing == MissingFolders::kStop) return walk;
      walk.folderPath = walked;
      const int madeResult = inName ? ::mkdirat(walk.folder.get(), component.c_str(), kFolderMode)
                                    : ::mkdir(walked.c_str(), kFolderMode);
      if (madeResult != 0 && errno != EEXIST) return fail(FolderProblem::kCannotMake, errno);
      kivo_host::detail::runSocketFileHook(kivo_host::test_seam::kStepFolderMade, walked);
      // Whatever is there now is opened without following a link, and gets its mode only when
      // it is a folder of this user: mkdirat applied the umask.
      FolderProblem::Kind problem = FolderProblem::kNone;
      next = inName ? openMadeFolder(walk.folder.get(), component.c_str(), kFolderMode, problem)
                    : openMadeFolder(AT_FDCWD, walked.c_str(), kFolderMode, problem);
      openError = errno;
      if (problem == FolderProblem::kReplaced || problem == FolderProblem::kCannotSetMode ||
          problem == FolderProblem::kNoProc) {
        return fail(problem, problem == FolderProblem::kReplaced ? 0 : openError);
      }
    }
    walk.folderPath = std::move(walked);
    if (!next.valid()) return fail(FolderProblem::kCannotOpen, openError);
    walk.folder = std::move(next);
  }
}

void logFolderProblem(const FolderProblem& problem, const std::string& socketPath) {
  // Both come from a client's endpoint name.
  const std::string folderText = logText(problem.folder);
  const std::string path = logText(socketPath);
  const char* folder = folderText.c_str();
  const ErrorText e(problem.error);
  switch (problem.kind) {
    case FolderProblem::kNone:
      return;
    case FolderProblem::kCannotOpenStart:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot open folder %s for socket %s: %s",
                          folder, path.c_str(), e.text);
      return;
    case FolderProblem::kNotUsable:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot use folder %s for socket %s",
                          folder, path.c_str());
      return;
    case FolderProblem::kUnsafe:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "folder %s of socket %s is not safe: %s (a setting, "
                          "KIVO_HOST_ALLOW_UNSAFE_FOLDERS=1, allows it)",
                          folder, path.c_str(), problem.reason.c_str());
      return;
    case FolderProblem::kCannotMake:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot make folder %s for socket %s: %s",
                          folder, path.c_str(), e.text);
      return;
    case FolderProblem::kReplaced:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "cannot set the mode of folder %s: it was replaced", folder);
      return;
    case FolderProblem::kCannotSetMode:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot set the mode of folder %s: %s",
                          folder, e.text);
      return;
    case FolderProblem::kCannotOpen:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "cannot open folder %s for socket %s without following a link: %s",
                          folder, path.c_str(), e.text);
      return;
    case FolderProblem::kNoProc:
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag,
                          "cannot set the mode of folder %s, which the umask left without this "
                          "user's own access: %s",
                          folder, kProcFdMissingText);
      return;
  }
}

std::vector<std::string> pathComponents(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace host_ipc
}  // namespace loc_util
