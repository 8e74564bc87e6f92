// The escaping of names in the host platform's lines (logText, socket_util.cc), as the sender, the
// receiver, the folder walk and the fault injection write them.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo_host/fault_injection.h"
#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "platform/loc_ipc.h"
#include "support/file_test_support.h"
#include "support/ipc_test_support.h"
#include "support/loc_ipc_test_support.h"

namespace {

using kivo_sysinfocache::testing_support::ipcSend;
using kivo_sysinfocache::testing_support::LocIpcTest;
using kivo_sysinfocache::testing_support::makeFolders;
using kivo_sysinfocache::testing_support::RecordingListener;
using loc_util::LocIpc;

// The lines that quote a socket path or folder escape the bytes of the name that came from a
// client or a peer (bytes from 0x80 on, such as the C1 control CSI or a bidirectional override,
// and the backslash; the other control bytes are refused in names); the rest of each line is as
// the host writes it for any name.
TEST_F(LocIpcTest, LinesThatQuoteANameEscapeItsBytes) {
  const std::string root = mRoot.path();
  kivo_host::ScopedLogCapture capture;
  // No endpoint at all.
  auto absent = LocIpc::getLocIpcLocalSender("/dev/absent\xc2\x9b[2J\\x");
  EXPECT_FALSE(ipcSend(*absent, "x"));
  // A file that is not a socket in the way.
  const std::string blocked = "/dev/blocked\xe2\x80\xae";
  makeFolders(pathOf(blocked));
  std::fclose(std::fopen(pathOf(blocked).c_str(), "w"));
  auto blockedRecver =
      LocIpc::getLocIpcLocalRecver(std::make_shared<RecordingListener>(), blocked.c_str());
  // A folder of the name that every user may write to.
  const std::string open = "/dev/open\xc2\x85/kivo";
  makeFolders(pathOf(open));
  ASSERT_EQ(::chmod((root + "/dev/open\xc2\x85").c_str(), 0777), 0);
  auto openRecver =
      LocIpc::getLocIpcLocalRecver(std::make_shared<RecordingListener>(), open.c_str());
  // A send that fails on purpose.
  const std::string failing = "/dev/failing\xc2\x9b";
  auto failingRecver =
      LocIpc::getLocIpcLocalRecver(std::make_shared<RecordingListener>(), failing.c_str());
  {
    kivo_host::ScopedFaultInjection restore;
    kivo_host::setFailEveryNthSend(1);
    auto sender = LocIpc::getLocIpcLocalSender(failing.c_str());
    EXPECT_FALSE(ipcSend(*sender, "x"));
  }
  std::vector<std::string> texts;
  for (const kivo_host::SystemLogLine& line : capture.systemLog()) texts.push_back(line.text);
  const std::string expected[] = {
      "no endpoint listening at " + root +
          "/dev/absent\\xc2\\x9b[2J\\\\x (No such file or directory)",
      "cannot bind socket " + root +
          "/dev/blocked\\xe2\\x80\\xae: a file that is not a socket is in "
          "the way",
      "folder " + root + "/dev/open\\xc2\\x85 of socket " + root +
          "/dev/open\\xc2\\x85/kivo is not safe: every user may write to it (a setting, "
          "KIVO_HOST_ALLOW_UNSAFE_FOLDERS=1, allows it)",
      "send 1 (1 bytes to " + root +
          "/dev/failing\\xc2\\x9b) failed on purpose: one send in 1 fails",
  };
  for (const std::string& line : expected) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(std::count_if(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) >= 0x80; }),
              0)
        << text;
  }
}

}  // namespace
