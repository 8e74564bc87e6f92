// The host platform's settings (kivo_host/host_platform.h says what each is), but for those of the
// fault injection (ipc_faults.cc) and the access control (sender_access.cc): each held here, read
// from its variable on first use through settings_reader, and changed by its setter.
// The default socket root is a folder of this user's own, so that no socket file lands outside a
// folder meant for them and two users never share endpoints; it is made and judged by the rules
// of folder_trust.h.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "folder_trust.h"
#include "fork_order.h"
#include "kivo_host/host_platform.h"
#include "kivo_sync/mutex.h"
#include "loc_log_hooks.h"
#include "settings.h"
#include "settings_reader.h"
#include "system_log.h"

namespace kivo_host {
namespace {

constexpr const char* kTag = "kivo_host";
constexpr const char* kRootVariable = "KIVO_HOST_SOCKET_ROOT";

struct SocketRootSetting {
  kivo_sync::Mutex mutex;
  std::string root KIVO_GUARDED_BY(mutex);
  bool isDefault KIVO_GUARDED_BY(mutex) = false;
  // For the default root: whether it has been made and checked, and what is wrong with it.
  bool checked KIVO_GUARDED_BY(mutex) = false;
  std::string problem KIVO_GUARDED_BY(mutex);
};

std::string defaultSocketRoot() {
  const std::string runtime = settings_reader::text("XDG_RUNTIME_DIR");
  if (folder_trust::ownPrivateFolder(runtime.c_str())) {
    std::string root = runtime;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root + "/kivo_sysinfocache";
  }
  if (::geteuid() == 0) return "/run/kivo_sysinfocache";
  return "/tmp/kivo_sysinfocache-" + std::to_string(::geteuid());
}

SocketRootSetting& socketRootSetting() {
  static SocketRootSetting* const setting = [] {
    auto* s = new SocketRootSetting();
    detail::HostForkLocks::add(detail::kForkRankSettings, s->mutex);
    // Not yet shared with any other thread; the lock only satisfies the analysis.
    kivo_sync::MutexLock lock(s->mutex);
    const std::string env = settings_reader::text(kRootVariable);
    if (!env.empty()) {
      s->root = env;
    } else {
      s->root = defaultSocketRoot();
      s->isDefault = true;
    }
    return s;
  }();
  return *setting;
}

}  // namespace

void setSocketRoot(const std::string& root) {
  SocketRootSetting& s = socketRootSetting();
  kivo_sync::MutexLock lock(s.mutex);
  s.isDefault = root.empty();
  s.root = root.empty() ? defaultSocketRoot() : root;
  s.checked = false;
  s.problem.clear();
}

std::string socketRoot() {
  SocketRootSetting& s = socketRootSetting();
  kivo_sync::MutexLock lock(s.mutex);
  return s.root;
}

bool socketRootIsDefault() {
  SocketRootSetting& s = socketRootSetting();
  kivo_sync::MutexLock lock(s.mutex);
  return s.isDefault;
}

std::string socketRootProblem() {
  SocketRootSetting& s = socketRootSetting();
  std::string problem;
  {
    kivo_sync::MutexLock lock(s.mutex);
    if (!s.isDefault || s.checked) return s.problem;
    s.checked = true;
    // Under the setting's mutex, so that two threads do not make it at once.
    s.problem = folder_trust::makePrivateSocketRoot(s.root);
    problem = s.problem;
  }
  if (!problem.empty()) {
    __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "%s; set %s to a folder of your own",
                        problem.c_str(), kRootVariable);
  }
  return problem;
}

std::string socketPathForName(const std::string& name) {
  // The default root is made before the first socket path under it is used. One that cannot be
  // trusted (another user's folder, say) gives paths under /dev/null, where no socket can be made
  // or reached: fail closed rather than talk through a folder that someone else controls.
  std::string path = socketRootProblem().empty() ? socketRoot() : std::string("/dev/null");
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") path.clear();
  if (name.empty() || name.front() != '/') path.push_back('/');
  path += name;
  return path;
}

namespace {

std::atomic<bool>& unsafeFoldersSetting() {
  static std::atomic<bool>* const allow = [] {
    return new std::atomic<bool>(
        settings_reader::number("KIVO_HOST_ALLOW_UNSAFE_FOLDERS", 0, 1, 0) == 1);
  }();
  return *allow;
}

}  // namespace

void setAllowUnsafeSocketFolders(bool allow) {
  unsafeFoldersSetting().store(allow, std::memory_order_relaxed);
}

bool allowUnsafeSocketFolders() { return unsafeFoldersSetting().load(std::memory_order_relaxed); }

// --- The log level and the log-buffer switch -----------------------------------------------------
//
// The level takes -1 to 1000; the buffer switch is on for any number but 0. The switch itself is
// the byte of loc_logger that the library reads for every line.

namespace {

constexpr long long kMinLevelSetting = -1;
constexpr long long kMaxLevelSetting = 1000;

std::atomic<int>& levelSetting() {
  static std::atomic<int>* const level = new std::atomic<int>(static_cast<int>(
      settings_reader::number("KIVO_HOST_LOG_LEVEL", kMinLevelSetting, kMaxLevelSetting, 3)));
  return *level;
}

}  // namespace

namespace KIVO_HOST_INTERNAL detail {

void readLogBufferSetting() {
  static const bool once = [] {
    __atomic_store_n(
        &loc_logger.logBufferEnabled,
        static_cast<unsigned char>(settings_reader::number("KIVO_HOST_LOG_BUFFER", kMinLevelSetting,
                                                           kMaxLevelSetting, 0) != 0),
        __ATOMIC_RELAXED);
    return true;
  }();
  (void)once;
}

}  // namespace detail

namespace {

// The level of the host platform's own lines (tag kivo_host), KIVO_HOST_PLATFORM_LOG_LEVEL. A bad
// value's warning is itself such a line, gated by this level: the value is stored first (by one
// thread, the one that writes the warning) and the warning written afterwards.
constexpr int kPlatformLevelUnread = kMinLevelSetting - 1;
constexpr const char* kPlatformLevelVariable = "KIVO_HOST_PLATFORM_LOG_LEVEL";
std::atomic<int> gPlatformLevel{kPlatformLevelUnread};

}  // namespace

void setPlatformLogLevel(int level) { gPlatformLevel.store(level, std::memory_order_relaxed); }

int platformLogLevel() {
  int level = gPlatformLevel.load(std::memory_order_relaxed);
  if (level != kPlatformLevelUnread) return level;
  bool bad = false;
  const int read = static_cast<int>(settings_reader::numberUnreported(
      kPlatformLevelVariable, kMinLevelSetting, kMaxLevelSetting, 3, bad));
  if (gPlatformLevel.compare_exchange_strong(level, read, std::memory_order_relaxed) && bad) {
    settings_reader::warnBadNumber(kPlatformLevelVariable, kMinLevelSetting, kMaxLevelSetting, 3);
  }
  return gPlatformLevel.load(std::memory_order_relaxed);
}

void setLogLevel(int level) { levelSetting().store(level, std::memory_order_relaxed); }
int logLevel() { return levelSetting().load(std::memory_order_relaxed); }

void setLogBufferEnabled(bool enabled) {
  detail::readLogBufferSetting();
  __atomic_store_n(&loc_logger.logBufferEnabled, static_cast<unsigned char>(enabled),
                   __ATOMIC_RELAXED);
}

bool logBufferEnabled() {
  detail::readLogBufferSetting();
  return __atomic_load_n(&loc_logger.logBufferEnabled, __ATOMIC_RELAXED) != 0;
}

ScopedLogSettings::ScopedLogSettings(int level, bool logBuffer)
    : mSavedLevel(logLevel()), mSavedLogBuffer(logBufferEnabled()) {
  setLogLevel(level);
  setLogBufferEnabled(logBuffer);
}

ScopedLogSettings::~ScopedLogSettings() {
  setLogLevel(mSavedLevel);
  setLogBufferEnabled(mSavedLogBuffer);
}

// --- The send time-out ---------------------------------------------------------------------------

namespace KIVO_HOST_INTERNAL detail {
std::atomic<unsigned int> gSendTimeoutMs{1000};
}  // namespace detail

void setIpcSendTimeoutMs(unsigned int timeoutMs) {
  detail::gSendTimeoutMs.store(timeoutMs, std::memory_order_relaxed);
}

unsigned int ipcSendTimeoutMs() { return detail::gSendTimeoutMs.load(std::memory_order_relaxed); }

}  // namespace kivo_host
