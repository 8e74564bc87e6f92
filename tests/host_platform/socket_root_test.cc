// The host platform's default socket root: with no root set, socket files go to a private folder
// of the user's (never into "/"), made with mode 0700 and refused when someone else could
// control it; a root that was set is used as it is.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "kivo_host/host_platform.h"
#include "support/fork_test_support.h"
#include "support/private_folder.h"
#include "support/scoped_environment.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets XDG_RUNTIME_DIR (or unsets it, for nullopt) and puts the variable and the socket root
// back on destruction.
class ScopedRuntimeDir {
 public:
  explicit ScopedRuntimeDir(const std::optional<std::string>& dir)
      : mSavedRoot(kivo_host::socketRoot()),
        mWasDefault(kivo_host::socketRootIsDefault()),
        mVariable(std::in_place, "XDG_RUNTIME_DIR", dir) {
    kivo_host::setSocketRoot("");  // the default again, from the variable as it is now
  }
  ~ScopedRuntimeDir() {
    mVariable.reset();  // first: a default root is worked out from the variable
    kivo_host::setSocketRoot(mWasDefault ? std::string() : mSavedRoot);
  }
  ScopedRuntimeDir(const ScopedRuntimeDir&) = delete;
  ScopedRuntimeDir& operator=(const ScopedRuntimeDir&) = delete;

 private:
  std::string mSavedRoot;
  bool mWasDefault;
  std::optional<kivo_sysinfocache::testing_support::ScopedEnvironmentVariable> mVariable;
};

class SocketRootTest : public ::testing::Test {
 protected:
  static mode_t modeOf(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
  }
  // Mode 0700 (mkdtemp): a runtime folder of this user.
  const kivo_sysinfocache::testing_support::PrivateFolder folder{"kivo_socket_root_test"};
  const std::string runtime = folder.path();
};

TEST_F(SocketRootTest, DefaultRootIsAPrivateFolderInTheRuntimeDirNeverTheFileSystemRoot) {
  ScopedRuntimeDir dir(runtime);
  EXPECT_TRUE(kivo_host::socketRootIsDefault());
  const std::string root = runtime + "/kivo_sysinfocache";
  EXPECT_EQ(kivo_host::socketRoot(), root);
  EXPECT_EQ(kivo_host::socketRootProblem(), "");
  EXPECT_EQ(modeOf(root) & 07777, 0700u);
  EXPECT_EQ(kivo_host::socketPathForName("/dev/socket/location/socket_hal"),
            root + "/dev/socket/location/socket_hal");
  EXPECT_EQ(kivo_host::socketPathForName("my-location-client"), root + "/my-location-client");
}

TEST_F(SocketRootTest, DefaultRootWidenedByHandIsMadePrivateAgain) {
  const std::string root = runtime + "/kivo_sysinfocache";
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  ScopedRuntimeDir dir(runtime);
  EXPECT_EQ(kivo_host::socketRootProblem(), "");
  EXPECT_EQ(modeOf(root) & 07777, 0700u);
}

TEST_F(SocketRootTest, DefaultRootGetsItsModeWhateverTheUmask) {
  const std::string root = runtime + "/kivo_sysinfocache";
  {
    const kivo_sysinfocache::testing_support::ScopedUmask umask(0777);
    ScopedRuntimeDir dir(runtime);
    EXPECT_EQ(kivo_host::socketRootProblem(), "");
  }
  EXPECT_EQ(modeOf(root) & 07777, 0700u);
}

TEST_F(SocketRootTest, DefaultRootThatIsNotARealFolderIsRefusedAndNothingIsMadeThere) {
  const std::string elsewhere = runtime + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (runtime + "/kivo_sysinfocache").c_str()), 0);
  ScopedRuntimeDir dir(runtime);
  EXPECT_THAT(kivo_host::socketRootProblem(), HasSubstr("is not a folder"));
  // Fail closed: the paths lead nowhere, not into the folder behind the link.
  EXPECT_THAT(kivo_host::socketPathForName("client"), StartsWith("/dev/null/"));
  // The check of an endpoint says why, in the root's own terms.
  const kivo_host::EndpointCheck check = kivo_host::checkEndpoint("client");
  EXPECT_FALSE(check.usable);
  EXPECT_EQ(check.problem, kivo_host::socketRootProblem());
}

TEST_F(SocketRootTest, RuntimeDirOthersMayEnterIsPassedOver) {
  ASSERT_EQ(::chmod(runtime.c_str(), 0755), 0);
  ScopedRuntimeDir dir(runtime);
  EXPECT_THAT(kivo_host::socketRoot(), ::testing::Not(StartsWith(runtime)));
  EXPECT_NE(kivo_host::socketRoot(), "/");
}

TEST_F(SocketRootTest, RootThatWasSetIsUsedAsItIsTheFileSystemRootIncluded) {
  ScopedRuntimeDir dir(runtime);
  kivo_host::setSocketRoot("/");
  EXPECT_FALSE(kivo_host::socketRootIsDefault());
  EXPECT_EQ(kivo_host::socketRootProblem(), "");
  EXPECT_EQ(kivo_host::socketPathForName("/dev/socket/location/socket_hal"),
            "/dev/socket/location/socket_hal");
  kivo_host::setSocketRoot(runtime + "/mine");
  EXPECT_EQ(kivo_host::socketPathForName("x"), runtime + "/mine/x");
}

// The default root of another user, as a child process running as that user computes it.
std::string defaultRootOfUser(uid_t uid) {
  const std::optional<std::string> text =
      kivo_sysinfocache::testing_support::textFromChild([uid]() -> std::string {
        if (setgid(uid) != 0 || setuid(uid) != 0) return std::string();
        unsetenv("XDG_RUNTIME_DIR");
        kivo_host::setSocketRoot("");
        return kivo_host::socketRoot() + "\n" + kivo_host::socketRootProblem();
      });
  return text ? *text : "pipe failed";
}

TEST_F(SocketRootTest, TwoUsersGetTwoRootsAndAFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  // The default root of a user without a runtime folder is /tmp/kivo_sysinfocache-<uid>: the
  // user ids come from this process's id, so that runs of the suite in parallel (other build
  // trees on the machine) never share these folders.
  const uid_t first = static_cast<uid_t>(61000 + 2 * (::getpid() % 4000));
  const uid_t second = first + 1;
  const std::string firstRoot = "/tmp/kivo_sysinfocache-" + std::to_string(first);
  const std::string secondRoot = "/tmp/kivo_sysinfocache-" + std::to_string(second);
  struct Cleanup {
    std::string a, b;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(a, ignored);
      std::filesystem::remove_all(b, ignored);
    }
  } cleanup{firstRoot, secondRoot};
  std::error_code ignored;
  std::filesystem::remove_all(firstRoot, ignored);
  std::filesystem::remove_all(secondRoot, ignored);

  EXPECT_EQ(defaultRootOfUser(first), firstRoot + "\n");
  EXPECT_EQ(defaultRootOfUser(second), secondRoot + "\n");
  // The second user's folder, taken over by the first: the second refuses it.
  ASSERT_EQ(::chown(secondRoot.c_str(), first, first), 0);
  EXPECT_THAT(defaultRootOfUser(second),
              HasSubstr("belongs to user " + std::to_string(first) + ", not to this user"));
}

}  // namespace
