// A private temporary folder for a test's sockets and files, removed with everything in it. It
// never falls back to a shared place: when no folder can be made, construction throws and the
// test fails. And the process umask for the files a test makes, restored afterwards.
#ifndef KIVO_SYSINFOCACHE_TESTS_SUPPORT_PRIVATE_FOLDER_H_
#define KIVO_SYSINFOCACHE_TESTS_SUPPORT_PRIVATE_FOLDER_H_

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace kivo_sysinfocache {
namespace testing_support {

class PrivateFolder {
 public:
  explicit PrivateFolder(const char* prefix = "kivo_test") {
    std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
    const char* made = mkdtemp(&pattern[0]);
    if (made == nullptr) throw std::runtime_error("cannot make a private folder");
    mPath = made;
  }
  ~PrivateFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

// Sets the process umask; restores it on destruction.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : mSaved(::umask(mask)) {}
  ~ScopedUmask() { ::umask(mSaved); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t mSaved;
};

}  // namespace testing_support
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_SUPPORT_PRIVATE_FOLDER_H_
