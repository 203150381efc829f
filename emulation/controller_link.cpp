/*
 * Gathers queue sizes, meters and process details into one report for the controller, and in the
 * other direction unpacks a controller's message into settings, an extension and rules. The
 * message is read front to back, and a rules block is looked for only behind an extension that is
 * in force. Once the settings record is accepted, all three stores are replaced, so no part of an
 * earlier message stays active beside a newer one.
 */
#include "emulation/controller_link.h"

#include <cstring>

#include "emulation/chance.h"
#include "emulation/executable_name.h"

namespace tarvelo {

// Adds up the buffer lists rather than totalBytes: buffers of 100 and 28 bytes give 128. A
// datagram without a buffer list adds nothing here, though the queue's Count() still includes it.
uint32_t QueuedBufferBytes(const DatagramQueue& queue) {
  uint32_t bytes = 0;
  const uint32_t count = queue.Count();
  for (uint32_t i = 0; i < count; ++i) {
    const CapturedDatagram* datagram = queue.At(i);
    if (datagram == nullptr || datagram->buffers == nullptr) continue;
    for (uint32_t b = 0; b < datagram->bufferCount; ++b) bytes += datagram->buffers[b].len;
  }
  return bytes;
}

void BuildStatisticsReport(EmulationState& state, TimeMs now, uint32_t processId,
                           const char* commandLine, StatisticsReport& report) {
  // The hold and release figures are summed with += below and depend on this zero start.
  std::memset(&report, 0, sizeof report);
  report.intakeBytes = static_cast<uint32_t>(state.intakeQueue.Bytes());
  // Every set's queues: a rule's hold is the process's hold too. What the pump sorted and has
  // not taken in is still intake.
  report.intakeBytes += static_cast<uint32_t>(state.ruleWaitingBytes.load(std::memory_order_relaxed));
  // The bound is inclusive, so kMaxRules + 1 stage sets are visited.
  for (uint32_t slot = 0; slot <= kMaxRules; ++slot) {
    const OutboundStages& stages = state.Stages(slot);
    if (stages.QueuesEmpty()) continue;
    report.holdBytes += QueuedBufferBytes(stages.holdQueue);
    report.holdCount += stages.holdQueue.Count();
    report.releaseBytes += QueuedBufferBytes(stages.releaseQueue);
  }
  {
    LockGuard guard(state.receivedMeterLock);
    report.receivedBytesLastSecond = state.receivedMeter.SumLastSecond(now);
  }
  {
    LockGuard guard(state.sentMeterLock);
    report.sentBytesLastSecond = state.sentMeter.SumLastSecond(now);
  }
  // Pass-through traffic has its own meter and joins the sent figure here, after sentMeterLock is
  // released.
  report.sentBytesLastSecond += static_cast<float>(state.passThroughMeter.SumLastSecond(now));
  ExecutableNameFromCommandLine(commandLine, report.executableName);
  report.processId = processId;
}

bool ReceiveSettings(EmulationState& state, const void* data, size_t size) {
  if (data == nullptr || size < sizeof(EmulationSettings)) return false;
  EmulationSettings settings;
  // Copied out because the message bytes need not be aligned for the record, and the chances are
  // corrected before the settings are stored.
  std::memcpy(&settings, data, sizeof settings);
  settings.lossChance = UsableChance(settings.lossChance);
  settings.reorderChance = UsableChance(settings.reorderChance);
  state.activeSettings.Store(settings);

  SettingsExtension extension;
  const ExtensionOutcome outcome = ParseSettingsExtension(static_cast<const unsigned char*>(data) + sizeof settings,
                                                          size - sizeof settings, extension);
  state.activeExtension.Store(extension);
  // A refused extension leaves the stream reset epoch as it was.
  if (outcome == ExtensionOutcome::kInForce) {
    state.streamResetGenerations.Hear(extension.streamResetGeneration);
    state.streamResetEpoch.store(state.streamResetGenerations.epoch, std::memory_order_release);
  }
  state.lastExtensionOutcome.store(static_cast<uint32_t>(outcome), std::memory_order_relaxed);

  // Rules come only with an extension in force: the block begins where the extension ends.
  RuleSet rules;
  RulesOutcome rulesOutcome = RulesOutcome::kNone;
  if (outcome == ExtensionOutcome::kInForce) {
    const size_t at = RulesBlockOffset(data, size);
    rulesOutcome = ParseRulesBlock(static_cast<const unsigned char*>(data) + at, size - at, rules);
  }
  // Stored on every path: without an extension in force, the set is still as constructed and
  // replaces the earlier rules.
  state.rules.Store(rules);
  state.lastRulesOutcome.store(static_cast<uint32_t>(rulesOutcome), std::memory_order_relaxed);
  // Raised after the stores above with release order, so a thread that loads the new count with
  // acquire also sees what this message stored.
  state.settingsMessages.fetch_add(1, std::memory_order_release);
  // A refused extension of our magic and version still comes from a controller that speaks
  // it, and the report's outcome field tells that controller why.
  if (outcome == ExtensionOutcome::kInForce || outcome == ExtensionOutcome::kShort ||
      outcome == ExtensionOutcome::kOutOfRange) {
    state.extendedSettingsReceived.store(1, std::memory_order_relaxed);
  }
  return true;
}

}  // namespace tarvelo
