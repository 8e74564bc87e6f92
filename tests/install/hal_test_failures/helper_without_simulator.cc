// HalSimulator::start() with a program that does not exist: false at once, and the reason.
#include <kivo_sysinfocache/testing/hal_simulator.h>

#include <cstdio>

int main() {
  kivo_sysinfocache::testing::HalSimulator::Options options;
  options.program = "/nonexistent/sysinfo-hal-sim";
  kivo_sysinfocache::testing::HalSimulator hal(options);
  if (hal.start()) return 0;
  std::fprintf(stderr, "helper_without_simulator: %s\n", hal.error().c_str());
  return 1;
}
