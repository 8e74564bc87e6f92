// The host platform's tools for tests (kivo_host/test_hooks.h): the log capture, the send hook and
// the socket file hook. The fault injection is in ipc_faults.cc.
#include "test_hooks_internal.h"

#include <pthread.h>

#include <memory>
#include <utility>
#include <vector>

#include "fork_order.h"
#include "ipc_faults.h"
#include "kivo_sync/mutex.h"

namespace kivo_host {
namespace detail KIVO_HOST_INTERNAL {
// Keeps the state behind the test tools: one log capture and two hook slots, each made on first
// use, leaked and protected by its own mutex. The Scoped classes switch the tools on and off,
// while the capture and run functions are the side that the platform calls. Captured data is
// recorded only while the active flag is set, and tests read it back as copies. A hook is copied
// out of its slot under the lock and called after the lock is released.
std::atomic<bool> gLogCaptureActive{false};
}  // namespace detail

namespace {

// --- Log capture ---------------------------------------------------------------------------------

// Every field below mutex is guarded by it; gLogCaptureActive is written under it too.
struct LogCapture {
  kivo_sync::Mutex mutex;
  bool echo KIVO_GUARDED_BY(mutex) = true;
  std::vector<SystemLogLine> systemLog KIVO_GUARDED_BY(mutex);
  std::vector<LogBufferLine> logBuffer KIVO_GUARDED_BY(mutex);
  int levelQueries KIVO_GUARDED_BY(mutex) = 0;
  int timestampCalls KIVO_GUARDED_BY(mutex) = 0;
};

// Declared early because the fork handlers need it, while its own initializer registers those
// handlers.
LogCapture& logCapture();

// Fork handlers of the capture's lock: held across fork, so that a child's first line does not
// find it locked for good.
void lockCaptureForFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { logCapture().mutex.lock(); }
// Runs in both the parent and the child, since each has its own copy of the mutex that was locked
// before the fork.
void unlockCaptureAfterFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { logCapture().mutex.unlock(); }

LogCapture& logCapture() {
  static LogCapture* const capture = [] {
    auto* made = new LogCapture();  // leaked: lines may be written until exit
    ::pthread_atfork(&lockCaptureForFork, &unlockCaptureAfterFork, &unlockCaptureAfterFork);
    return made;
  }();
  return *capture;
}

// Leaves echo and the active flag alone, so clear can use it in the middle of a capture.
void resetCaptureLocked(LogCapture& c) KIVO_REQUIRES(c.mutex) {
  c.systemLog.clear();
  c.logBuffer.clear();
  c.levelQueries = 0;
  c.timestampCalls = 0;
}

// --- Send hook -----------------------------------------------------------------------------------

struct SendHookSlot {
  kivo_sync::Mutex mutex;
  // Shared ownership keeps a hook alive for a send that has already copied it, even if the slot is
  // emptied meanwhile.
  std::shared_ptr<const SendHook> hook KIVO_GUARDED_BY(mutex);
};

SendHookSlot& sendHookSlot() {
  static SendHookSlot* const slot = [] {
    auto* made = new SendHookSlot();  // leaked: used until exit
    detail::HostForkLocks::add(detail::kForkRankHookSlot, made->mutex);
    return made;
  }();
  return *slot;
}

}  // namespace

namespace detail KIVO_HOST_INTERNAL {

void initLogCapture() { logCapture(); }

void captureLevelQuery() {
  LogCapture& c = logCapture();
  kivo_sync::MutexLock lock(c.mutex);
  // The flag changes only under this mutex, so a call that comes after the capture has ended
  // counts nothing.
  if (logCaptureActive()) ++c.levelQueries;
}

void captureTimestampCall() {
  LogCapture& c = logCapture();
  kivo_sync::MutexLock lock(c.mutex);
  if (logCaptureActive()) ++c.timestampCalls;
}

bool captureSystemLogLine(int priority, const char* tag, const char* format, const char* text) {
  LogCapture& c = logCapture();
  kivo_sync::MutexLock lock(c.mutex);
  // Without a capture the answer is true, so the line still goes to standard error.
  if (!logCaptureActive()) return true;
  c.systemLog.push_back(SystemLogLine{priority, tag, format, text});
  return c.echo;
}

void captureLogBufferLine(const char* text, std::size_t length, unsigned long size, int level) {
  LogCapture& c = logCapture();
  kivo_sync::MutexLock lock(c.mutex);
  // The text is copied by length, so it needs no terminator; size is recorded as given and does
  // not limit the copy.
  if (logCaptureActive())
    c.logBuffer.push_back(LogBufferLine{std::string(text, length), size, level});
}

// Because the hook is called from a copy, it may still be running, or even start, after the
// ScopedSendHook is gone. What it refers to must outlive the sends in flight. An empty
// std::function in the slot is skipped.
void runSendHook(const std::string& path, const unsigned char* data, unsigned int length) {
  std::shared_ptr<const SendHook> hook;
  {
    SendHookSlot& slot = sendHookSlot();
    kivo_sync::MutexLock lock(slot.mutex);
    hook = slot.hook;
  }
  // Outside the lock: the hook may block to hold the send open.
  if (hook && *hook) (*hook)(path, std::string(reinterpret_cast<const char*>(data), length));
}

}  // namespace detail

ScopedLogCapture::ScopedLogCapture(bool echo) {
  LogCapture& c = logCapture();
  kivo_sync::MutexLock lock(c.mutex);
  c.echo = echo;
  resetCaptureLocked(c);
  // Set last and under the lock, so the first recorded line meets the new echo setting and empty
  // lists.
  detail::gLogCaptureActive.store(true, std::memory_order_relaxed);
}

// Drops the recorded lines, so a test has to fetch its results before this runs. The two counts
// stay until the next capture resets them.
ScopedLogCapture::~ScopedLogCapture() {
  LogCapture& c = logCapture();
  kivo_sync::MutexLock lock(c.mutex);
  detail::gLogCaptureActive.store(false, std::memory_order_relaxed);
  c.echo = true;
  c.systemLog.clear();
  c.logBuffer.clear();
}

std::vector<SystemLogLine> ScopedLogCapture::systemLog() const {
  LogCapture& c = logCapture();
  kivo_sync::MutexLock lock(c.mutex);
  // The copy is made before the lock is released, so other threads may go on recording while the
  // test reads it.
  return c.systemLog;
}

std::vector<LogBufferLine> ScopedLogCapture::logBuffer() const {
  LogCapture& c = logCapture();
  kivo_sync::MutexLock lock(c.mutex);
  return c.logBuffer;
}

int ScopedLogCapture::levelQueries() const {
  LogCapture& c = logCapture();
  kivo_sync::MutexLock lock(c.mutex);
  return c.levelQueries;
}

int ScopedLogCapture::timestampCalls() const {
  LogCapture& c = logCapture();
  kivo_sync::MutexLock lock(c.mutex);
  return c.timestampCalls;
}

// Recording goes on afterwards with the same echo setting.
void ScopedLogCapture::clear() {
  LogCapture& c = logCapture();
  kivo_sync::MutexLock lock(c.mutex);
  resetCaptureLocked(c);
}

ScopedSendHook::ScopedSendHook(SendHook hook) {
  SendHookSlot& slot = sendHookSlot();
  kivo_sync::MutexLock lock(slot.mutex);
  slot.hook = std::make_shared<const SendHook>(std::move(hook));
  // Only this hook's bit is set, so other bits in the shared flag survive.
  detail::gSendArmed.fetch_or(detail::kSendHookArmed, std::memory_order_relaxed);
}

ScopedSendHook::~ScopedSendHook() {
  SendHookSlot& slot = sendHookSlot();
  kivo_sync::MutexLock lock(slot.mutex);
  // A send that still sees the bit set after this finds an empty slot and runs nothing.
  slot.hook.reset();
  detail::gSendArmed.fetch_and(~detail::kSendHookArmed, std::memory_order_relaxed);
}

}  // namespace kivo_host

// --- Socket file hook ----------------------------------------------------------------------------

namespace loc_util {
namespace host_ipc KIVO_HOST_INTERNAL {
namespace {

struct SocketFileHookSlot {
  kivo_sync::Mutex mutex;
  std::shared_ptr<const kivo_host::SocketFileHook> hook KIVO_GUARDED_BY(mutex);
};

SocketFileHookSlot& socketFileHookSlot() {
  static SocketFileHookSlot* const slot = [] {
    auto* made = new SocketFileHookSlot();  // leaked: used until exit
    kivo_host::detail::HostForkLocks::add(kivo_host::detail::kForkRankHookSlot, made->mutex);
    return made;
  }();
  return *slot;
}

}  // namespace

// Calling outside the lock also lets the hook install or remove a socket file hook itself without
// deadlocking on the slot's mutex.
void runSocketFileHook(kivo_host::SocketFileStep step, const std::string& path) {
  std::shared_ptr<const kivo_host::SocketFileHook> hook;
  {
    SocketFileHookSlot& slot = socketFileHookSlot();
    kivo_sync::MutexLock lock(slot.mutex);
    hook = slot.hook;
  }
  if (hook && *hook) (*hook)(step, path);
}

}  // namespace host_ipc
}  // namespace loc_util

namespace kivo_host {

// Unlike the send hook, this one has no armed bit: runSocketFileHook takes the lock and looks in
// the slot on each call. A second hook replaces the first.
ScopedSocketFileHook::ScopedSocketFileHook(SocketFileHook hook) {
  loc_util::host_ipc::SocketFileHookSlot& slot = loc_util::host_ipc::socketFileHookSlot();
  kivo_sync::MutexLock lock(slot.mutex);
  slot.hook = std::make_shared<const SocketFileHook>(std::move(hook));
}

ScopedSocketFileHook::~ScopedSocketFileHook() {
  loc_util::host_ipc::SocketFileHookSlot& slot = loc_util::host_ipc::socketFileHookSlot();
  kivo_sync::MutexLock lock(slot.mutex);
  // Empties the slot whichever hook is in it; an earlier hook does not come back.
  slot.hook.reset();
}

}  // namespace kivo_host
