// The host platform's tools for tests: log capture, the send hook, the socket file hook and the
// fault injection (their environment variables follow the settings' syntax and bad-value rule of
// kivo_host/host_platform.h, but for the list of KIVO_HOST_ALLOWED_SENDER_UIDS, whose rule is
// given below). Everything here may be called from any thread.
#ifndef KIVO_HOST_TEST_HOOKS_H_
#define KIVO_HOST_TEST_HOOKS_H_

#include <functional>
#include <string>
#include <vector>

#include "kivo_host/host_platform.h"

namespace kivo_host {

// --- Capture for tests --------------------------------------------------------------------------

struct SystemLogLine {
  int priority;
  std::string tag;
  std::string format;  // the format as handed to __android_log_print
  std::string text;    // the formatted text
};

// Records what reaches the log hooks while it lives (one capture at a time). Standard error gets
// nothing while a capture is active unless `echo` is true.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(bool echo = false);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<SystemLogLine> systemLog() const;  // system-log lines written during the capture
  std::vector<LogBufferLine> logBuffer() const;  // inserts made during the capture
  int levelQueries() const;                      // get_tag_log_level calls
  int timestampCalls() const;                    // get_timestamp calls
  void clear();                                  // forgets everything recorded so far
};

// --- A send hook for tests -----------------------------------------------------------------------
//
// While a ScopedSendHook lives, every LocIpc::send calls its hook on the sending thread with the
// peer's socket path and the message, before the message goes out. The hook may block, to hold a
// send open while a test does something else. One hook at a time.

using SendHook = std::function<void(const std::string& path, const std::string& message)>;

class ScopedSendHook {
 public:
  explicit ScopedSendHook(SendHook hook);
  ~ScopedSendHook();
  ScopedSendHook(const ScopedSendHook&) = delete;
  ScopedSendHook& operator=(const ScopedSendHook&) = delete;
};

// --- A socket file hook for tests ---------------------------------------------------------------
//
// While a ScopedSocketFileHook lives, a receiver calls its hook on the creating thread at each step
// below, with the full path concerned, so that a test can act in the window (for instance swap a
// link in) at a known moment. One hook at a time.
enum class SocketFileStep {
  kFolderMade,   // a missing folder was just made, before its mode is set
  kSocketBound,  // the socket was just bound, before its mode is set and it is moved into place
};

using SocketFileHook = std::function<void(SocketFileStep step, const std::string& path)>;

class ScopedSocketFileHook {
 public:
  explicit ScopedSocketFileHook(SocketFileHook hook);
  ~ScopedSocketFileHook();
  ScopedSocketFileHook(const ScopedSocketFileHook&) = delete;
  ScopedSocketFileHook& operator=(const ScopedSocketFileHook&) = delete;
};

// --- Fault injection ----------------------------------------------------------------------------
//
// Tools for fault tests, for the library's own and for the users'. All are off by default. Each
// is read from its environment variable on first use and can be changed at run time by its setter
// (which wins over the environment); ScopedFaultInjection puts all of them back.
//
//   KIVO_HOST_FAIL_EVERY_NTH_SEND=N       every Nth LocIpc::send of the process fails at once,
//                                         without sending anything, with a warning line. Counted
//                                         over all senders, from the first send (or the setter)
//                                         on. 0 or unset: off.
//   KIVO_HOST_DROP_EVERY_NTH_DELIVERY=N   every receiver drops its Nth, 2Nth, ... datagram (counted
//                                         from its creation, over the datagrams it would deliver)
//                                         instead of delivering it, with a warning line. 0 or
//                                         unset: off.
//   KIVO_HOST_DELIVERY_DELAY_MS=MS        every receiver waits MS milliseconds before each
//                                         delivery: a slow client, whose queue fills so that its
//                                         senders wait. Destroying the receiver cuts the wait
//                                         short. 0 or unset: off.
//   KIVO_HOST_ALLOWED_SENDER_UIDS=0,1000  receivers accept a datagram only when the user id that
//                                         the kernel reports with it (SO_PASSCRED,
//                                         SCM_CREDENTIALS) is in this comma-separated list; any
//                                         other datagram is dropped with a warning line. Unset or
//                                         empty: every sender is accepted. An entry that is not a
//                                         user id is ignored with a warning; a list in which none
//                                         is valid accepts no sender. A receiver asks for
//                                         credentials before it binds, so every datagram has
//                                         them; one without credentials (pid 0) comes from
//                                         nobody and is refused. Uid 65534 with a pid is that
//                                         user where the user namespace maps every uid; in
//                                         another namespace, where it may stand for an
//                                         unmappable user, it counts as no credentials. The
//                                         list is kept sorted: a lookup costs a few
//                                         comparisons, however long the list.
//
// The numbers accept 0 to 1000000000; another value of a variable leaves its tool off (with a
// warning line).

// KIVO_HOST_FAIL_EVERY_NTH_SEND; setting it starts the count of sends again.
void setFailEveryNthSend(unsigned int n);
unsigned int failEveryNthSend();
// KIVO_HOST_DROP_EVERY_NTH_DELIVERY.
void setDropEveryNthDelivery(unsigned int n);
unsigned int dropEveryNthDelivery();
// KIVO_HOST_DELIVERY_DELAY_MS.
void setDeliveryDelayMs(unsigned int delayMs);
unsigned int deliveryDelayMs();

// Accepts only datagrams from these user ids (an empty list: none at all).
void setAllowedSenderUids(const std::vector<unsigned int>& uids);
// Accepts datagrams from every sender again (the default).
void acceptAllSenders();
// Whether the sender restriction is on, and whether a datagram from `uid` passes it now.
bool senderUidRestricted();
bool senderUidAllowed(unsigned int uid);

// Reads the four variables again, as on first use, replacing what the setters have set (an unset
// variable turns its tool off). For a test that sets the environment at run time.
void readFaultInjectionEnvironment();

// Saves every fault-injection setting on construction and restores them on destruction.
class ScopedFaultInjection {
 public:
  ScopedFaultInjection();
  ~ScopedFaultInjection();
  ScopedFaultInjection(const ScopedFaultInjection&) = delete;
  ScopedFaultInjection& operator=(const ScopedFaultInjection&) = delete;

 private:
  unsigned int mFailEveryNthSend;
  unsigned int mDropEveryNthDelivery;
  unsigned int mDeliveryDelayMs;
  bool mUidRestricted;
  std::vector<unsigned int> mAllowedUids;
};

}  // namespace kivo_host

#endif  // KIVO_HOST_TEST_HOOKS_H_
