// The log's field appended to the settings extension: taken, refused out of range, left off
// by an older writer, and what it switches.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "emulation/controller_link.h"

namespace tarvelo {
namespace {

// Sends a settings message whose extension carries a snap length and checks what is then in force,
// with jitterMs = 3 as the witness for the rest of the extension. The second test stores an
// extension holding nothing but a snap length and checks that it captures sends while inbound and
// stream emulation stay off.
constexpr EmulationSettings kRecord{0, 0, 0, 0, 0, 0, 0};
constexpr size_t kFields = sizeof(EmulationSettings) + sizeof(SettingsExtensionHeader);
// Also the number of field bytes an older writer sends, as its extension ends where this field
// begins.
constexpr size_t kLogField = offsetof(SettingsExtension, logSnapBytes);

std::vector<unsigned char> FullMessage(uint32_t snapBytes) {
  SettingsExtension e{};
  e.jitterMs = 3;
  e.logSnapBytes = snapBytes;
  unsigned char bytes[kFullSettingsMessageSize];
  EncodeFullSettings(kRecord, e, bytes);
  return std::vector<unsigned char>(bytes, bytes + sizeof bytes);
}

TEST(LogExtension, TheSnapLengthIsTakenValidatedOrLeftOff) {
  struct Case {
    std::string name;
    uint32_t sent;
    bool olderWriter;  // a writer that stops before the log's field
    ExtensionOutcome outcome;
    uint32_t inForce;
  };
  // A length past the limit refuses the whole extension, so jitterMs falls to 0 with it. The older
  // writer's extension is accepted: jitterMs stays 3 and the snap length is 0.
  const std::vector<Case> cases = {
      {"off", 0, false, ExtensionOutcome::kInForce, 0},
      {"128 bytes", 128, false, ExtensionOutcome::kInForce, 128},
      {"the largest", kMaxLogSnapBytes, false, ExtensionOutcome::kInForce, kMaxLogSnapBytes},
      {"one past the largest", kMaxLogSnapBytes + 1, false, ExtensionOutcome::kOutOfRange, 0},
      {"an older writer's extension", 128, true, ExtensionOutcome::kInForce, 0},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> message = FullMessage(c.sent);
    if (c.olderWriter) {
      // Cuts off the 128 encoded above, so it must not turn up in force.
      message.resize(kFields + kLogField);
      // The declared size counts the header and the fields, but not the record in front of them.
      const uint32_t size = static_cast<uint32_t>(sizeof(SettingsExtensionHeader) + kLogField);
      std::memcpy(message.data() + 36, &size, sizeof size);
    }
    EmulationState state;
    ASSERT_TRUE(ReceiveSettings(state, message.data(), message.size())) << c.name;
    EXPECT_EQ(state.lastExtensionOutcome.load(), static_cast<uint32_t>(c.outcome)) << c.name;
    EXPECT_EQ(state.activeExtension.Load().logSnapBytes, c.inForce) << c.name;
    EXPECT_EQ(state.activeExtension.Load().jitterMs, c.outcome == ExtensionOutcome::kInForce ? 3u : 0u) << c.name;
  }
}

TEST(LogExtension, TheLogAloneCapturesDatagrams) {
  SettingsExtension e{};
  // The smallest nonzero length is already enough to need capture.
  e.logSnapBytes = 1;
  EXPECT_FALSE(ExtensionIsZero(e));
  EXPECT_TRUE(ExtensionNeedsCapture(e)) << "a datagram passed straight through is never logged";
  EXPECT_FALSE(InboundIsOn(e));
  EXPECT_FALSE(StreamIsOn(e));
  EmulationState state;
  ASSERT_TRUE(state.Init());
  state.activeExtension.Store(e);
  EXPECT_FALSE(IsOutboundIdle(state));
}

}  // namespace
}  // namespace tarvelo
