// Two attacks on a host receiver, for the reliability figures: a flood of numbered datagrams from
// the host sender (every one must arrive, in order, with resident memory flat), and a stream of
// datagrams that carry file descriptors (delivered, oversize, and from a refused user id) with the
// descriptor table lowered to 256 entries (no descriptor may stay open). Prints one "key value"
// line per figure.
//
//   kivo_flood [datagrams of the flood (2000000)] [datagrams per descriptor case (20000)]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kivo_fd/unique_fd.h"
#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "platform/loc_ipc.h"
#include "support/socket_test_support.h"

namespace {

using kivo_sysinfocache::testing_support::ipcSend;
using kivo_sysinfocache::testing_support::openDescriptorCount;
using kivo_sysinfocache::testing_support::RawSocket;
using kivo_sysinfocache::testing_support::sendWithDescriptors;
using kivo_sysinfocache::testing_support::waitUntil;

// Both runs use this one name. The host sender and receiver take it as it stands, while the raw
// socket in descriptors() needs the path that socketPathForName makes of it.
constexpr char kName[] = "/dev/socket/kivo_flood";

// Finds the "VmRSS:" line and parses what follows its six characters. std::stol skips the blanks
// and stops at the unit, so "VmRSS:   5120 kB" gives 5120. The result is -1 when no such line
// exists.
long residentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Counts the datagrams "<n>" and checks that n runs 0, 1, 2, ... without a gap.
class Counter : public loc_util::ILocIpcListener {
 public:
  // The bytes are copied into a string so that strtoull stops at length. Setting next to n + 1,
  // not one higher than before, counts a gap once: after 0, 1, 5, 6 outOfOrder is 1. The load and
  // store of next are separate steps, so calls must not overlap.
  void onReceive(const char* data, unsigned int length, const loc_util::LocIpcRecver*) override {
    const unsigned long long n = std::strtoull(std::string(data, length).c_str(), nullptr, 10);
    if (n != next.load(std::memory_order_relaxed)) outOfOrder.fetch_add(1);
    next.store(n + 1, std::memory_order_relaxed);
    // Counted last, with release: a reader that acquires the full count also sees the outOfOrder
    // updates made before it.
    received.fetch_add(1, std::memory_order_release);
  }
  std::atomic<unsigned long long> next{0};
  std::atomic<unsigned long long> received{0};
  std::atomic<unsigned long long> outOfOrder{0};
};

// Six significant digits, so a count of 2000000 prints as 2e+06.
void print(const char* key, double value) { std::printf("%s %.6g\n", key, value); }
void print(const char* key, long value) { std::printf("%s %ld\n", key, value); }
// Without this overload an int argument would be ambiguous between double and long.
void print(const char* key, int value) { print(key, static_cast<long>(value)); }

// Sends from a second thread while this one samples memory, then returns 0 only if every send
// succeeded and every number arrived in order.
int flood(unsigned long long count) {
  auto counter = std::make_shared<Counter>();
  auto recver = loc_util::LocIpc::getLocIpcLocalRecver(counter, kName);
  auto sender = loc_util::LocIpc::getLocIpcLocalSender(kName);
  kivo_host::setIpcSendTimeoutMs(30000);  // a send waits for room; only a hang exhausts this
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread hal([&] {
    // Room for the 20 digits of the largest 64-bit number and the terminator, which is not sent.
    char text[24];
    for (unsigned long long i = 0; i < count; ++i) {
      const int length = std::snprintf(text, sizeof text, "%llu", i);
      if (!ipcSend(*sender, std::string_view(text, static_cast<std::size_t>(length)))) {
        // Ends the sampling loop too, which would otherwise wait for a count that can no longer be
        // reached.
        failed.store(true);
        return;
      }
    }
  });
  long rssMin = residentKib();
  long rssMax = rssMin;
  const long rssStart = rssMin;
  // Resident memory after each tenth of the flood: flat once the buffers are touched.
  long rssAtTenth[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  while (counter->received.load(std::memory_order_acquire) < count && !failed.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long rss = residentKib();
    if (rss < rssMin) rssMin = rss;
    if (rss > rssMax) rssMax = rss;
    // Integer division gives the tenths completed: 500000 of 2000000 gives 2, which fills slots 0
    // and 1 if they are still -1. A sample that passes several tenths at once serves them all, and
    // a tenth never sampled prints as -1. A count of 0 never enters the loop, so nothing is
    // divided by it.
    const unsigned long long tenth = counter->received.load() * 10 / count;
    for (unsigned long long t = 0; t < tenth && t < 10; ++t) {
      if (rssAtTenth[t] < 0) rssAtTenth[t] = rss;
    }
  }
  hal.join();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  print("flood_sent", static_cast<double>(count));
  print("flood_send_failed", failed.load() ? 1 : 0);
  print("flood_received", static_cast<double>(counter->received.load()));
  print("flood_lost", static_cast<double>(count - counter->received.load()));
  print("flood_out_of_order", static_cast<double>(counter->outOfOrder.load()));
  print("flood_seconds", elapsed.count());
  print("flood_per_s", static_cast<double>(count) / elapsed.count());
  print("flood_rss_start_kib", rssStart);
  for (int t = 0; t < 10; ++t) {
    const std::string key = "flood_rss_after_tenth_" + std::to_string(t + 1) + "_kib";
    print(key.c_str(), rssAtTenth[t]);
  }
  print("flood_rss_end_kib", residentKib());
  print("flood_rss_min_kib", rssMin);
  print("flood_rss_max_kib", rssMax);
  return failed.load() || counter->received.load() != count || counter->outOfOrder.load() != 0;
}

// Repeats one send loop under three receiver conditions and compares the open descriptors before
// and after each. At four per datagram, a receiver that kept them would fill a table of 256 within
// 64 datagrams.
int descriptors(unsigned long long perCase) {
  const rlimit lowered{256, 256};
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
    std::perror("kivo_flood: setrlimit");
    return 1;
  }
  const std::string path = kivo_host::socketPathForName(kName);
  const kivo_fd::UniqueFd passed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  RawSocket sock;
  (void)sock.setSendBuffer(4 * static_cast<int>(kivo_host::kIpcMaxMessageSize));
  const unsigned int me = static_cast<unsigned int>(::getuid());
  // The field allowed is read only when restrict is set. The last case admits just me + 1, so this
  // process's own datagrams come from a user id that is not on the list.
  const struct {
    const char* key;
    bool restrict;
    unsigned int allowed;
    std::size_t size;
  } cases[] = {
      {"delivered", false, 0, 16},
      {"oversize", false, 0, kivo_host::kIpcMaxMessageSize + 1},
      {"refused_uid", true, me + 1, 16},
  };
  int result = 0;
  kivo_host::ScopedLogCapture quiet;  // one error or warning line per dropped datagram
  for (const auto& c : cases) {
    if (c.restrict) {
      kivo_host::setAllowedSenderUids({c.allowed});
    } else {
      kivo_host::acceptAllSenders();
    }
    auto counter = std::make_shared<Counter>();
    auto recver = loc_util::LocIpc::getLocIpcLocalRecver(counter, kName);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Taken with the receiver already made, and compared with a count taken while it still exists,
    // so its own descriptors cancel out.
    const std::size_t before = openDescriptorCount();
    std::size_t peak = before;
    bool sent = true;
    for (unsigned long long i = 0; i < perCase && sent; ++i) {
      sent = sendWithDescriptors(sock.fd(), path, c.size, passed.get(), 4);
      // Sampled rather than counted on each send: 20000 datagrams give 20 samples.
      if (i % 1000 == 0) {
        const std::size_t now = openDescriptorCount();
        if (now > peak) peak = now;
      }
    }
    // The receiver has taken everything once each datagram was delivered or logged as dropped.
    auto dropped = [&] {
      std::size_t n = 0;
      for (const kivo_host::SystemLogLine& line : quiet.systemLog()) {
        // Tied to the wording of the receiver's log line; if that changes, drops go uncounted and
        // the wait below runs to its 60 seconds.
        if (line.text.find("dropped a datagram") != std::string::npos) ++n;
      }
      return n;
    };
    const bool probed = waitUntil([&] { return counter->received.load() + dropped() >= perCase; },
                                  std::chrono::seconds(60), std::chrono::milliseconds(20));
    // Cleared only after the wait, so that the next case counts its drops from zero.
    quiet.clear();
    const unsigned long long delivered = counter->received.load();
    const std::size_t after = openDescriptorCount();
    // Opened after the count above, so it does not add to it; the open fails if the table is full.
    const kivo_fd::UniqueFd opened(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const std::string prefix = std::string("descriptors_") + c.key + "_";
    print((prefix + "datagrams").c_str(), static_cast<double>(perCase));
    print((prefix + "descriptors_sent").c_str(), static_cast<double>(perCase) * 4);
    print((prefix + "all_sent").c_str(), sent ? 1 : 0);
    print((prefix + "delivered").c_str(), static_cast<double>(delivered));
    print((prefix + "open_before").c_str(), static_cast<double>(before));
    print((prefix + "open_peak").c_str(), static_cast<double>(peak));
    print((prefix + "open_after").c_str(), static_cast<double>(after));
    print((prefix + "can_open_a_file").c_str(), opened.valid() ? 1 : 0);
    if (!sent || !probed || after != before || !opened.valid()) result = 1;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  print("descriptor_table_size", 256);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const unsigned long long count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
    const unsigned long long perCase = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000;
    kivo_sysinfocache::testing_support::ScopedSocketRoot root("kivo_flood");
    kivo_host::ScopedFaultInjection restore;
    // Both results are stored before they are combined, so the descriptor cases run even when the
    // flood has failed.
    const int flooded = flood(count);
    const int attacked = descriptors(perCase);
    return flooded != 0 || attacked != 0 ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo_flood: %s\n", e.what());
    return 1;
  }
}
