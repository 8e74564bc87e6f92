// The platform's side of the seam to its test tools (test_seam.h).
#include "test_seam.h"

#include <pthread.h>

#include "ipc_faults.h"

namespace kivo_host {
namespace KIVO_HOST_INTERNAL detail {
namespace {

// Set once by the test-support library, never reset.
std::atomic<const test_seam::Hooks*> gHooks{nullptr};

const test_seam::Hooks* hooks() { return gHooks.load(std::memory_order_acquire); }

// The hooks whose locks this thread's fork took: the hooks may be installed between the prepare
// handler and the others, which must then let go only of what prepare took.
thread_local const test_seam::Hooks* tForkHooks = nullptr;

void lockForFork() {
  tForkHooks = hooks();
  if (tForkHooks != nullptr) tForkHooks->lockForFork();
}

void unlockAfterFork() {
  if (tForkHooks != nullptr) tForkHooks->unlockAfterFork();
  tForkHooks = nullptr;
}

}  // namespace

std::atomic<bool> gLogCaptureActive{false};

void captureLevelQuery() {
  if (const test_seam::Hooks* h = hooks()) h->levelQuery();
}

void captureTimestampCall() {
  if (const test_seam::Hooks* h = hooks()) h->timestampCall();
}

bool captureSystemLogLine(int priority, const char* tag, const char* format, const char* text) {
  const test_seam::Hooks* h = hooks();
  return h == nullptr || h->systemLogLine(priority, tag, format, text);
}

void captureLogBufferLine(const char* text, std::size_t length, unsigned long size, int level) {
  if (const test_seam::Hooks* h = hooks()) h->logBufferLine(text, length, size, level);
}

void runSendHook(const std::string& path, const unsigned char* data, unsigned int length) {
  if (const test_seam::Hooks* h = hooks()) h->sendHook(path, data, length);
}

void runSocketFileHook(test_seam::SocketFileStepCode step, const std::string& path) {
  if (const test_seam::Hooks* h = hooks()) h->socketFileHook(step, path);
}

void registerTestSeamForkHandlers() {
  static const bool once = [] {
    ::pthread_atfork(&lockForFork, &unlockAfterFork, &unlockAfterFork);
    return true;
  }();
  (void)once;
}

}  // namespace detail

namespace test_seam {

void install(const Hooks* hooks) {
  const Hooks* none = nullptr;
  detail::gHooks.compare_exchange_strong(none, hooks, std::memory_order_acq_rel);
}

void setLogCaptureActive(bool active) {
  detail::gLogCaptureActive.store(active, std::memory_order_relaxed);
}

void setSendHookArmed(bool armed) {
  if (armed) {
    detail::gSendArmed.fetch_or(detail::kSendHookArmed, std::memory_order_relaxed);
  } else {
    detail::gSendArmed.fetch_and(~detail::kSendHookArmed, std::memory_order_relaxed);
  }
}

}  // namespace test_seam
}  // namespace kivo_host
