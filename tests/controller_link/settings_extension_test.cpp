// The settings extension on receipt (which messages switch it on, which are refused and why,
// while the 28-byte record always applies), the extended report's bytes, and the counts it
// carries.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "emulation/controller_link.h"
#include "emulation/extended_report.h"
#include "tests/support/datagram_factory.h"

namespace tarvelo {
namespace {

// Feeds settings messages with exact byte layouts to ReceiveSettings and checks what they leave in
// an EmulationState: the record, the extension, its outcome, and the mark that lets extended
// reports go out. Messages are built from kRecord and GoodExtension and then patched by offset, so
// the numbers are wire positions: the record takes bytes 0 to 27, the extension header 28 to 39,
// and the fields start at 40. Further tests check when a state counts as idle, the report's layout
// and its reader, and the counting at intake.
constexpr EmulationSettings kRecord{64, 128, 0.25f, 0.125f, 3, 100, 200};

// Holds valid values, with goodStateLossChance at 0 and badStateLossChance at 1 to show that both
// bounds are accepted. Fields after the seed stay zero because the 84-byte message does not carry
// them, so a round trip can match byte for byte.
SettingsExtension GoodExtension() {
  SettingsExtension e{};
  e.jitterMs = 20;
  e.jitterDistribution = static_cast<uint32_t>(JitterDistribution::kPareto);
  e.jitterCorrelation = 0.25f;
  e.jitterReorders = 1;
  e.duplicateChance = 0.01f;
  e.corruptChance = 0.02f;
  e.badStateEnterChance = 0.05f;
  e.badStateLeaveChance = 0.5f;
  e.goodStateLossChance = 0.0f;
  e.badStateLossChance = 1.0f;
  e.seed = 77;
  return e;
}

std::vector<unsigned char> Message(const SettingsExtension& extension) {
  unsigned char bytes[kExtendedSettingsMessageSize];
  EncodeExtendedSettings(kRecord, extension, bytes);
  return std::vector<unsigned char>(bytes, bytes + sizeof bytes);
}

// Grows the message with zeros when the word lies past its end. The test of the longer extension
// relies on this to append fields by writing at the current end.
void PutWord(std::vector<unsigned char>& message, size_t offset, uint32_t value) {
  if (message.size() < offset + 4) message.resize(offset + 4, 0);
  std::memcpy(message.data() + offset, &value, 4);
}

// Copies the bit pattern. A cast would convert the value instead and turn 1.5f into the integer 1.
uint32_t FloatBits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

bool Same(const SettingsExtension& a, const SettingsExtension& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(SettingsExtension, TheRecordAlwaysAppliesAndOnlyAValidExtensionIsTaken) {
  struct Case {
    std::string name;
    std::function<void(std::vector<unsigned char>&)> change;
    ExtensionOutcome outcome;
    bool marksController;  // the extended report goes out afterwards
  };
  constexpr size_t kFields = sizeof(EmulationSettings) + sizeof(SettingsExtensionHeader);
  auto field = [](size_t offsetInFields, uint32_t value) {
    return [=](std::vector<unsigned char>& m) { PutWord(m, kFields + offsetInFields, value); };
  };
  // Ordered comparisons with NaN are false, so a check written as "below 0 or above 1" would let
  // it pass. That is why NaN has cases beside those for the bounds.
  const uint32_t nan = FloatBits(std::numeric_limits<float>::quiet_NaN());
  // Offsets 28, 32 and 36 hold the extension's magic, version and size. Without the known magic
  // the extra bytes are no extension, hence kNone for 31 bytes, which cannot hold one, and for the
  // 40 bytes that end in 0x7F. At 36 bytes the size word is missing and at 80 the seed is, so both
  // are kShort. The true size is 56: 52 leaves out a field and 60 claims four bytes too many. A
  // short or out-of-range extension still marks the controller, while an unknown version does not.
  const std::vector<Case> cases = {
      {"good", [](std::vector<unsigned char>&) {}, ExtensionOutcome::kInForce, true},
      {"28 bytes", [](std::vector<unsigned char>& m) { m.resize(28); }, ExtensionOutcome::kNone, false},
      {"a design controller's 40 bytes",
       [](std::vector<unsigned char>& m) {
         m.resize(28);
         m.resize(40, 0x7F);
       },
       ExtensionOutcome::kNone, false},
      {"31 bytes", [](std::vector<unsigned char>& m) { m.resize(31); }, ExtensionOutcome::kNone, false},
      {"unknown magic", [](std::vector<unsigned char>& m) { PutWord(m, 28, 0x53585655); }, ExtensionOutcome::kNone,
       false},
      {"cut inside the header", [](std::vector<unsigned char>& m) { m.resize(36); }, ExtensionOutcome::kShort, true},
      {"cut inside the fields", [](std::vector<unsigned char>& m) { m.resize(80); }, ExtensionOutcome::kShort, true},
      {"size below the fields", [](std::vector<unsigned char>& m) { PutWord(m, 36, 52); }, ExtensionOutcome::kShort,
       true},
      {"size beyond the message", [](std::vector<unsigned char>& m) { PutWord(m, 36, 60); },
       ExtensionOutcome::kShort, true},
      {"version 0", [](std::vector<unsigned char>& m) { PutWord(m, 32, 0); }, ExtensionOutcome::kUnknownVersion,
       false},
      {"version 2", [](std::vector<unsigned char>& m) { PutWord(m, 32, 2); }, ExtensionOutcome::kUnknownVersion,
       false},
      {"jitter over an hour", field(0, kMaxJitterMs + 1), ExtensionOutcome::kOutOfRange, true},
      {"distribution 3", field(4, 3), ExtensionOutcome::kOutOfRange, true},
      {"correlation above 1", field(8, FloatBits(1.5f)), ExtensionOutcome::kOutOfRange, true},
      {"correlation NaN", field(8, nan), ExtensionOutcome::kOutOfRange, true},
      {"reorder switch 2", field(12, 2), ExtensionOutcome::kOutOfRange, true},
      {"duplicate below 0", field(16, FloatBits(-0.1f)), ExtensionOutcome::kOutOfRange, true},
      {"corrupt NaN", field(20, nan), ExtensionOutcome::kOutOfRange, true},
      {"enter above 1", field(24, FloatBits(1.01f)), ExtensionOutcome::kOutOfRange, true},
      {"leave infinite", field(28, FloatBits(INFINITY)), ExtensionOutcome::kOutOfRange, true},
      {"good loss below 0", field(32, FloatBits(-1.0f)), ExtensionOutcome::kOutOfRange, true},
      {"bad loss NaN", field(36, nan), ExtensionOutcome::kOutOfRange, true},
  };
  for (const Case& c : cases) {
    EmulationState state;
    state.activeExtension.Store(GoodExtension());  // what an earlier message left
    std::vector<unsigned char> message = Message(GoodExtension());
    c.change(message);
    // The result is true even where the extension is refused, so it says nothing about the
    // extension; lastExtensionOutcome does.
    ASSERT_TRUE(ReceiveSettings(state, message.data(), message.size())) << c.name;
    const EmulationSettings record = state.activeSettings.Load();
    EXPECT_EQ(std::memcmp(&record, &kRecord, sizeof record), 0) << c.name << ": the 28 bytes apply";
    const SettingsExtension inForce = state.activeExtension.Load();
    // A refused extension does not leave the earlier one in force. Zeros replace it, and the valid
    // fields of the refused one are dropped too.
    EXPECT_TRUE(Same(inForce, c.outcome == ExtensionOutcome::kInForce ? GoodExtension() : SettingsExtension{}))
        << c.name;
    EXPECT_EQ(state.lastExtensionOutcome.load(), static_cast<uint32_t>(c.outcome)) << c.name;
    EXPECT_EQ(state.extendedSettingsReceived.load() != 0, c.marksController) << c.name;
  }
}

TEST(SettingsExtension, ALongerExtensionGivesTheFieldsThisReaderKnows) {
  std::vector<unsigned char> message = Message(GoodExtension());
  PutWord(message, 36, static_cast<uint32_t>(kSettingsExtensionFullSize + 16));  // four later fields
  // PutWord grows the message as this loop runs, so the next loop starts where this one stops.
  // Without these zeros the 0xFFFFFFFF words would land in fields this reader takes as values.
  for (size_t offset = message.size(); offset < 28 + kSettingsExtensionFullSize; offset += 4) {
    PutWord(message, offset, 0);  // the inbound fields this reader knows: off
  }
  for (size_t offset = message.size(); offset < 28 + kSettingsExtensionFullSize + 16; offset += 4) {
    PutWord(message, offset, 0xFFFFFFFFu);
  }
  message.resize(message.size() + 8, 0xEE);  // and bytes past the extension itself
  EmulationState state;
  ASSERT_TRUE(ReceiveSettings(state, message.data(), message.size()));
  EXPECT_EQ(state.lastExtensionOutcome.load(), static_cast<uint32_t>(ExtensionOutcome::kInForce));
  EXPECT_TRUE(Same(state.activeExtension.Load(), GoodExtension()));

  // A later 28-byte message turns the extension off; the controller still reads the report.
  ASSERT_TRUE(ReceiveSettings(state, &kRecord, sizeof kRecord));
  EXPECT_TRUE(Same(state.activeExtension.Load(), SettingsExtension{}));
  EXPECT_EQ(state.extendedSettingsReceived.load(), 1u);

  // And no controller at all: everything zero, and no more extended reports.
  ASSERT_TRUE(ReceiveSettings(state, message.data(), message.size()));
  state.ClearSettings();
  EXPECT_TRUE(SettingsAreZero(state.activeSettings.Load()));
  EXPECT_TRUE(Same(state.activeExtension.Load(), SettingsExtension{}));
  EXPECT_EQ(state.extendedSettingsReceived.load(), 0u);
}

TEST(SettingsExtension, TheWireBytesAreThoseDocumented) {
  const std::vector<unsigned char> m = Message(GoodExtension());
  ASSERT_EQ(m.size(), 84u);
  // The size of 56 is the 12-byte header plus eleven 4-byte fields. With the 28-byte record in
  // front that makes 84, and the seed, at 40 within the fields, lands at 28 + 12 + 40 = 80.
  const unsigned char header[] = {'T', 'V', 'X', 'S', 1, 0, 0, 0, 56, 0, 0, 0};
  EXPECT_EQ(std::memcmp(m.data() + 28, header, sizeof header), 0);
  const unsigned char jitter[] = {20, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(std::memcmp(m.data() + 40, jitter, sizeof jitter), 0);
  EXPECT_EQ(m[80], 77) << "the seed is the last field";
}

TEST(SettingsExtension, ConditionsThatChangeTrafficKeepCaptureOn) {
  EmulationState state;
  ASSERT_TRUE(state.Init());
  EXPECT_TRUE(IsEmulationIdle(state));
  // The reorder switch and the correlation are set along with the seed because they too only shape
  // other conditions: with no jitter and no chances they have nothing to act on.
  SettingsExtension onlySeed{};
  onlySeed.seed = 5;
  onlySeed.jitterReorders = 1;
  onlySeed.jitterCorrelation = 0.5f;
  state.activeExtension.Store(onlySeed);
  EXPECT_TRUE(IsEmulationIdle(state)) << "a seed alone changes nothing on the wire";
  for (auto set : std::vector<std::function<void(SettingsExtension&)>>{
           [](SettingsExtension& e) { e.jitterMs = 1; }, [](SettingsExtension& e) { e.duplicateChance = 0.5f; },
           [](SettingsExtension& e) { e.corruptChance = 0.5f; },
           [](SettingsExtension& e) { e.badStateEnterChance = 0.5f; },
           [](SettingsExtension& e) { e.goodStateLossChance = 0.5f; }}) {
    // Starting from zeros on each pass leaves one field set, so each of the five is shown to end
    // idleness on its own.
    SettingsExtension e{};
    set(e);
    state.activeExtension.Store(e);
    EXPECT_FALSE(IsEmulationIdle(state));
  }
}

TEST(ExtendedReport, CarriesEveryCountAtItsOffsetAndReadsBack) {
  DatagramCounters counters;
  const DatagramCount kinds[] = {DatagramCount::kCaptured,        DatagramCount::kDelivered,
                                 DatagramCount::kLost,            DatagramCount::kRefused,
                                 DatagramCount::kDroppedAtIntake, DatagramCount::kDuplicated,
                                 DatagramCount::kCorrupted,       DatagramCount::kFailed};
  // Kind k gets k + 1 datagrams of 2^32 + k bytes, so no two kinds share a count and a swapped
  // slot shows. For k = 7 the sum is 8 * (2^32 + 7) = 34359738424, of which 32 bits would keep
  // just 56.
  for (uint32_t k = 0; k < kDatagramCountKinds; ++k) {
    for (uint32_t n = 0; n <= k; ++n) counters.Add(kinds[k], 0x100000000ull + k);  // k + 1 datagrams
  }
  ExtendedReport report;
  // The filler exposes bytes the builder leaves unwritten, such as the four zeros expected at the
  // end of the 24-byte head.
  std::memset(&report, 0xAB, sizeof report);
  BuildExtendedReport(counters, 4321, static_cast<uint32_t>(ExtensionOutcome::kOutOfRange), report);

  unsigned char bytes[sizeof report];
  std::memcpy(bytes, &report, sizeof bytes);
  // The size of 152 is the 24-byte head plus eight pairs of 8-byte counts. The bytes 0xE1, 0x10
  // are 4321 with the low byte first, and the 4 is kOutOfRange.
  const unsigned char head[] = {'T', 'V', 'X', 'R', 1, 0, 0, 0, 152, 0, 0, 0, 0xE1, 0x10, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, head, sizeof head), 0);
  for (uint32_t k = 0; k < kDatagramCountKinds; ++k) {
    uint64_t datagrams, sum;
    std::memcpy(&datagrams, bytes + 24 + 16 * k, 8);
    std::memcpy(&sum, bytes + 32 + 16 * k, 8);
    EXPECT_EQ(datagrams, k + 1u) << "kind " << k;
    EXPECT_EQ(sum, (k + 1) * (0x100000000ull + k)) << "kind " << k << ": 64-bit byte sums";
  }

  ExtendedReport read{};
  EXPECT_TRUE(ReadExtendedReport(bytes, sizeof bytes, read));
  EXPECT_EQ(std::memcmp(&read, &report, sizeof read), 0);
  std::vector<unsigned char> longer(bytes, bytes + sizeof bytes);
  longer.resize(sizeof bytes + 16, 0xCD);
  // The size word becomes 152 + 16 = 168. A size above the reader's own is accepted as long as the
  // message holds it; the 200 further down fails because that message has 152 bytes.
  PutWord(longer, 8, static_cast<uint32_t>(longer.size()));
  EXPECT_TRUE(ReadExtendedReport(longer.data(), longer.size(), read)) << "a later, longer report";
  EXPECT_FALSE(ReadExtendedReport(bytes, sizeof bytes - 1, read));
  EXPECT_FALSE(ReadExtendedReport(nullptr, sizeof bytes, read));
  for (size_t offset : {0, 4}) {
    std::vector<unsigned char> wrong(bytes, bytes + sizeof bytes);
    PutWord(wrong, offset, 9);
    EXPECT_FALSE(ReadExtendedReport(wrong.data(), wrong.size(), read)) << "magic or version";
  }
  std::vector<unsigned char> overstated(bytes, bytes + sizeof bytes);
  PutWord(overstated, 8, 200);
  EXPECT_FALSE(ReadExtendedReport(overstated.data(), overstated.size(), read)) << "a size beyond the message";
}

TEST(DatagramCounts, CaptureCountsQueuedAndFullIntakeDrops) {
  EmulationState state;
  ASSERT_TRUE(state.Init());
  CapturedDatagram* fits = testing::MakeDatagram({100});
  CapturedDatagram* huge = testing::MakeDatagram({0});
  huge->totalBytes = static_cast<uint32_t>(kMaxIntakeBytes);  // the bound is on the total, not the copies
  EXPECT_TRUE(state.PushIntake(fits));
  // With 100 bytes queued, this datagram would take the total 100 bytes past kMaxIntakeBytes. A
  // failed push leaves ownership with the caller, so huge is freed here, while fits stays with the
  // queue until FreeQueuedDatagrams.
  EXPECT_FALSE(state.PushIntake(huge));
  FreeCapturedDatagram(huge);
  // A refused datagram is counted both as captured and as dropped at intake, so the difference
  // between the two is what was queued.
  EXPECT_EQ(state.counters.Datagrams(DatagramCount::kCaptured), 2u);
  EXPECT_EQ(state.counters.Bytes(DatagramCount::kCaptured), 100u + kMaxIntakeBytes);
  EXPECT_EQ(state.counters.Datagrams(DatagramCount::kDroppedAtIntake), 1u);
  EXPECT_EQ(state.counters.Bytes(DatagramCount::kDroppedAtIntake), kMaxIntakeBytes);
  state.FreeQueuedDatagrams();
}

}  // namespace
}  // namespace tarvelo
