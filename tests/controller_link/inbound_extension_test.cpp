// The inbound fields appended to the settings extension (taken, left out, cut, refused) and
// the inbound counts appended to the extended report.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "emulation/controller_link.h"
#include "emulation/extended_report.h"

namespace tarvelo {
namespace {

// Encodes a full settings message, changes a word or the length, feeds it to ReceiveSettings and
// checks which extension is then in force. The leading record is judged apart from the extension:
// it applies with inboundKbps 64 even when the extension is refused. The switching test sets one
// inbound field at a time and asks whether inbound emulation is on while the outbound side stays
// idle. The report test goes the other way: it builds the extended report from counters, reads it
// at raw offsets and then through both readers.
constexpr EmulationSettings kRecord{64, 0, 0, 0, 0, 0, 0};

// The inbound times, chances and cap are nonzero and in range, so one that is dropped or refused
// shows as a zero. jitterMs stands for the required part in front of them.
SettingsExtension WithInbound() {
  SettingsExtension e{};
  e.jitterMs = 5;
  e.inboundLatencyMs = 100;
  e.inboundJitterMs = 20;
  e.inboundJitterDistribution = static_cast<uint32_t>(JitterDistribution::kUniform);
  e.inboundLossChance = 0.1f;
  e.inboundBadStateEnterChance = 0.05f;
  e.inboundBadStateLeaveChance = 0.5f;
  e.inboundGoodStateLossChance = 0.01f;
  e.inboundBadStateLossChance = 1.0f;
  e.inboundCapKbps = 512;
  return e;
}

// Returns a vector so that a case can shorten the message as well as overwrite it.
std::vector<unsigned char> FullMessage(const SettingsExtension& e) {
  unsigned char bytes[kFullSettingsMessageSize];
  EncodeFullSettings(kRecord, e, bytes);
  return std::vector<unsigned char>(bytes, bytes + sizeof bytes);
}

// offset counts from the start of the whole message, and offset + 4 must lie within it; memcpy
// allows any alignment.
void PutWord(std::vector<unsigned char>& m, size_t offset, uint32_t value) { std::memcpy(m.data() + offset, &value, 4); }

// Gives the raw bits, so that PutWord can plant NaN and infinity like an integer.
uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

bool Same(const SettingsExtension& a, const SettingsExtension& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(InboundExtension, TheInboundFieldsAreTakenValidatedOrLeftOff) {
  // Where the extension's fields start in the message, after the record and the header; field()
  // adds its offsets to this.
  constexpr size_t kFields = sizeof(EmulationSettings) + sizeof(SettingsExtensionHeader);
  const uint32_t nan = FloatBits(std::numeric_limits<float>::quiet_NaN());
  SettingsExtension requiredOnly = WithInbound();
  // An extension that stops after the required part is in force with zeros for the remaining
  // fields.
  std::memset(reinterpret_cast<unsigned char*>(&requiredOnly) + kSettingsExtensionRequiredFieldsSize, 0,
              sizeof requiredOnly - kSettingsExtensionRequiredFieldsSize);
  // The declared size adds 8 + 2 bytes to the minimum: latency and jitter take 8, and the 2 left
  // over do not make a distribution, so it and what follows read as zero. The message keeps its
  // full length in that case, so the declared size decides.
  SettingsExtension upToJitter = requiredOnly;  // a size that cuts the distribution in half
  upToJitter.inboundLatencyMs = 100;
  upToJitter.inboundJitterMs = 20;
  struct Case {
    std::string name;
    std::function<void(std::vector<unsigned char>&)> change;
    ExtensionOutcome outcome;
    SettingsExtension inForce;
  };
  // The returned function copies offset and value, because these parameters are gone by the time a
  // case runs it.
  auto field = [&](size_t offset, uint32_t value) {
    return [=](std::vector<unsigned char>& m) { PutWord(m, kFields + offset, value); };
  };
  // One value out of range refuses the whole extension: the expected {} also loses jitterMs and
  // the inbound fields that were good.
  const std::vector<Case> cases = {
      {"every field", [](std::vector<unsigned char>&) {}, ExtensionOutcome::kInForce, WithInbound()},
      {"the required fields only",
       [](std::vector<unsigned char>& m) {
         // The length and the declared size are cut together, as a writer that knows just the
         // required fields would send them.
         m.resize(kExtendedSettingsMessageSize);
         PutWord(m, 36, kSettingsExtensionMinSize);
       },
       ExtensionOutcome::kInForce, requiredOnly},
      {"size cuts a field",
       [](std::vector<unsigned char>& m) { PutWord(m, 36, kSettingsExtensionMinSize + 8 + 2); },
       ExtensionOutcome::kInForce, upToJitter},
      {"latency over an hour", field(44, kMaxInboundLatencyMs + 1), ExtensionOutcome::kOutOfRange, {}},
      {"jitter over an hour", field(48, kMaxJitterMs + 1), ExtensionOutcome::kOutOfRange, {}},
      {"distribution 3", field(52, 3), ExtensionOutcome::kOutOfRange, {}},
      {"loss above 1", field(56, FloatBits(1.5f)), ExtensionOutcome::kOutOfRange, {}},
      {"enter NaN", field(60, nan), ExtensionOutcome::kOutOfRange, {}},
      {"leave below 0", field(64, FloatBits(-0.5f)), ExtensionOutcome::kOutOfRange, {}},
      {"good loss infinite", field(68, FloatBits(INFINITY)), ExtensionOutcome::kOutOfRange, {}},
      {"bad loss NaN", field(72, nan), ExtensionOutcome::kOutOfRange, {}},
      {"cap beyond the signed range", field(76, 0x80000000u), ExtensionOutcome::kOutOfRange, {}},
  };
  for (const Case& c : cases) {
    EmulationState state;
    std::vector<unsigned char> message = FullMessage(WithInbound());
    c.change(message);
    // True even when the extension is refused: the result speaks for the record, and
    // lastExtensionOutcome tells how the extension fared.
    ASSERT_TRUE(ReceiveSettings(state, message.data(), message.size())) << c.name;
    EXPECT_EQ(state.lastExtensionOutcome.load(), static_cast<uint32_t>(c.outcome)) << c.name;
    EXPECT_TRUE(Same(state.activeExtension.Load(), c.inForce)) << c.name;
    EXPECT_EQ(state.activeSettings.Load().inboundKbps, 64) << c.name << ": the record applies";
  }
}

TEST(InboundExtension, InboundConditionsSwitchTheInboundRoadOnlyAndLeaveSendsDirect) {
  EXPECT_FALSE(InboundIsOn(SettingsExtension{}));
  SettingsExtension distributionOnly{};
  // A distribution shapes a jitter that is zero here, and a leave chance matters only once a bad
  // state can be entered. Neither has an effect alone, yet the extension is not zero.
  distributionOnly.inboundJitterDistribution = 2;
  distributionOnly.inboundBadStateLeaveChance = 0.5f;
  EXPECT_FALSE(InboundIsOn(distributionOnly)) << "nothing drawn from them alone";
  EXPECT_FALSE(ExtensionIsZero(distributionOnly));
  for (auto set : std::vector<std::function<void(SettingsExtension&)>>{
           [](SettingsExtension& e) { e.inboundLatencyMs = 1; }, [](SettingsExtension& e) { e.inboundJitterMs = 1; },
           [](SettingsExtension& e) { e.inboundLossChance = 0.5f; },
           [](SettingsExtension& e) { e.inboundBadStateEnterChance = 0.5f; },
           [](SettingsExtension& e) { e.inboundGoodStateLossChance = 0.5f; },
           [](SettingsExtension& e) { e.inboundCapKbps = 64; }}) {
    SettingsExtension e{};
    set(e);
    EXPECT_TRUE(InboundIsOn(e));
    EXPECT_FALSE(ExtensionIsZero(e));
    EmulationState state;
    ASSERT_TRUE(state.Init());
    // No settings record is stored, so the extension is the one thing here that could end the idle
    // state.
    state.activeExtension.Store(e);
    EXPECT_TRUE(IsOutboundIdle(state)) << "conditions on the way in do not capture sends";
  }
}

TEST(InboundExtension, TheReportCarriesTheInboundCountsAfterTheOthers) {
  DatagramCounters counters;
  counters.Add(DatagramCount::kDelivered, 9);
  InboundCounters inbound;
  // Listed in the order the counts take in the report, since k below picks both the kind and its
  // place in the bytes.
  const InboundCount kinds[] = {InboundCount::kTakenIn, InboundCount::kDelivered, InboundCount::kLost,
                                InboundCount::kDroppedAtFullQueue, InboundCount::kDiscarded};
  for (uint32_t k = 0; k < kInboundCountKinds; ++k) {
    // Kind k gets k + 1 datagrams of 2^32 + k bytes, so the kinds can be told apart and the sums
    // do not fit in 32 bits. For k = 4 that is 5 datagrams and 5 * (2^32 + 4) bytes.
    for (uint32_t n = 0; n <= k; ++n) inbound.Add(kinds[k], 0x100000000ull + k);
  }
  FullExtendedReport report;
  std::memset(&report, 0xAB, sizeof report);
  BuildFullExtendedReport(counters, inbound, 77, 1, report);
  unsigned char bytes[sizeof report];
  std::memcpy(bytes, &report, sizeof bytes);
  // The 152 bytes of the older report plus five pairs of 8-byte numbers: 152 + 5 * 16 = 232, low
  // byte first.
  EXPECT_EQ(bytes[8], 232) << "the size covers the appended counts";
  EXPECT_EQ(bytes[9], 0);
  for (uint32_t k = 0; k < kInboundCountKinds; ++k) {
    uint64_t datagrams, sum;
    // Read at fixed offsets, not through the struct, so that a moved field shows. Pair k starts at
    // 152 + 16 * k with the datagrams, and the byte sum follows 8 further on.
    std::memcpy(&datagrams, bytes + 152 + 16 * k, 8);
    std::memcpy(&sum, bytes + 160 + 16 * k, 8);
    EXPECT_EQ(datagrams, k + 1u) << k;
    EXPECT_EQ(sum, (k + 1) * (0x100000000ull + k)) << k;
  }

  ExtendedReport base{};
  EXPECT_TRUE(ReadExtendedReport(bytes, sizeof bytes, base)) << "an older reader takes what it knows";
  // The single datagram from counters, not the inbound delivered count, which is 2.
  EXPECT_EQ(base.delivered.datagrams, 1u);
  InboundReportCounts read{};
  ASSERT_TRUE(ReadInboundReportCounts(bytes, sizeof bytes, read));
  EXPECT_EQ(read.discarded.datagrams, 5u);
  EXPECT_EQ(read.takenIn.datagrams, 1u);

  // An older provider's 152-byte report: valid, without inbound counts.
  ExtendedReport older;
  BuildExtendedReport(counters, 77, 1, older);
  // A stale value, to show that a refused read clears the output instead of leaving it.
  read.lost.datagrams = 99;
  EXPECT_FALSE(ReadInboundReportCounts(&older, sizeof older, read));
  EXPECT_EQ(read.lost.datagrams, 0u);
  // The report declares 232 bytes and 231 are offered.
  EXPECT_FALSE(ReadInboundReportCounts(bytes, sizeof bytes - 1, read)) << "a size beyond the message";
}

}  // namespace
}  // namespace tarvelo
