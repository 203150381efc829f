// The controller link's portable half. Settings messages of any size and content (a null
// block too): taken as they are exactly when they hold 28 bytes or more, otherwise nothing
// changes. Statistics reports over queues and meters filled and drained at random: every
// field agrees with figures kept beside the state (byte sums in wrapping 32-bit arithmetic,
// meter sums bit for bit, the executable name by a separate model), whatever the report's
// memory held before.

#include "emulation/controller_link.h"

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
  if (size > 0) std::memcpy(block.get(), bytes.data(), size);

  const bool taken = ReceiveSettings(state, block.get(), size);
  FUZZ_CHECK(taken == (size >= sizeof(EmulationSettings)));
  const EmulationSettings after = state.activeSettings.Load();
  if (taken) {
    FUZZ_CHECK(SameBits(&after, block.get(), sizeof after));  // unvalidated, NaNs and all
  } else {
    FUZZ_CHECK(SameBits(&after, &before, sizeof after));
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

  DatagramQueue* queues[3] = {&state.intakeQueue, &state.holdQueue, &state.releaseQueue};
  QueueModel models[3];
  MeterModel sent, received;
  TimeMs now = StartTime(input);
  uintptr_t nextId = 1;
  int reports = 0;

  while (input.remaining_bytes() > 0 && reports < 256) {
    switch (input.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
        CheckReceive(state, input);
        break;
      case 1: {
        const int q = input.ConsumeIntegralInRange<int>(0, 2);
        if (models[q].count >= 2048) break;
        CapturedDatagram* d = MakeFuzzDatagram(input, nextId++, now, input.ConsumeIntegralInRange<int>(0, 15) != 0);
        LockGuard guard(state.intakeLock);
        if (q == 0) {
          // Capture's road, with the intake's bounds.
          if (!state.PushIntakeLocked(d)) {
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
          LockGuard guard(state.intakeLock);
          CapturedDatagram* d = q == 0 ? state.PopIntakeLocked() : queues[q]->Pop();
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
        break;
      }
    }
  }
  state.FreeQueuedDatagrams();
  return 0;
}
