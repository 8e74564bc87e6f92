// The folders on the way to a socket file of the host's local IPC (socket_folder.cc, by the rules
// of folder_trust.cc and endpoint_rules.cc), over real AF_UNIX sockets under a private socket root:
// a name that leaves the socket root, and a folder that another user controls, refused unless the
// setting allows it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "platform/loc_ipc.h"
#include "support/file_test_support.h"
#include "support/ipc_test_support.h"
#include "support/loc_ipc_test_support.h"
#include "support/socket_test_support.h"

namespace {

using kivo_sysinfocache::testing_support::fileExists;
using kivo_sysinfocache::testing_support::hasErrorLine;
using kivo_sysinfocache::testing_support::ipcSend;
using kivo_sysinfocache::testing_support::LocIpcTest;
using kivo_sysinfocache::testing_support::RecordingListener;
using kivo_sysinfocache::testing_support::ScopedUnsafeFolders;
using loc_util::LocIpc;

TEST_F(LocIpcTest, NameThatLeavesTheRootIsRefused) {
  const std::string outside = std::filesystem::path(mRoot.path()).parent_path().string();
  const std::string escapes[] = {"../kivo_escape", "/dev/../../kivo_escape", "/a/..", "..",
                                 "/dev/socket/../../../kivo_escape"};
  for (const std::string& name : escapes) {
    SCOPED_TRACE(name);
    kivo_host::ScopedLogCapture capture;
    auto listener = std::make_shared<RecordingListener>();
    auto recver = LocIpc::getLocIpcLocalRecver(listener, name.c_str());
    EXPECT_TRUE(hasErrorLine(capture, "leaves the socket root"));
    auto sender = LocIpc::getLocIpcLocalSender(name.c_str());
    EXPECT_FALSE(ipcSend(*sender, "out"));
    recver.reset();
    EXPECT_EQ(listener->readyCalls(), 0);
    EXPECT_FALSE(fileExists(outside + "/kivo_escape"));
  }
  // Dots that are not a ".." component are ordinary names.
  for (const std::string name : {"/dev/..kivo", "/dev/.../kivo", "/dev/./kivo_dot"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(kivo_host::endpointNameStaysInRoot(name));
    auto listener = std::make_shared<RecordingListener>();
    auto recver = LocIpc::getLocIpcLocalRecver(listener, name.c_str());
    EXPECT_TRUE(listener->waitReady());
  }
}

TEST_F(LocIpcTest, FolderThatAnotherUserControlsIsRefusedUnlessAllowed) {
  struct Case {
    const char* what;
    mode_t mode;
    bool otherOwner;  // owned by a user that is neither root nor this process's
    bool allow;       // the setting that allows unsafe folders
    bool refused;
  };
  const Case cases[] = {
      {"writable by all", 0777, false, false, true},
      {"writable by all, sticky", 01777, false, false, false},
      {"owned by another user", 0755, true, false, true},
      {"owned by another user, allowed", 0755, true, true, false},
      {"writable by all, allowed", 0777, false, true, false},
      {"group-writable", 0770, false, false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = mRoot.path() + "/unsafe" + std::to_string(index);
    const std::string name = "/unsafe" + std::to_string(index++) + "/inner/kivo";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.otherOwner) {
      if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
      ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
    }
    ScopedUnsafeFolders setting(c.allow);
    kivo_host::ScopedLogCapture capture;
    auto listener = std::make_shared<RecordingListener>();
    auto recver = LocIpc::getLocIpcLocalRecver(listener, name.c_str());
    if (c.refused) {
      EXPECT_TRUE(hasErrorLine(capture, "folder " + folder + " of socket"));
      EXPECT_TRUE(hasErrorLine(capture, "is not safe"));
      EXPECT_FALSE(fileExists(folder + "/inner")) << "nothing is made in an unsafe folder";
      recver.reset();
      EXPECT_EQ(listener->readyCalls(), 0);
    } else {
      EXPECT_TRUE(listener->waitReady());
    }
  }
}

}  // namespace
