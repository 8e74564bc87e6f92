// The host platform's tools for tests (kivo_host/test_hooks.h): the log capture, the send hook and
// the socket file hook, which the platform runs through its test seam (test_seam.h). The fault
// injection and the sender access control are the platform's own (kivo_host/fault_injection.h,
// kivo_host/sender_access.h).
#include "kivo_host/test_hooks.h"

#include <memory>
#include <utility>
#include <vector>

#include "kivo_sync/mutex.h"
#include "test_seam.h"

namespace kivo_host {
namespace {

// --- Log capture ---------------------------------------------------------------------------------

// Every field below mutex is guarded by it; the platform's capture flag is written under it too.
struct LogCapture {
  kivo_sync::Mutex mutex;
  bool active KIVO_GUARDED_BY(mutex) = false;
  bool echo KIVO_GUARDED_BY(mutex) = true;
  std::vector<SystemLogLine> systemLog KIVO_GUARDED_BY(mutex);
  std::vector<LogBufferLine> logBuffer KIVO_GUARDED_BY(mutex);
  int levelQueries KIVO_GUARDED_BY(mutex) = 0;
  int timestampCalls KIVO_GUARDED_BY(mutex) = 0;
};

// --- Send hook and socket file hook --------------------------------------------------------------

struct SendHookSlot {
  kivo_sync::Mutex mutex;
  std::shared_ptr<const SendHook> hook KIVO_GUARDED_BY(mutex);
};

struct SocketFileHookSlot {
  kivo_sync::Mutex mutex;
  std::shared_ptr<const SocketFileHook> hook KIVO_GUARDED_BY(mutex);
};

// All of the tools' state, made on first use and leaked: lines may be written until exit.
struct TestTools {
  LogCapture capture;
  SendHookSlot sendHook;
  SocketFileHookSlot socketFileHook;
};

TestTools& tools();

void resetCaptureLocked(LogCapture& c) KIVO_REQUIRES(c.mutex) {
  c.systemLog.clear();
  c.logBuffer.clear();
  c.levelQueries = 0;
  c.timestampCalls = 0;
}

void captureLevelQuery() {
  LogCapture& c = tools().capture;
  kivo_sync::MutexLock lock(c.mutex);
  if (c.active) ++c.levelQueries;
}

void captureTimestampCall() {
  LogCapture& c = tools().capture;
  kivo_sync::MutexLock lock(c.mutex);
  if (c.active) ++c.timestampCalls;
}

bool captureSystemLogLine(int priority, const char* tag, const char* format, const char* text) {
  LogCapture& c = tools().capture;
  kivo_sync::MutexLock lock(c.mutex);
  if (!c.active) return true;
  c.systemLog.push_back(SystemLogLine{priority, tag, format, text});
  return c.echo;
}

void captureLogBufferLine(const char* text, std::size_t length, unsigned long size, int level) {
  LogCapture& c = tools().capture;
  kivo_sync::MutexLock lock(c.mutex);
  if (c.active) c.logBuffer.push_back(LogBufferLine{std::string(text, length), size, level});
}

void runSendHook(const std::string& path, const unsigned char* data, unsigned int length) {
  std::shared_ptr<const SendHook> hook;
  {
    SendHookSlot& slot = tools().sendHook;
    kivo_sync::MutexLock lock(slot.mutex);
    hook = slot.hook;
  }
  // Outside the lock: the hook may block to hold the send open.
  if (hook && *hook) (*hook)(path, std::string(reinterpret_cast<const char*>(data), length));
}

static_assert(static_cast<int>(SocketFileStep::kFolderMade) == test_seam::kStepFolderMade &&
                  static_cast<int>(SocketFileStep::kSocketBound) == test_seam::kStepSocketBound,
              "the seam's step codes are those of SocketFileStep");

void runSocketFileHook(test_seam::SocketFileStepCode step, const std::string& path) {
  std::shared_ptr<const SocketFileHook> hook;
  {
    SocketFileHookSlot& slot = tools().socketFileHook;
    kivo_sync::MutexLock lock(slot.mutex);
    hook = slot.hook;
  }
  if (hook && *hook) (*hook)(static_cast<SocketFileStep>(step), path);
}

// Held across a fork, so that a child's first line or send does not find one locked for good.
// Each is the last lock its holder takes, so their order among themselves does not matter.
void lockForFork() KIVO_NO_THREAD_SAFETY_ANALYSIS {
  TestTools& t = tools();
  t.sendHook.mutex.lock();
  t.socketFileHook.mutex.lock();
  t.capture.mutex.lock();
}

void unlockAfterFork() KIVO_NO_THREAD_SAFETY_ANALYSIS {
  TestTools& t = tools();
  t.capture.mutex.unlock();
  t.socketFileHook.mutex.unlock();
  t.sendHook.mutex.unlock();
}

TestTools& tools() {
  static TestTools* const made = [] {
    auto* t = new TestTools();
    static const test_seam::Hooks kHooks = {
        &captureLevelQuery, &captureTimestampCall, &captureSystemLogLine, &captureLogBufferLine,
        &runSendHook,       &runSocketFileHook,    &lockForFork,          &unlockAfterFork,
    };
    test_seam::install(&kHooks);
    return t;
  }();
  return *made;
}

}  // namespace

ScopedLogCapture::ScopedLogCapture(bool echo) {
  LogCapture& c = tools().capture;
  kivo_sync::MutexLock lock(c.mutex);
  c.echo = echo;
  resetCaptureLocked(c);
  c.active = true;
  test_seam::setLogCaptureActive(true);
}

ScopedLogCapture::~ScopedLogCapture() {
  LogCapture& c = tools().capture;
  kivo_sync::MutexLock lock(c.mutex);
  c.active = false;
  test_seam::setLogCaptureActive(false);
  c.echo = true;
  c.systemLog.clear();
  c.logBuffer.clear();
}

std::vector<SystemLogLine> ScopedLogCapture::systemLog() const {
  LogCapture& c = tools().capture;
  kivo_sync::MutexLock lock(c.mutex);
  return c.systemLog;
}

std::vector<LogBufferLine> ScopedLogCapture::logBuffer() const {
  LogCapture& c = tools().capture;
  kivo_sync::MutexLock lock(c.mutex);
  return c.logBuffer;
}

int ScopedLogCapture::levelQueries() const {
  LogCapture& c = tools().capture;
  kivo_sync::MutexLock lock(c.mutex);
  return c.levelQueries;
}

int ScopedLogCapture::timestampCalls() const {
  LogCapture& c = tools().capture;
  kivo_sync::MutexLock lock(c.mutex);
  return c.timestampCalls;
}

void ScopedLogCapture::clear() {
  LogCapture& c = tools().capture;
  kivo_sync::MutexLock lock(c.mutex);
  resetCaptureLocked(c);
}

ScopedSendHook::ScopedSendHook(SendHook hook) {
  SendHookSlot& slot = tools().sendHook;
  kivo_sync::MutexLock lock(slot.mutex);
  slot.hook = std::make_shared<const SendHook>(std::move(hook));
  test_seam::setSendHookArmed(true);
}

ScopedSendHook::~ScopedSendHook() {
  SendHookSlot& slot = tools().sendHook;
  kivo_sync::MutexLock lock(slot.mutex);
  slot.hook.reset();
  test_seam::setSendHookArmed(false);
}

ScopedSocketFileHook::ScopedSocketFileHook(SocketFileHook hook) {
  SocketFileHookSlot& slot = tools().socketFileHook;
  kivo_sync::MutexLock lock(slot.mutex);
  slot.hook = std::make_shared<const SocketFileHook>(std::move(hook));
}

ScopedSocketFileHook::~ScopedSocketFileHook() {
  SocketFileHookSlot& slot = tools().socketFileHook;
  kivo_sync::MutexLock lock(slot.mutex);
  slot.hook.reset();
}

}  // namespace kivo_host
