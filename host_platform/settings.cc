// The socket root of the host platform's local IPC.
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

}  // namespace kivo_host
