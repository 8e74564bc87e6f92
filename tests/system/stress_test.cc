// The HAL channel under load over real sockets: a HAL-side peer sends a long mixed stream (every
// kind of message, full status responses, "halinit" storms) as fast as the socket takes it,
// while eight threads read every getter, another thread sends status and backhaul requests, and
// the client re-subscribes now and then.
//
// Every value a message carries encodes the message's sequence number, so that a reader can tell
// that a value it saw was carried by some message of the stream and that values never go back.
//
// Exactness. A datagram still queued in the socket of a receiver that a re-subscription replaces
// is lost with that socket, so re-subscriptions happen at quiescent points: after each phase of
// the stream the HAL side waits until the last message of the phase has been notified (delivery
// is in order, so everything before it has been applied), then the client re-subscribes under the
// same name, with the mask of the next phase, and only then does the next phase start. Readers
// and requesters keep running through it. The HAL side's sends wait for room in the client's
// queue (the host sender waits up to ipcSendTimeoutMs), and every send result is checked, so the
// callback count of each kind must equal the number of messages of that kind sent while the mask
// held it, exactly.
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "kivo_sysinfocache/kivo_sysinfocache.h"
#include "platform/loc_ipc.h"
#include "platform/log.h"
#include "support/channel_test_support.h"
#include "support/ipc_test_support.h"
#include "support/socket_test_support.h"
#include "support/wait_test_support.h"

#if defined(__SANITIZE_THREAD__)
#define KIVO_STRESS_TSAN 1
#elif defined(__SANITIZE_ADDRESS__)
#define KIVO_STRESS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KIVO_STRESS_TSAN 1
#elif __has_feature(address_sanitizer)
#define KIVO_STRESS_ASAN 1
#endif
#endif

namespace kivo_sysinfocache {
namespace {

using Peer = SysInfoCacheHalChannelTestPeer;
using testing_support::ipcSend;
using testing_support::kAllKinds;
using testing_support::kHalSocketName;
using testing_support::RawEndpoint;
using testing_support::ScopedSendTimeout;
using testing_support::ScopedSocketRoot;
using testing_support::waitUntil;
using Clock = std::chrono::steady_clock;

// Messages of the stream: 300,000 in a plain build, fewer where every step is slower: 100,000 on
// the 32-bit ARM device (or its emulator) and under AddressSanitizer, 30,000 under
// ThreadSanitizer.
#if defined(KIVO_STRESS_TSAN)
constexpr std::size_t kMessages = 30000;
#elif defined(KIVO_STRESS_ASAN) || defined(__arm__)
constexpr std::size_t kMessages = 100000;
#else
constexpr std::size_t kMessages = 300000;
#endif
constexpr int kPhases = 12;
constexpr int kReaders = 8;
constexpr std::size_t kStormEvery = 1000;  // a "halinit" storm after this many messages
constexpr int kStormSize = 25;
constexpr auto kWait = std::chrono::seconds(120);  // generous: only a hang runs into it
constexpr uint64_t kHandleStride = 16;             // handle = sequence * 16 + entry index
constexpr const char* kClient = "stress";
const char* const kCountries[] = {"de", "fr", "us"};

enum Kind {
  kTac,
  kMccMnc,
  kGpsLock,
  kThrottle,
  kDgnssStart,
  kNmea,
  kDgnssStop,
  kConnection,
  kStatus,
  kHalinit,
  kKindCount,
};

// The mask of each phase; every mask holds the NMEA kind, the end-of-phase marker.
uint32_t maskOfPhase(int phase) {
  switch (phase % 4) {
    case 1:
      return kAllKinds & ~(SYSINFO_TAC | SYSINFO_GPS_LOCK);
    case 3:
      return kAllKinds & ~(SYSINFO_CONNECTION_STATUS | SYSINFO_MCC_MNC | SYSINFO_DGNSS_STOP);
    default:
      return kAllKinds;
  }
}

int bitIndex(uint32_t bit) {
  for (int i = 0; i < 8; ++i) {
    if (bit == (1u << i)) return i;
  }
  return -1;
}

// ---- The planned stream -------------------------------------------------------------------------

struct Message {
  Kind kind;
  std::string text;
};

// What the stream carries, per sequence number (the index of the message, from 1; 0 is the
// status response of the handshake), and what the cache must hold at its end.
struct Plan {
  std::vector<std::vector<Message>> phases;
  std::vector<uint8_t> carriesTac, carriesMccMnc, carriesNtrip, carriesNmea, carriesReport;
  std::array<uint64_t, 8> expectedNotifications{};  // by bit index
  std::size_t messages = 0;
  std::size_t halinits = 0;
  std::array<std::size_t, kKindCount> sentByKind{};
  // The final values.
  std::string tac, mccMnc, country, ntrip, nmea;
  uint64_t activeHandle = kNoNetworkHandle;
  uint64_t lastSet = 0, setBefore = 0;
  bool gpsUnlocked = false, throttle = true, stopped = false;
};

std::string entries(uint64_t seq) {
  std::string text;
  for (uint64_t i = 0; i < 10; ++i) {
    text += std::to_string(seq * kHandleStride + i) + ":" + std::to_string(i % 2) + "\n";
  }
  return text;
}

std::string statusResponse(uint64_t seq, int gpsLock, uint64_t set) {
  return "respondStatus\n" + std::to_string(gpsLock) + "\n" + std::to_string(set) + "\n" +
         entries(seq) + std::to_string(seq) + "\n262|" + std::to_string(seq) + "|" +
         kCountries[seq % 3] + "\n1";
}

Plan makePlan() {
  Plan plan;
  const std::size_t total = kMessages + kMessages / kStormEvery * kStormSize + kPhases;
  for (auto* carriers : {&plan.carriesTac, &plan.carriesMccMnc, &plan.carriesNtrip,
                         &plan.carriesNmea, &plan.carriesReport}) {
    carriers->assign(total + 2, 0);
  }
  // The handshake's status response, sequence 0.
  plan.carriesTac[0] = plan.carriesMccMnc[0] = plan.carriesReport[0] = 1;
  plan.lastSet = 3;

  uint32_t random = 12345;
  const auto next = [&random] {
    random = random * 1103515245u + 12345u;
    return (random >> 16) & 0x7fff;
  };
  uint64_t seq = 0;
  const std::size_t perPhase = kMessages / kPhases;
  for (int phase = 0; phase < kPhases; ++phase) {
    const uint32_t mask = maskOfPhase(phase);
    std::vector<Message> messages;
    const auto add = [&](Kind kind, std::string text, uint32_t notifies1, uint32_t notifies2) {
      messages.push_back(Message{kind, std::move(text)});
      ++plan.sentByKind[kind];
      for (const uint32_t bit : {notifies1, notifies2}) {
        if (bit != 0 && (mask & bit) != 0) ++plan.expectedNotifications[bitIndex(bit)];
      }
    };
    const std::size_t count =
        phase + 1 == kPhases ? kMessages - perPhase * (kPhases - 1) : perPhase;
    for (std::size_t i = 0; i < count; ++i) {
      ++seq;
      if (seq % kStormEvery == 0) {
        for (int s = 0; s < kStormSize; ++s) add(kHalinit, "halinit", 0, 0);
        plan.halinits += kStormSize;
      }
      const std::string n = std::to_string(seq);
      const char* country = kCountries[seq % 3];
      const unsigned pick = next() % 100;
      if (pick < 14) {
        add(kTac, "tac " + n, SYSINFO_TAC, 0);
        plan.carriesTac[seq] = 1;
        plan.tac = n;
      } else if (pick < 28) {
        add(kMccMnc, "mncmcc 262|" + n + "|" + country, SYSINFO_MCC_MNC, 0);
        plan.carriesMccMnc[seq] = 1;
        plan.mccMnc = "262|" + n;
        plan.country = country;
      } else if (pick < 40) {
        add(kGpsLock, "gpslock " + std::to_string(seq % 2), SYSINFO_GPS_LOCK, 0);
        plan.gpsUnlocked = seq % 2 == 0;
      } else if (pick < 50) {
        add(kThrottle, "pyrathrottle " + std::to_string(seq % 2), SYSINFO_PYRA_THROTTLE, 0);
        plan.throttle = seq % 2 != 0;
      } else if (pick < 60) {
        add(kDgnssStart, "startDgnssSource caster:" + n, SYSINFO_DGNSS_START, 0);
        plan.carriesNtrip[seq] = 1;
        plan.ntrip = "startDgnssSource caster:" + n;
      } else if (pick < 72) {
        add(kNmea, "updateDgnssServerNmea $GPGGA," + n, SYSINFO_DGNSS_NMEA, 0);
        plan.carriesNmea[seq] = 1;
        plan.nmea = "updateDgnssServerNmea $GPGGA," + n;
      } else if (pick < 76) {
        add(kDgnssStop, "stopDgnssSource", SYSINFO_DGNSS_STOP, 0);
        plan.stopped = true;
      } else {
        const uint64_t set = 1 + seq % 3;
        plan.setBefore = plan.lastSet;
        plan.lastSet = set;
        plan.carriesReport[seq] = 1;
        plan.activeHandle = seq * kHandleStride + ((set & 2) != 0 ? 9 : 8);
        if (pick < 94) {
          add(kConnection, "connection\n" + std::to_string(set) + "\n" + entries(seq),
              SYSINFO_CONNECTION_STATUS, 0);
        } else {
          const int gpsLock = static_cast<int>(seq % 2);
          add(kStatus, statusResponse(seq, gpsLock, set), SYSINFO_GPS_LOCK,
              SYSINFO_CONNECTION_STATUS);
          plan.gpsUnlocked = gpsLock == 0;
          plan.carriesTac[seq] = plan.carriesMccMnc[seq] = 1;
          plan.tac = n;
          plan.mccMnc = "262|" + n;
          plan.country = country;
        }
      }
    }
    // The end-of-phase marker.
    ++seq;
    add(kNmea, "updateDgnssServerNmea $GPGGA," + std::to_string(seq), SYSINFO_DGNSS_NMEA, 0);
    plan.carriesNmea[seq] = 1;
    plan.nmea = "updateDgnssServerNmea $GPGGA," + std::to_string(seq);
    plan.messages += messages.size();
    plan.phases.push_back(std::move(messages));
  }
  return plan;
}

// ---- What the callback and the HAL side count ---------------------------------------------------

struct Counters {
  std::array<std::atomic<uint64_t>, 8> notifications{};
  std::atomic<uint64_t> badBits{0};
};

Counters* gCounters = nullptr;

void countingCallback(sysInfoType bit) {
  Counters& c = *gCounters;
  const int index = bitIndex(bit);
  if (index < 0) {
    ++c.badBits;
    return;
  }
  ++c.notifications[static_cast<std::size_t>(index)];
}

// ---- The readers --------------------------------------------------------------------------------

// The sequence number after `prefix` in `text`, when text is exactly prefix + a decimal number.
bool sequenceOf(const std::string& text, const std::string& prefix, uint64_t* seq) {
  if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0) return false;
  uint64_t value = 0;
  for (std::size_t i = prefix.size(); i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  *seq = value;
  return true;
}

class Reader {
 public:
  explicit Reader(const Plan& plan) : mPlan(plan) {}

  void run(const std::atomic<bool>& stop) {
    ISysInfoCache* cache = getSysInfoCache();
    while (!stop.load(std::memory_order_relaxed) && mError.empty()) {
      checkText("getTac", cache->getTac(), "", mPlan.carriesTac, mTac);
      checkText("getMccMnc", cache->getMccMnc(), "262|", mPlan.carriesMccMnc, mMccMnc);
      checkText("getNtripParams", cache->getNtripParams(),
                "startDgnssSource caster:", mPlan.carriesNtrip, mNtrip, true);
      checkText("getDgnssNmea", cache->getDgnssNmea(), "updateDgnssServerNmea $GPGGA,",
                mPlan.carriesNmea, mNmea, true);
      const std::string country = cache->getCountry();
      if (country != "de" && country != "fr" && country != "us") fail("getCountry", country);
      checkHandle(cache->getActiveHandle());
      const bool stopped = cache->isDgnssSourceStopped();
      if (mStopped && !stopped) fail("isDgnssSourceStopped", "false after true");
      mStopped = stopped;
      if (!cache->isConnectionStatusKnown()) fail("isConnectionStatusKnown", "false");
      // The others have no value to check on their own; they must answer all the same.
      (void)cache->isMobileStatusChanged();
      (void)cache->isWifiStatusChanged();
      (void)cache->isConnected();
      (void)cache->isGpsUnlocked();
      (void)cache->isWifiConnected();
      (void)cache->isMobileConnected();
      (void)cache->getPyraThrottleStatus();
      ++mRounds;
      std::this_thread::yield();
    }
  }

  const std::string& error() const { return mError; }
  uint64_t rounds() const { return mRounds; }

 private:
  void fail(const char* getter, const std::string& value) {
    if (mError.empty()) mError = std::string(getter) + " answered \"" + value + "\"";
  }

  // A value that encodes the sequence number of a message that carried it, never below the
  // last one this reader saw.
  void checkText(const char* getter, const std::string& value, const std::string& prefix,
                 const std::vector<uint8_t>& carriers, uint64_t& last, bool emptyAtFirst = false) {
    if (value.empty() && emptyAtFirst && last == 0) return;
    uint64_t seq = 0;
    if (!sequenceOf(value, prefix, &seq) || seq >= carriers.size() || carriers[seq] == 0) {
      fail(getter, value + " (carried by no message)");
    } else if (seq < last) {
      fail(getter, value + " after sequence " + std::to_string(last));
    } else {
      last = seq;
    }
  }

  void checkHandle(uint64_t handle) {
    if (handle == kNoNetworkHandle) return;  // between a report's set and its entries
    const uint64_t seq = handle / kHandleStride;
    if (handle % kHandleStride >= 10 || seq >= mPlan.carriesReport.size() ||
        mPlan.carriesReport[seq] == 0) {
      fail("getActiveHandle", std::to_string(handle) + " (carried by no report)");
    } else if (handle < mHandle) {
      fail("getActiveHandle", std::to_string(handle) + " after " + std::to_string(mHandle));
    } else {
      mHandle = handle;
    }
  }

  const Plan& mPlan;
  std::string mError;
  uint64_t mRounds = 0;
  uint64_t mTac = 0, mMccMnc = 0, mNtrip = 0, mNmea = 0, mHandle = 0;
  bool mStopped = false;
};

// ---- The HAL side's inbox -----------------------------------------------------------------------

struct Inbox {
  std::atomic<uint64_t> forcedStatusRequests{0};  // "requestStatus 1 stress"
  std::atomic<uint64_t> connects{0};
  std::atomic<uint64_t> disconnects{0};
  std::atomic<uint64_t> others{0};

  void take(const std::string& request) {
    if (request == std::string("requestStatus 1 ") + kClient) {
      ++forcedStatusRequests;
    } else if (request == std::string("connectBackhaul\n ") + kClient) {
      ++connects;
    } else if (request == std::string("disconnectBackhaul\n ") + kClient) {
      ++disconnects;
    } else if (request != std::string("requestStatus 0 ") + kClient) {
      ++others;  // a handshake request may still come before the handshake ended
    }
  }
};

// The stress run's phases, each a step of the test: the set-up and handshake, the threads that
// load the channel, the stream itself, the stop, and the checks.
class ChannelStress : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every datagram is checked against its sender's user id, under load: none may be lost to it.
    kivo_host::setAllowedSenderUids({static_cast<unsigned int>(::getuid())});
    gCounters = &counters;
  }
  void TearDown() override {
    channel.reset();
    gCounters = nullptr;
  }

  // Subscribes and ends the handshake with a status response, so that from here on only forced
  // requests reach the HAL side.
  void subscribeAndEndTheHandshake() {
    ASSERT_GE(plan.messages, kMessages);
    ASSERT_TRUE(hal.bound());
    std::string name = kClient;
    ASSERT_TRUE(channel->subscribeClient(name, kAllKinds, &countingCallback));
    ASSERT_TRUE(hal.receive().has_value()) << "no status request of the handshake";
    ASSERT_TRUE(ipcSend(*toClient, statusResponse(0, 1, 3)));
    ASSERT_TRUE(Peer::waitForHandshakeDone(channel.get()));
    for (auto& n : counters.notifications) n = 0;
  }

  // The HAL side's inbox, the readers of every getter, the requester, and the re-subscriber, which
  // re-subscribes when the stream has reached a quiescent point (the stream asks once per phase
  // after the first, and once more to stop it early).
  void startTheLoad() {
    halReader = std::thread([this] {
      while (!stop.load()) {
        if (auto request = hal.receive(std::chrono::milliseconds(20))) inbox.take(*request);
      }
    });
    for (int i = 0; i < kReaders; ++i) {
      readers.push_back(std::make_unique<Reader>(plan));
      readerThreads.emplace_back([this, reader = readers.back().get()] { reader->run(stop); });
    }
    requester = std::thread([this] {
      for (uint64_t i = 0; !stopRequests.load(); ++i) {
        const bool force = i % 2 == 0;
        channel->requestStatusUpdate("ignored", force);
        if (force) ++forcedRequests;
        if (i % 2 == 0) {
          if (channel->requestConnectBackhaul(kClient))
            ++connectsSent;
          else
            ++failedRequests;
        } else {
          if (channel->requestDisconnectBackhaul(kClient))
            ++disconnectsSent;
          else
            ++failedRequests;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    resubscriber = std::thread([this] {
      for (int phase = 1; phase < kPhases; ++phase) {
        if (!resubscribeAsked.waitFor(phase, kWait) || stopResubscriber.load()) return;
        std::string sameName = kClient;
        channel->subscribeClient(sameName, maskOfPhase(phase), &countingCallback);
        resubscribed.signal();
      }
    });
  }

  // Sends the plan phase after phase, each after the re-subscription that the phase asked for,
  // and waits for the phase's last message, an NMEA text, to be notified. False on a hang.
  bool streamThePhases() {
    const auto start = Clock::now();
    bool hung = false;
    for (int phase = 0; phase < kPhases && !hung; ++phase) {
      if (phase > 0) {
        resubscribeAsked.signal();
        hung = !resubscribed.waitFor(phase, kWait);
      }
      for (const Message& message : plan.phases[static_cast<std::size_t>(phase)]) {
        if (!ipcSend(*toClient, message.text)) ++failedSends;
        if (message.kind == kNmea) ++nmeaSent;
      }
      hung = hung || !waitUntil(
                         [&] {
                           return counters.notifications[static_cast<std::size_t>(
                                      bitIndex(SYSINFO_DGNSS_NMEA))] >= nmeaSent;
                         },
                         kWait);
    }
    streamSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    return !hung;
  }

  // Stops the requester and, once the HAL side has every request it was sent, the rest.
  void stopTheLoad() {
    stopRequests = true;
    requester.join();
    EXPECT_TRUE(waitUntil(
        [&] {
          return inbox.forcedStatusRequests == plan.halinits + forcedRequests &&
                 inbox.connects == connectsSent && inbox.disconnects == disconnectsSent;
        },
        kWait))
        << "requests still missing at the HAL side";
    stop = true;
    for (std::thread& t : readerThreads) t.join();
    halReader.join();
    stopResubscriber = true;
    resubscribeAsked.signal();
    resubscriber.join();
  }

  // Nothing lost, nothing extra, per kind.
  void expectNothingLostOrExtra() {
    EXPECT_EQ(failedSends, 0u);
    EXPECT_EQ(counters.badBits, 0u);
    const char* const bitNames[] = {"connection", "gps lock",    "mcc/mnc",    "tac",
                                    "throttle",   "dgnss start", "dgnss stop", "nmea"};
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(counters.notifications[i].load(), plan.expectedNotifications[i])
          << "notifications of kind " << bitNames[i];
    }
    EXPECT_EQ(failedRequests, 0u);
    EXPECT_EQ(inbox.forcedStatusRequests.load(), plan.halinits + forcedRequests.load());
    EXPECT_EQ(inbox.connects.load(), connectsSent.load());
    EXPECT_EQ(inbox.disconnects.load(), disconnectsSent.load());
    EXPECT_EQ(inbox.others.load(), 0u);
  }

  // Every reader saw only carried values, in order. Returns the getter rounds of them all.
  uint64_t expectReadersSawOnlyCarriedValues() {
    uint64_t rounds = 0;
    for (const auto& reader : readers) {
      EXPECT_EQ(reader->error(), "");
      EXPECT_GT(reader->rounds(), 0u);
      rounds += reader->rounds();
    }
    return rounds;
  }

  // The cache ends with the last values sent.
  void expectTheLastValuesInTheCache() {
    ISysInfoCache* cache = getSysInfoCache();
    EXPECT_EQ(cache->getTac(), plan.tac);
    EXPECT_EQ(cache->getMccMnc(), plan.mccMnc);
    EXPECT_EQ(cache->getCountry(), plan.country);
    EXPECT_EQ(cache->getNtripParams(), plan.ntrip);
    EXPECT_EQ(cache->getDgnssNmea(), plan.nmea);
    EXPECT_EQ(cache->getActiveHandle(), plan.activeHandle);
    EXPECT_EQ(cache->isGpsUnlocked(), plan.gpsUnlocked);
    EXPECT_EQ(cache->getPyraThrottleStatus(), plan.throttle);
    EXPECT_EQ(cache->isDgnssSourceStopped(), plan.stopped);
    EXPECT_EQ(cache->isMobileConnected(), (plan.lastSet & 1) != 0);
    EXPECT_EQ(cache->isWifiConnected(), (plan.lastSet & 2) != 0);
    EXPECT_EQ(cache->isMobileStatusChanged(), ((plan.lastSet ^ plan.setBefore) & 1) != 0);
    EXPECT_EQ(cache->isWifiStatusChanged(), ((plan.lastSet ^ plan.setBefore) & 2) != 0);
  }

  // No warning or error of the library's own.
  void expectNoWarningOfTheLibrary() const {
    for (const kivo_host::SystemLogLine& line : capture.systemLog()) {
      if (line.tag == log::kTag) {
        EXPECT_LT(line.priority, KIVO_LOG_PRIORITY_WARN) << line.text;
      }
    }
  }

  void report(uint64_t rounds) {
    std::printf(
        "stress: %zu messages (%zu halinit) in %d phases, %d re-subscriptions, %.2f s; "
        "%llu forced status and %llu backhaul requests; %d readers, %llu getter rounds\n",
        plan.messages, plan.halinits, kPhases, kPhases - 1, streamSeconds,
        static_cast<unsigned long long>(forcedRequests.load()),
        static_cast<unsigned long long>(connectsSent.load()) +
            static_cast<unsigned long long>(disconnectsSent.load()),
        kReaders, static_cast<unsigned long long>(rounds));
    RecordProperty("messages", static_cast<int>(plan.messages));
  }

  const Plan plan = makePlan();
  ScopedSocketRoot root;
  kivo_host::ScopedLogCapture capture;  // quiet; checked for the library's warnings at the end
  kivo_host::ScopedFaultInjection faults;
  ScopedSendTimeout longWait{30000};  // sends wait for room; only a hang exhausts this
  Counters counters;
  RawEndpoint hal{kHalSocketName};
  OwnedChannel channel = makeChannel();
  std::shared_ptr<loc_util::LocIpcSender> toClient =
      loc_util::LocIpc::getLocIpcLocalSender(kClient);

  std::atomic<bool> stop{false};
  Inbox inbox;
  std::thread halReader;
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<std::thread> readerThreads;
  std::atomic<bool> stopRequests{false};
  std::atomic<uint64_t> forcedRequests{0}, connectsSent{0}, disconnectsSent{0}, failedRequests{0};
  std::thread requester;
  testing_support::Event resubscribeAsked;
  testing_support::Event resubscribed;  // one signal per phase subscribed for
  std::atomic<bool> stopResubscriber{false};
  std::thread resubscriber;
  uint64_t failedSends = 0;
  uint64_t nmeaSent = 0;
  double streamSeconds = 0;
};

TEST_F(ChannelStress, MixedStreamWithReadersRequestsAndResubscriptions) {
  subscribeAndEndTheHandshake();
  if (HasFatalFailure()) return;
  startTheLoad();
  EXPECT_TRUE(streamThePhases()) << "the stream did not drain within " << kWait.count() << " s";
  stopTheLoad();
  expectNothingLostOrExtra();
  const uint64_t rounds = expectReadersSawOnlyCarriedValues();
  expectTheLastValuesInTheCache();
  expectNoWarningOfTheLibrary();
  report(rounds);
}

}  // namespace
}  // namespace kivo_sysinfocache
