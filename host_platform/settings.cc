// The socket root of the host platform's local IPC.
#include <cstdlib>
#include <mutex>
#include <string>

#include "kivo_host/host_platform.h"

namespace kivo_host {
namespace {

struct SocketRootSetting {
  std::mutex mutex;
  std::string root;
};

SocketRootSetting& socketRootSetting() {
  static SocketRootSetting* const setting = [] {
    auto* s = new SocketRootSetting();
    const char* env = std::getenv("KIVO_HOST_SOCKET_ROOT");
    s->root = (env != nullptr && *env != '\0') ? env : "/";
    return s;
  }();
  return *setting;
}

}  // namespace

void setSocketRoot(const std::string& root) {
  SocketRootSetting& s = socketRootSetting();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.root = root.empty() ? "/" : root;
}

std::string socketRoot() {
  SocketRootSetting& s = socketRootSetting();
  std::lock_guard<std::mutex> lock(s.mutex);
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
