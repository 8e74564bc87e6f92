// The socket root of the host platform's local IPC.
#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>

#include "kivo_host/host_platform.h"
#include "kivo_sync/mutex.h"

namespace kivo_host {
namespace {

struct SocketRootSetting {
  explicit SocketRootSetting(std::string initial) : root(std::move(initial)) {}
  kivo_sync::Mutex mutex;
  std::string root KIVO_GUARDED_BY(mutex);
};

SocketRootSetting& socketRootSetting() {
  static SocketRootSetting* const setting = [] {
    const char* env = std::getenv("KIVO_HOST_SOCKET_ROOT");
    return new SocketRootSetting((env != nullptr && *env != '\0') ? env : "/");
  }();
  return *setting;
}

}  // namespace

void setSocketRoot(const std::string& root) {
  SocketRootSetting& s = socketRootSetting();
  kivo_sync::MutexLock lock(s.mutex);
  s.root = root.empty() ? "/" : root;
}

std::string socketRoot() {
  SocketRootSetting& s = socketRootSetting();
  kivo_sync::MutexLock lock(s.mutex);
  return s.root;
}

std::string socketPathForName(const std::string& name) {
  std::string path = socketRoot();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") path.clear();
  if (name.empty() || name.front() != '/') path.push_back('/');
  path += name;
  return path;
}

bool endpointNameStaysInRoot(const std::string& name) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string::npos ? name.size() : slash;
    if (name.compare(start, end - start, "..") == 0) return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

namespace {

std::atomic<bool>& unsafeFoldersSetting() {
  static std::atomic<bool>* const allow = [] {
    const char* env = std::getenv("KIVO_HOST_ALLOW_UNSAFE_FOLDERS");
    return new std::atomic<bool>(env != nullptr && std::string(env) == "1");
  }();
  return *allow;
}

}  // namespace

void setAllowUnsafeSocketFolders(bool allow) {
  unsafeFoldersSetting().store(allow, std::memory_order_relaxed);
}

bool allowUnsafeSocketFolders() { return unsafeFoldersSetting().load(std::memory_order_relaxed); }

}  // namespace kivo_host
