// The usual alternative, measured for comparison: sd-bus through a private dbus-daemon that
// scripts/bench.sh starts for the run. Two figures, each on connections of its own to the bus
// at the address given:
//
// - one-way signals: one connection emits signals whose body is a string, the texts of the
//   library's message mix in turn (the payloads the end-to-end rows carry), another receives them
//   through a match rule on a thread of its own; the rate is the signals over the time from the
//   first emission to the last reception;
// - method call round trip: one connection serves a method that returns its string argument, on
//   a thread of its own, as its experts write it: the method is marked SD_BUS_VTABLE_UNPRIVILEGED,
//   so that no call makes the server ask the bus for the caller's credentials; another connection
//   calls it (sd_bus_call_method) with a request's text and times each call until its reply.
//
// Prints one "key value" line per figure ("dbus_error <text>" and status 1 when the bus cannot
// be used), for scripts/bench.sh.
//
//   kivo_bench_dbus BUS_ADDRESS [signals (200000)] [calls (20000)]
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "percentile.h"

namespace {

constexpr char kPath[] = "/org/kivo/Bench";
constexpr char kInterface[] = "org.kivo.Bench";
constexpr std::size_t kFlushEvery = 256;  // emitted signals queued before a flush

// A bus connection, unreferenced at the end.
class Bus {
 public:
  Bus() = default;
  ~Bus() {
    if (mBus != nullptr) sd_bus_flush_close_unref(mBus);
  }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Connects to the bus at `address` as a client (Hello sent); 0 or a negative errno value.
  int open(const char* address) {
    int r = sd_bus_new(&mBus);
    if (r < 0) return r;
    if ((r = sd_bus_set_address(mBus, address)) < 0) return r;
    if ((r = sd_bus_set_bus_client(mBus, 1)) < 0) return r;
    return sd_bus_start(mBus);
  }
  sd_bus* get() const { return mBus; }

 private:
  sd_bus* mBus = nullptr;
};

void fail(const char* what, int r) { std::printf("dbus_error %s: %s\n", what, std::strerror(-r)); }

// Runs the connection's queue until `stop` is set.
void serve(sd_bus* bus, const std::atomic<bool>& stop) {
  while (!stop.load(std::memory_order_relaxed)) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return;
    if (r == 0) (void)sd_bus_wait(bus, 100000);  // at most 100 ms, so that a stop is seen
  }
}

struct SignalCount {
  uint64_t wanted = 0;
  std::atomic<uint64_t> received{0};
  std::chrono::steady_clock::time_point last;
};

int onSignal(sd_bus_message*, void* data, sd_bus_error*) {
  auto* count = static_cast<SignalCount*>(data);
  if (count->received.load(std::memory_order_relaxed) + 1 == count->wanted) {
    count->last = std::chrono::steady_clock::now();
  }
  count->received.fetch_add(1, std::memory_order_release);
  return 0;
}

int signals(const char* address, uint64_t wanted) {
  Bus receiver, sender;
  int r;
  if ((r = receiver.open(address)) < 0 || (r = sender.open(address)) < 0) {
    fail("cannot connect to the bus", r);
    return 1;
  }
  SignalCount count;
  count.wanted = wanted;
  // The match is installed (AddMatch answered) before the first signal is emitted.
  r = sd_bus_match_signal(receiver.get(), nullptr, nullptr, kPath, kInterface, "Update", &onSignal,
                          &count);
  if (r < 0) {
    fail("cannot add the match", r);
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread thread([&] { serve(receiver.get(), stop); });
  const std::vector<kivo_bench::Message>& mix = kivo_bench::messageMix();
  double bytes = 0;
  for (const kivo_bench::Message& message : mix) bytes += static_cast<double>(message.text.size());
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < wanted && r >= 0; ++i) {
    r = sd_bus_emit_signal(sender.get(), kPath, kInterface, "Update", "s",
                           mix[i % mix.size()].text.c_str());
    if (r >= 0 && (i + 1) % kFlushEvery == 0) r = sd_bus_flush(sender.get());
  }
  if (r >= 0) r = sd_bus_flush(sender.get());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (r >= 0 && count.received.load(std::memory_order_acquire) < wanted &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop.store(true);
  thread.join();
  if (r < 0) {
    fail("cannot emit a signal", r);
    return 1;
  }
  const uint64_t received = count.received.load();
  std::printf("dbus_signals_sent %llu\n", static_cast<unsigned long long>(wanted));
  std::printf("dbus_signals_lost %llu\n", static_cast<unsigned long long>(wanted - received));
  if (received != wanted) return 1;
  const std::chrono::duration<double> elapsed = count.last - start;
  std::printf("dbus_signal_bytes %.6g\n", bytes / static_cast<double>(mix.size()));
  std::printf("dbus_signals_per_s %.6g\n", static_cast<double>(wanted) / elapsed.count());
  return 0;
}

int onEcho(sd_bus_message* call, void*, sd_bus_error*) {
  const char* text = nullptr;
  const int r = sd_bus_message_read(call, "s", &text);
  if (r < 0) return r;
  return sd_bus_reply_method_return(call, "s", text);
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Echo", "s", "s", onEcho, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int calls(const char* address, uint64_t count) {
  Bus server, client;
  int r;
  if ((r = server.open(address)) < 0 || (r = client.open(address)) < 0) {
    fail("cannot connect to the bus", r);
    return 1;
  }
  if ((r = sd_bus_add_object_vtable(server.get(), nullptr, kPath, kInterface, kVtable, nullptr)) <
      0) {
    fail("cannot serve the method", r);
    return 1;
  }
  const char* destination = nullptr;
  if ((r = sd_bus_get_unique_name(server.get(), &destination)) < 0) {
    fail("no unique name", r);
    return 1;
  }
  const std::string serverName = destination;
  std::atomic<bool> stop{false};
  std::thread thread([&] { serve(server.get(), stop); });
  std::vector<double> samples;
  samples.reserve(count);
  const char request[] = "connectBackhaul\n bench_client";
  for (uint64_t i = 0; i < count + 100 && r >= 0; ++i) {  // the first 100 untimed
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, which is a C compound literal
    sd_bus_message* reply = nullptr;
    const auto start = std::chrono::steady_clock::now();
    r = sd_bus_call_method(client.get(), serverName.c_str(), kPath, kInterface, "Echo", &error,
                           &reply, "s", request);
    const std::chrono::duration<double, std::nano> elapsed =
        std::chrono::steady_clock::now() - start;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    if (r >= 0 && i >= 100) samples.push_back(elapsed.count());
  }
  stop.store(true);
  thread.join();
  if (r < 0) {
    fail("a method call failed", r);
    return 1;
  }
  std::printf("dbus_calls %llu\n", static_cast<unsigned long long>(count));
  std::printf("dbus_call_p50_ns %.6g\n", kivo_bench::percentile(samples, 0.50));
  std::printf("dbus_call_p99_ns %.6g\n", kivo_bench::percentile(samples, 0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kivo_bench_dbus BUS_ADDRESS [signals] [calls]\n");
    return 2;
  }
  const uint64_t signalCount = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200000;
  const uint64_t callCount = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 20000;
  if (signalCount == 0 || callCount == 0) {
    std::fprintf(stderr, "usage: kivo_bench_dbus BUS_ADDRESS [signals] [calls]\n");
    return 2;
  }
  const int signalled = signals(argv[1], signalCount);
  const int called = calls(argv[1], callCount);
  return signalled != 0 || called != 0 ? 1 : 0;
}
