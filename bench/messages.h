// The messages of the HAL side that the benchmarks send: one of every kind the receiver knows, and
// a realistic mix. Plain data, so that the programs that do not link the library (the sd-bus
// comparison) send the same.
#ifndef KIVO_SYSINFOCACHE_BENCH_MESSAGES_H_
#define KIVO_SYSINFOCACHE_BENCH_MESSAGES_H_

#include <string>
#include <vector>

namespace kivo_bench {

// One message of the HAL side and the number of notifications it causes under a mask of all kinds.
struct Message {
  const char* kind;
  std::string text;
  int notifications;
};

// One message of every kind the receiver knows, and one it does not.
const std::vector<Message>& messageKinds();
const Message& messageOfKind(const std::string& kind);
// A realistic burst of the HAL side: mostly NMEA for the correction server and GPS lock changes,
// with the network, MCC/MNC, TAC, throttle reports and a full status response among them.
const std::vector<Message>& messageMix();

}  // namespace kivo_bench

#endif  // KIVO_SYSINFOCACHE_BENCH_MESSAGES_H_
