// The controller link's portable half. Settings messages of any size and content (a null
// block too): taken as they are exactly when they hold 28 bytes or more, otherwise nothing
// changes; the extension after them is in force exactly when a separate check of its header,
// size and ranges says so, and is all zero otherwise. The extended report carries the capture
// counts kept beside the state. Statistics reports over queues and meters filled and drained at random: every
// field agrees with figures kept beside the state (byte sums in wrapping 32-bit arithmetic,
// meter sums bit for bit, the executable name by a separate model), whatever the report's
// memory held before.

#include "emulation/controller_link.h"
#include "emulation/extended_report.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/fuzz/executable_name_model.h"
#include "tests/fuzz/fuzz_datagrams.h"
#include "tests/fuzz/fuzz_support.h"

namespace tarvelo::fuzz {
namespace {

struct QueueModel {
  uint32_t count = 0;
  uint32_t bytes = 0;  // wrapping
};

struct MeterModel {
  std::vector<MeterSample> samples;
  float Sum(TimeMs now) {
    std::vector<MeterSample> live;
    float sum = 0.0f;
    for (const MeterSample& s : samples) {
      if (now - s.timeMs > TrafficMeter::kWindowMs) continue;
      sum += s.bytes;
      live.push_back(s);
    }
    samples.swap(live);
    return sum;
  }
};

uint32_t BufferBytes(const CapturedDatagram* d) {
  uint32_t bytes = 0;
  for (uint32_t i = 0; d->buffers != nullptr && i < d->bufferCount; ++i) bytes += d->buffers[i].len;
  return bytes;
}

bool SameBits(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n) == 0; }

uint32_t WordAt(const uint8_t* block, size_t offset) {
  uint32_t word;
  std::memcpy(&word, block + offset, 4);
  return word;
}

bool ModelChance(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value >= 0.0f && value <= 1.0f;
}

// The extension rule written out on the raw bytes, field by field.
bool ModelExtensionTaken(const uint8_t* block, size_t size) {
  if (size < 40 || WordAt(block, 28) != kSettingsExtensionMagic || WordAt(block, 32) != 1) return false;
  const uint32_t extensionSize = WordAt(block, 36);
  if (extensionSize < 56 || extensionSize > size - 28 || size < 84) return false;
  const bool required =
      WordAt(block, 40) <= 3600000 && WordAt(block, 44) <= 2 && ModelChance(WordAt(block, 48)) &&
      WordAt(block, 52) <= 1 && ModelChance(WordAt(block, 56)) && ModelChance(WordAt(block, 60)) &&
      ModelChance(WordAt(block, 64)) && ModelChance(WordAt(block, 68)) && ModelChance(WordAt(block, 72)) &&
      ModelChance(WordAt(block, 76));
  if (!required) return false;
  // The appended inbound fields, each checked only when the size carries it whole.
  const size_t end = 28 + extensionSize;
  auto present = [&](size_t offset) { return offset + 4 <= end; };
  auto within = [&](size_t offset, uint32_t max) { return !present(offset) || WordAt(block, offset) <= max; };
  auto chance = [&](size_t offset) { return !present(offset) || ModelChance(WordAt(block, offset)); };
  return within(84, 3600000) && within(88, 3600000) && within(92, 2) && chance(96) && chance(100) &&
         chance(104) && chance(108) && chance(112) && within(116, 0x7FFFFFFF);
}

// How many bytes of the extension's fields a taken message carries (whole fields, up to the
// ones known here); the rest read as zero.
size_t ModelFieldBytes(const uint8_t* block) {
  size_t bytes = WordAt(block, 36) - 12;
  if (bytes > sizeof(SettingsExtension)) bytes = sizeof(SettingsExtension);
  return bytes - bytes % 4;
}

void CheckReceive(EmulationState& state, FuzzedDataProvider& input) {
  const EmulationSettings before = state.activeSettings.Load();
  if (input.ConsumeIntegralInRange<int>(0, 7) == 0) {
    // A null block is never read, whatever size it claims.
    static constexpr size_t kSizes[] = {0, 27, 28, 29, 1000000, SIZE_MAX};
    FUZZ_CHECK(!ReceiveSettings(state, nullptr, PickOrRaw(input, kSizes)));
    const EmulationSettings after = state.activeSettings.Load();
    FUZZ_CHECK(SameBits(&after, &before, sizeof after));
    return;
  }
  // The message block exactly as large as it says, on the heap, so any read past it shows.
  static constexpr size_t kSizes[] = {0, 1, 4, 27, 28, 29, 32, 64, 544, 4096};
  const size_t size = PickOrRaw(input, kSizes) % 8192;
  std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
  std::vector<uint8_t> bytes = input.ConsumeBytes<uint8_t>(size);
  bytes.resize(size, 0xA5);
  if (size >= 40 && input.ConsumeBool()) {
    // Mostly a well-formed header, so the fields' checks are reached.
    static constexpr uint32_t kExtensionSizes[] = {0, 12, 55, 56, 57, 60, 64, 90, 92, 1000};
    const uint32_t header[3] = {kSettingsExtensionMagic, input.ConsumeIntegralInRange<uint32_t>(0, 8) == 0 ? 2u : 1u,
                                PickOrRaw(input, kExtensionSizes)};
    std::memcpy(bytes.data() + 28, header, sizeof header);
  }
  if (size > 0) std::memcpy(block.get(), bytes.data(), size);

  const bool taken = ReceiveSettings(state, block.get(), size);
  FUZZ_CHECK(taken == (size >= sizeof(EmulationSettings)));
  const EmulationSettings after = state.activeSettings.Load();
  if (taken) {
    // Every field as it came but the chances, which read NaN, infinite and negative as 0 and
    // anything above 1 as 1.
    EmulationSettings expected;
    std::memcpy(&expected, block.get(), sizeof expected);
    for (float* chance : {&expected.lossChance, &expected.reorderChance}) {
      const float given = *chance;
      *chance = std::isnan(given) || std::isinf(given) || given <= 0.0f ? 0.0f : given > 1.0f ? 1.0f : given;
    }
    FUZZ_CHECK(SameBits(&after, &expected, sizeof after));
    FUZZ_CHECK(after.lossChance >= 0.0f && after.lossChance <= 1.0f && !std::signbit(after.lossChance));
  } else {
    FUZZ_CHECK(SameBits(&after, &before, sizeof after));
    return;
  }
  const SettingsExtension extension = state.activeExtension.Load();
  const bool inForce = state.lastExtensionOutcome.load() == static_cast<uint32_t>(ExtensionOutcome::kInForce);
  FUZZ_CHECK(inForce == ModelExtensionTaken(block.get(), size));
  if (inForce) {
    const size_t carried = ModelFieldBytes(block.get());
    SettingsExtension expected{};
    std::memcpy(&expected, block.get() + 40, carried);
    FUZZ_CHECK(SameBits(&extension, &expected, sizeof extension));
  } else {
    const SettingsExtension zero{};
    FUZZ_CHECK(SameBits(&extension, &zero, sizeof extension));
  }
}

}  // namespace
}  // namespace tarvelo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvelo;
  using namespace tarvelo::fuzz;
  FuzzedDataProvider input(data, size);
  EmulationState state;
  if (input.ConsumeBool()) FUZZ_CHECK(state.Init());  // without it, the first push allocates

  // The intake (0) is not a ring: it is pushed and popped through the state.
  DatagramQueue* queues[3] = {nullptr, &state.holdQueue, &state.releaseQueue};
  QueueModel models[3];
  MeterModel sent, received;
  TimeMs now = StartTime(input);
  uintptr_t nextId = 1;
  int reports = 0;
  uint64_t captured = 0, capturedBytes = 0;

  while (input.remaining_bytes() > 0 && reports < 256) {
    switch (input.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        CheckReceive(state, input);
        break;
      case 1: {
        const int q = input.ConsumeIntegralInRange<int>(0, 2);
        if (models[q].count >= 2048) break;
        CapturedDatagram* d = MakeFuzzDatagram(input, nextId++, now, input.ConsumeIntegralInRange<int>(0, 15) != 0);
        if (q == 0) {
          // Capture's road, with the intake's bounds: counted as captured either way.
          ++captured;
          capturedBytes += d->totalBytes;
          if (!state.PushIntake(d)) {
            FreeCapturedDatagram(d);
            break;
          }
        } else {
          FUZZ_CHECK(queues[q]->Push(d));
        }
        models[q].count++;
        models[q].bytes += BufferBytes(d);
        break;
      }
      case 2: {
        // Drained from the oldest end, as the pump does; moves the ring's head round.
        const int q = input.ConsumeIntegralInRange<int>(0, 2);
        for (int n = input.ConsumeIntegralInRange<int>(1, 8); n > 0 && models[q].count > 0; --n) {
          CapturedDatagram* d = q == 0 ? state.PopIntake() : queues[q]->Pop();
          models[q].count--;
          models[q].bytes -= BufferBytes(d);
          FreeCapturedDatagram(d);
        }
        break;
      }
      case 3: {
        now = StepTime(input, now);
        static constexpr uint32_t kBytes[] = {0, 1, 1472, 65507, 16777217, 0xFFFFFFFF};
        const uint32_t bytes = PickOrRaw(input, kBytes);
        const bool isSent = input.ConsumeBool();
        TrafficMeter& meter = isSent ? state.sentMeter : state.receivedMeter;
        FUZZ_CHECK(meter.Record(bytes, now));
        (isSent ? sent : received).samples.push_back({static_cast<float>(bytes), now});
        break;
      }
      default: {
        now = StepTime(input, now);
        const uint32_t processId = input.ConsumeIntegral<uint32_t>();
        const uint8_t fill = input.ConsumeIntegral<uint8_t>();
        const bool nullCommandLine = input.ConsumeIntegralInRange<int>(0, 15) == 0;
        // What GetCommandLineA gives ends at its first zero byte.
        std::string commandLine = input.ConsumeRandomLengthString(1200);
        commandLine.resize(std::strlen(commandLine.c_str()));
        StatisticsReport report;
        std::memset(&report, fill, sizeof report);
        BuildStatisticsReport(state, now, processId, nullCommandLine ? nullptr : commandLine.c_str(), report);
        ++reports;

        FUZZ_CHECK(report.processId == processId);
        FUZZ_CHECK(report.intakeBytes == models[0].bytes);
        FUZZ_CHECK(report.holdCount == models[1].count);
        FUZZ_CHECK(report.holdBytes == models[1].bytes);
        FUZZ_CHECK(report.releaseBytes == models[2].bytes);
        FUZZ_CHECK(report.reserved == 0);
        const float sentSum = sent.Sum(now);
        const float receivedSum = received.Sum(now);
        FUZZ_CHECK(SameBits(&report.sentBytesLastSecond, &sentSum, sizeof sentSum));
        FUZZ_CHECK(SameBits(&report.receivedBytesLastSecond, &receivedSum, sizeof receivedSum));

        std::string name;
        if (!nullCommandLine) ModelExecutableName(commandLine, &name);
        const size_t length = strnlen(report.executableName, kExecutableNameSize);
        FUZZ_CHECK(length < kExecutableNameSize);
        FUZZ_CHECK(std::string(report.executableName, length) == name);
        for (size_t i = length; i < kExecutableNameSize; ++i) FUZZ_CHECK(report.executableName[i] == 0);

        ExtendedReport extended;
        std::memset(&extended, fill, sizeof extended);
        BuildExtendedReport(state.counters, processId, state.lastExtensionOutcome.load(), extended);
        ExtendedReport read{};
        FUZZ_CHECK(ReadExtendedReport(&extended, sizeof extended, read));
        FUZZ_CHECK(read.processId == processId && read.reserved == 0);
        FUZZ_CHECK(read.captured.datagrams == captured && read.captured.bytes == capturedBytes);
        FUZZ_CHECK(read.delivered.datagrams == 0 && read.duplicated.bytes == 0 && read.failed.datagrams == 0);
        break;
      }
    }
  }
  state.FreeQueuedDatagrams();
  return 0;
}
