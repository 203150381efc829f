// The stream fields appended to the settings extension: taken, refused out of range, left
// off by a shorter writer, and what switches the stream road.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "emulation/controller_link.h"

namespace tarvelo {
namespace {

// Sends full settings messages whose extension carries the stream fields, checks the outcome and
// the extension left in force, and then checks which of those fields switch streams on. The first
// test gives each case a fresh EmulationState and patches a valid message by offset. The second
// builds no message: it stores extensions directly and compares what StreamIsOn, InboundIsOn,
// ExtensionIsZero and IsOutboundIdle say about the same values.
constexpr EmulationSettings kRecord{0, 128, 0, 0, 0, 0, 0};

// The values all differ, so two fields swapped or shifted on the way would fail the byte
// comparison. Fields that do not belong to streams stay zero.
SettingsExtension WithStreams() {
  SettingsExtension e{};
  e.streamLatencyMs = 40;
  e.streamInboundLatencyMs = 60;
  e.streamJitterMs = 5;
  e.streamInboundJitterMs = 6;
  e.streamUpKbps = 256;
  e.streamDownKbps = 1024;
  e.streamResetAfterMs = 30000;
  e.streamResetAfterBytes = 1 << 20;
  e.streamCloseAfterBytes = 1 << 21;
  e.streamSlowCloseMs = 2000;
  e.streamStallAfterMs = 1000;
  e.streamStallForMs = 500;
  e.streamStalled = 1;
  e.streamResetGeneration = 7;
  return e;
}

std::vector<unsigned char> FullMessage(const SettingsExtension& e) {
  unsigned char bytes[kFullSettingsMessageSize];
  EncodeFullSettings(kRecord, e, bytes);
  return std::vector<unsigned char>(bytes, bytes + sizeof bytes);
}

// Writes in place and does not grow the message, so offset + 4 must lie within it.
void PutWord(std::vector<unsigned char>& m, size_t offset, uint32_t value) { std::memcpy(m.data() + offset, &value, 4); }

bool Same(const SettingsExtension& a, const SettingsExtension& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(StreamExtension, TheStreamFieldsAreTakenValidatedOrLeftOff) {
  constexpr size_t kFields = sizeof(EmulationSettings) + sizeof(SettingsExtensionHeader);
  constexpr size_t kStream = offsetof(SettingsExtension, streamLatencyMs);
  SettingsExtension withoutStreams = WithStreams();  // what a writer of the inbound fields sends
  // Clears from streamLatencyMs to the end of the struct. This counts on the stream fields being
  // last: a field of another kind placed after them would be cleared too.
  std::memset(reinterpret_cast<unsigned char*>(&withoutStreams) + kStream, 0, sizeof withoutStreams - kStream);
  struct Case {
    std::string name;
    std::function<void(std::vector<unsigned char>&)> change;
    ExtensionOutcome outcome;
    SettingsExtension inForce;
  };
  auto field = [&](size_t offset, uint32_t value) {
    return [=](std::vector<unsigned char>& m) { PutWord(m, kFields + offset, value); };
  };
  // Offsets count from the first field, at byte 40 of the message, so 80 is streamLatencyMs and
  // 128 is streamStalled. 0x80000000 is one above the largest signed 32-bit value and would turn
  // negative in an int. One bad field refuses the extension as a whole, so those cases expect {}
  // although the other fields are valid.
  const std::vector<Case> cases = {
      {"every field", [](std::vector<unsigned char>&) {}, ExtensionOutcome::kInForce, WithStreams()},
      {"an older writer's 120 bytes",
       [&](std::vector<unsigned char>& m) {
         m.resize(sizeof(EmulationSettings) + sizeof(SettingsExtensionHeader) + kStream);
         // The new size is 12 + 80 = 92. Left at its full value it would reach past the 120 bytes,
         // and the extension would be refused as short.
         PutWord(m, 36, static_cast<uint32_t>(sizeof(SettingsExtensionHeader) + kStream));
       },
       ExtensionOutcome::kInForce, withoutStreams},
      {"latency over an hour", field(80, kMaxStreamLatencyMs + 1), ExtensionOutcome::kOutOfRange, {}},
      {"inbound latency over an hour", field(84, kMaxStreamLatencyMs + 1), ExtensionOutcome::kOutOfRange, {}},
      {"jitter over an hour", field(88, kMaxJitterMs + 1), ExtensionOutcome::kOutOfRange, {}},
      {"up cap beyond the signed range", field(96, 0x80000000u), ExtensionOutcome::kOutOfRange, {}},
      {"down cap beyond the signed range", field(100, 0x80000000u), ExtensionOutcome::kOutOfRange, {}},
      {"reset after more than a day", field(104, kMaxStreamFaultMs + 1), ExtensionOutcome::kOutOfRange, {}},
      {"slow close more than a day", field(116, kMaxStreamFaultMs + 1), ExtensionOutcome::kOutOfRange, {}},
      {"stall for more than a day", field(124, kMaxStreamFaultMs + 1), ExtensionOutcome::kOutOfRange, {}},
      {"stalled 2", field(128, 2), ExtensionOutcome::kOutOfRange, {}},
  };
  for (const Case& c : cases) {
    EmulationState state;
    std::vector<unsigned char> message = FullMessage(WithStreams());
    c.change(message);
    ASSERT_TRUE(ReceiveSettings(state, message.data(), message.size())) << c.name;
    EXPECT_EQ(state.lastExtensionOutcome.load(), static_cast<uint32_t>(c.outcome)) << c.name;
    EXPECT_TRUE(Same(state.activeExtension.Load(), c.inForce)) << c.name;
    EXPECT_EQ(state.activeSettings.Load().outboundKbps, 128) << c.name << ": the record applies";
  }
}

TEST(StreamExtension, StreamFieldsSwitchTheStreamRoadOnlyAndCaptureNoDatagrams) {
  EXPECT_FALSE(StreamIsOn(SettingsExtension{}));
  SettingsExtension eventsOnly{};
  eventsOnly.streamResetGeneration = 3;
  eventsOnly.streamStallAfterMs = 100;  // with no time to stall for
  EXPECT_FALSE(StreamIsOn(eventsOnly));
  // Being nonzero and being on are separate questions. A reset generation and a stall start
  // without a duration leave StreamIsOn false, yet the extension must not pass for an empty one.
  EXPECT_FALSE(ExtensionIsZero(eventsOnly));
  for (auto set : std::vector<std::function<void(SettingsExtension&)>>{
           [](SettingsExtension& e) { e.streamLatencyMs = 1; },
           [](SettingsExtension& e) { e.streamInboundLatencyMs = 1; },
           [](SettingsExtension& e) { e.streamJitterMs = 1; },
           [](SettingsExtension& e) { e.streamInboundJitterMs = 1; },
           [](SettingsExtension& e) { e.streamUpKbps = 1; }, [](SettingsExtension& e) { e.streamDownKbps = 1; },
           [](SettingsExtension& e) { e.streamResetAfterMs = 1; },
           [](SettingsExtension& e) { e.streamResetAfterBytes = 1; },
           [](SettingsExtension& e) { e.streamCloseAfterBytes = 1; },
           [](SettingsExtension& e) { e.streamSlowCloseMs = 1; },
           [](SettingsExtension& e) { e.streamStallForMs = 1; }, [](SettingsExtension& e) { e.streamStalled = 1; }}) {
    SettingsExtension e{};
    set(e);
    EXPECT_TRUE(StreamIsOn(e));
    EXPECT_FALSE(InboundIsOn(e));
    EXPECT_FALSE(ExtensionIsZero(e));
    EmulationState state;
    ASSERT_TRUE(state.Init());
    // The state is initialised and has received no settings, so this one stream field is the sole
    // thing that could end the outbound idleness.
    state.activeExtension.Store(e);
    EXPECT_TRUE(IsOutboundIdle(state)) << "stream conditions capture no datagram";
  }
}

}  // namespace
}  // namespace tarvelo
