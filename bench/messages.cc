/*
 * Builds a table of sample messages on first use and serves it whole, by kind, or as a fixed
 * sixteen-message sequence. The sequence copies its entries from the table through the lookup, so
 * an edit to a table entry reaches both.
 */
#include "messages.h"

#include <stdexcept>

namespace kivo_bench {

namespace {

// Ten network entry lines: the mobile and the wifi network, then eight empty entries.
const char kEntries[] = "4294967297:0\n8589934593:1\n\n\n\n\n\n\n\n\n";

std::vector<Message> makeKinds() {
  // kEntries ends in a newline, so what respondStatus appends after it starts on its own line.
  return {
      {"connection", std::string("connection\n3\n") + kEntries, 1},
      {"gpslock", "gpslock 1", 1},
      {"mncmcc", "mncmcc 460|001|cn", 1},
      {"tac", "tac 1234567", 1},
      {"pyrathrottle", "pyrathrottle 1", 1},
      {"halinit", "halinit", 0},
      {"respondStatus",
       std::string("respondStatus\n1\n3\n") + kEntries + "1234567\n460|001|cn\n1\n", 2},
      {"stopDgnssSource", "stopDgnssSource", 1},
      {"startDgnssSource", "startDgnssSource ntrip.caster.example:2101:user:pass:MOUNT01", 1},
      {"updateDgnssServerNmea",
       "updateDgnssServerNmea $GPGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47",
       1},
      {"unknown", "bogus 1", 0},
  };
}

}  // namespace

const std::vector<Message>& messageKinds() {
  // Never deleted, so references handed out stay valid even during program exit.
  static const std::vector<Message>* const kinds = new std::vector<Message>(makeKinds());
  return *kinds;
}

const Message& messageOfKind(const std::string& kind) {
  for (const Message& message : messageKinds()) {
    if (kind == message.kind) return message;
  }
  // Only names absent from the table get here: "unknown" is itself an entry and returns "bogus 1".
  throw std::invalid_argument("no message kind " + kind);
}

const std::vector<Message>& messageMix() {
  static const std::vector<Message>* const mix = [] {
    auto* messages = new std::vector<Message>();
    // One pass causes 17 notifications: fifteen messages with 1 each, and respondStatus with 2.
    const char* const order[] = {
        "updateDgnssServerNmea", "gpslock",       "updateDgnssServerNmea", "connection",
        "updateDgnssServerNmea", "mncmcc",        "updateDgnssServerNmea", "tac",
        "updateDgnssServerNmea", "gpslock",       "updateDgnssServerNmea", "pyrathrottle",
        "updateDgnssServerNmea", "respondStatus", "updateDgnssServerNmea", "startDgnssSource",
    };
    for (const char* kind : order) messages->push_back(messageOfKind(kind));
    return messages;
  }();
  return *mix;
}

}  // namespace kivo_bench
