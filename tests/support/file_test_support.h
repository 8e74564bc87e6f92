// Files in tests, by plain system calls: the folders on the way to a path made, and what lstat
// says of a path (whether anything is there, its inode, its permission bits), a link never
// followed.
#ifndef KIVO_SYSINFOCACHE_TESTS_SUPPORT_FILE_TEST_SUPPORT_H_
#define KIVO_SYSINFOCACHE_TESTS_SUPPORT_FILE_TEST_SUPPORT_H_

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace kivo_sysinfocache {
namespace testing_support {

// Makes the folders on the way to `path`, not `path` itself.
inline void makeFolders(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
}

inline bool fileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The inode of `path`, or 0 when nothing is there.
inline ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The permission bits of `path` (07777 when nothing is there, which no test expects).
inline mode_t permissionsOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

}  // namespace testing_support
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_SUPPORT_FILE_TEST_SUPPORT_H_
