#pragma once
// The statistics report a provider sends its controller every tick, and the message constants
// both sides speak. Shared by the provider and the controller program: little-endian, 544
// bytes, no pointers.

#include <cstddef>
#include <cstdint>

namespace tarvelo {

// The controller's top-level window carries this title; providers find it by title alone.
constexpr char kControllerWindowTitle[] = "Tarvelo";
// dwData of the report's COPYDATASTRUCT. Settings messages carry no tag.
constexpr uint32_t kStatisticsReportTag = 1025;
constexpr size_t kExecutableNameSize = 512;

struct StatisticsReport {
  uint32_t processId;
  char executableName[kExecutableNameSize];  // zero-terminated, zero-padded
  float receivedBytesLastSecond;
  float sentBytesLastSecond;
  uint32_t intakeBytes;   // buffer bytes waiting in the intake queue
  uint32_t holdCount;     // datagrams in the hold queue
  uint32_t holdBytes;
  uint32_t releaseBytes;  // buffer bytes waiting out the latency
  uint32_t reserved;      // zero
};
static_assert(sizeof(StatisticsReport) == 544, "the report is 544 bytes on the wire");
static_assert(offsetof(StatisticsReport, processId) == 0);
static_assert(offsetof(StatisticsReport, executableName) == 4);
static_assert(offsetof(StatisticsReport, receivedBytesLastSecond) == 516);
static_assert(offsetof(StatisticsReport, sentBytesLastSecond) == 520);
static_assert(offsetof(StatisticsReport, intakeBytes) == 524);
static_assert(offsetof(StatisticsReport, holdCount) == 528);
static_assert(offsetof(StatisticsReport, holdBytes) == 532);
static_assert(offsetof(StatisticsReport, releaseBytes) == 536);
static_assert(offsetof(StatisticsReport, reserved) == 540);
static_assert(sizeof(float) == 4);

}  // namespace tarvelo
