// Speed of the emulation engine's primitives and of one pump pass against its backlog.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "emulation/condition_stages.h"
#include "emulation/pump.h"
#include "emulation/ring_queue.h"
#include "emulation/traffic_meter.h"

namespace tarvelo {
namespace {

void BM_RingQueuePushPop(benchmark::State& s) {
  RingQueue<void*> q;
  q.Init();
  for (int i = 0; i < 64; ++i) q.Push(nullptr);
  for (auto _ : s) {
    q.Push(&q);
    benchmark::DoNotOptimize(q.Pop());
  }
}
BENCHMARK(BM_RingQueuePushPop);

// Insert and erase in a queue of range(0) elements, at a position in its middle.
void BM_RingQueueInsertEraseMiddle(benchmark::State& s) {
  RingQueue<void*> q;
  q.Init();
  const auto n = static_cast<uint32_t>(s.range(0));
  for (uint32_t i = 0; i < n; ++i) q.Push(nullptr);
  for (auto _ : s) {
    q.InsertAt(&q, n / 2);
    q.EraseAt(n / 2);
  }
}
BENCHMARK(BM_RingQueueInsertEraseMiddle)->Arg(16)->Arg(1000)->Arg(100000);

void BM_RingQueueEraseOldest(benchmark::State& s) {
  RingQueue<void*> q;
  q.Init();
  for (int i = 0; i < 100000; ++i) q.Push(nullptr);
  for (auto _ : s) {
    q.EraseAt(0);
    q.Push(nullptr);
  }
}
BENCHMARK(BM_RingQueueEraseOldest);

void BM_TrafficMeterRecord(benchmark::State& s) {
  TrafficMeter meter;
  meter.Init();
  TimeMs now = 1000;
  for (auto _ : s) meter.Record(1200, now++ / 8);  // about 8 samples per millisecond
}
BENCHMARK(BM_TrafficMeterRecord);

// SumLastSecond over a full second of samples at range(0) samples per second.
void BM_TrafficMeterSumLastSecond(benchmark::State& s) {
  TrafficMeter meter;
  meter.Init();
  const int64_t perSecond = s.range(0);
  for (int64_t i = 0; i < perSecond; ++i) meter.Record(1200, 1000 + static_cast<TimeMs>(i * 1000 / perSecond));
  for (auto _ : s) benchmark::DoNotOptimize(meter.SumLastSecond(1999));
}
BENCHMARK(BM_TrafficMeterSumLastSecond)->Arg(100)->Arg(10000);

void BM_RandomUint32(benchmark::State& s) {
  RandomSource random;
  for (auto _ : s) benchmark::DoNotOptimize(random.NextUint32());
}
BENCHMARK(BM_RandomUint32);

void BM_StdMt19937(benchmark::State& s) {
  std::mt19937 random(4357);
  for (auto _ : s) benchmark::DoNotOptimize(random());
}
BENCHMARK(BM_StdMt19937);

CapturedDatagram* NewDatagram() {
  auto* d = static_cast<CapturedDatagram*>(std::calloc(1, sizeof(CapturedDatagram)));
  d->totalBytes = 100;
  return d;
}

void Discard(void*, CapturedDatagram* d, TimeMs) { std::free(d); }

// One pass over range(0) datagrams waiting out a latency in the release queue, none due:
// the cost a backlog adds to every pass.
void BM_PumpPassOverBacklog(benchmark::State& s) {
  EmulationState state;
  state.Init();
  state.activeSettings.Store({0, 0, 0, 0, 0, 1000000, 0});
  RandomSource random;
  PumpHooks hooks{&Discard, nullptr, nullptr, nullptr};
  for (int64_t i = 0; i < s.range(0); ++i) state.intakeQueue.Push(NewDatagram());
  RunPumpPass(state, random, 1000, hooks);  // everything moves to the release queue
  TimeUs now = 1000;
  for (auto _ : s) RunPumpPass(state, random, ++now, hooks);
  s.SetItemsProcessed(s.iterations() * s.range(0));
  while (!state.releaseQueue.IsEmpty()) std::free(state.releaseQueue.Pop());
}
BENCHMARK(BM_PumpPassOverBacklog)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000);

// The passes at one time that hand a batch on: the pump hands on at most kHandOffsPerPass
// datagrams per stage and pass and answers `now` while more is due, and its loop then runs
// again at once. Bounded, should a pass keep answering `now`.
void RunPassesAt(EmulationState& state, RandomSource& random, TimeUs now, const PumpHooks& hooks, int64_t batch) {
  const int64_t most = batch / kHandOffsPerPass + 8;
  for (int64_t pass = 0; pass < most && RunPumpPass(state, random, now, hooks) == now; ++pass) {
  }
}

// The passes that admit, flush and deliver range(0) datagrams.
void BM_PumpPassDeliversBatch(benchmark::State& s) {
  EmulationState state;
  state.Init();
  RandomSource random;
  PumpHooks hooks{&Discard, nullptr, nullptr, nullptr};
  TimeUs now = 1000;
  for (auto _ : s) {
    s.PauseTiming();
    for (int64_t i = 0; i < s.range(0); ++i) state.intakeQueue.Push(NewDatagram());
    s.ResumeTiming();
    RunPassesAt(state, random, ++now, hooks, s.range(0));
  }
  s.SetItemsProcessed(s.iterations() * s.range(0));
}
BENCHMARK(BM_PumpPassDeliversBatch)->Arg(10)->Arg(1000)->Arg(100000);

// A datagram as the capture makes it: 100 bytes of data in one buffer, a destination.
CapturedDatagram* NewFullDatagram(TimeUs capturedAtUs) {
  CapturedDatagram* d = NewDatagram();
  d->socket = 4;
  d->capturedAtUs = capturedAtUs;
  d->bufferCount = 1;
  d->buffers = static_cast<DatagramBuffer*>(std::calloc(1, sizeof(DatagramBuffer)));
  d->buffers[0].len = 100;
  d->buffers[0].buf = static_cast<char*>(std::calloc(1, 100));
  d->destinationLength = 16;
  d->destination = static_cast<char*>(std::calloc(1, 16));
  return d;
}

void DiscardFull(void*, CapturedDatagram* d, TimeMs) { FreeCapturedDatagram(d); }

// Which of the newer conditions BM_PumpPassDeliversBatchWithConditions sets (range(1), a mask).
enum ConditionMask : int64_t {
  kJitter = 1,          // normal, 20 ms, correlation 0.25, keeping the socket's order
  kJitterReorders = 2,  // the same jitter, free to reorder
  kDuplication = 4,     // 10 %
  kCorruption = 8,      // 10 %
  kTwoStateLoss = 16,   // enter 1 %, leave 30 %, bad loss 100 %
  kEveryCondition = kJitter | kDuplication | kCorruption | kTwoStateLoss,
};

// BM_PumpPassDeliversBatch with whole datagrams of one socket under a latency of 100 ms and
// the newer conditions of range(1) (with any of them, a seed too). Each round of passes takes
// range(0) datagrams in and delivers the previous round's (a second apart, beyond any jitter
// draw), so every round admits and delivers range(0) datagrams whatever is set. Per datagram:
// the time over range(0) captured datagrams (duplicates' copies are in the work, not in the
// count).
void BM_PumpPassDeliversBatchWithConditions(benchmark::State& s) {
  EmulationState state;
  state.Init();
  state.activeSettings.Store({0, 0, 0, 0, 0, 100, 0});
  const int64_t mask = s.range(1);
  SettingsExtension e{};
  if ((mask & (kJitter | kJitterReorders)) != 0) {
    e.jitterMs = 20;
    e.jitterCorrelation = 0.25f;
    e.jitterReorders = (mask & kJitterReorders) != 0 ? 1 : 0;
  }
  if ((mask & kDuplication) != 0) e.duplicateChance = 0.1f;
  if ((mask & kCorruption) != 0) e.corruptChance = 0.1f;
  if ((mask & kTwoStateLoss) != 0) {
    e.badStateEnterChance = 0.01f;
    e.badStateLeaveChance = 0.3f;
    e.badStateLossChance = 1.0f;
  }
  if (mask != 0) e.seed = 1;
  state.activeExtension.Store(e);
  RandomSource random;
  PumpHooks hooks{&DiscardFull, nullptr, nullptr, nullptr};
  TimeUs now = 1000000;
  for (auto _ : s) {
    s.PauseTiming();
    now += 1000000;
    for (int64_t i = 0; i < s.range(0); ++i) state.intakeQueue.Push(NewFullDatagram(now));
    s.ResumeTiming();
    RunPassesAt(state, random, now, hooks, s.range(0));
  }
  s.SetItemsProcessed(s.iterations() * s.range(0));
  RunPassesAt(state, random, now + 1000000, hooks, 2 * s.range(0));
}
BENCHMARK(BM_PumpPassDeliversBatchWithConditions)
    ->ArgsProduct({{10, 1000, 100000}, {0, kEveryCondition}})
    // Where the time goes: each condition alone, and jitter free to reorder.
    ->ArgsProduct({{1000}, {kJitter, kDuplication, kCorruption, kTwoStateLoss}})
    ->ArgsProduct({{1000}, {kJitterReorders, kEveryCondition - kJitter + kJitterReorders}})
    ->ArgsProduct({{100000}, {kJitter, kDuplication}})
    ->ArgsProduct({{10000}, {0, kJitterReorders}});

// The newer condition units' cost per datagram, every one of them on, in the order the pump
// runs them: two-state loss, duplication (with the copy made and freed), corruption of a
// 100-byte datagram, jitter (range(0): the distribution) and the per-socket order over 64
// sockets. Compare with BM_PumpPassDeliversBatch's cost per datagram.
void BM_ConditionStagesPerDatagram(benchmark::State& s) {
  SettingsExtension e{};
  e.jitterMs = 20;
  e.jitterDistribution = static_cast<uint32_t>(s.range(0));
  e.jitterCorrelation = 0.25f;
  e.duplicateChance = 0.01f;
  e.corruptChance = 0.01f;
  e.badStateEnterChance = 0.01f;
  e.badStateLeaveChance = 0.3f;
  e.badStateLossChance = 1.0f;
  RandomSource random;
  TwoStateLoss loss;
  JitterStage jitter;
  SocketOrder order;
  CapturedDatagram* d = NewDatagram();
  d->bufferCount = 1;
  d->buffers = static_cast<DatagramBuffer*>(std::calloc(1, sizeof(DatagramBuffer)));
  d->buffers[0].len = 100;
  d->buffers[0].buf = static_cast<char*>(std::calloc(1, 100));
  TimeUs now = 1000000;
  uintptr_t socket = 0;
  for (auto _ : s) {
    now += 100;
    d->socket = 4 * (++socket % 64 + 1);
    if (loss.NextIsLost(random, e)) continue;
    if (DrawDuplicate(random, e)) FreeCapturedDatagram(CloneForDuplicate(*d));
    benchmark::DoNotOptimize(MaybeCorrupt(random, e, *d));
    const TimeUs due = JitteredDueUs(now, 100, jitter.NextOffsetUs(random, e));
    benchmark::DoNotOptimize(order.OrderedDueUs(d->socket, due, now - 1000));
  }
  FreeCapturedDatagram(d);
}
BENCHMARK(BM_ConditionStagesPerDatagram)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
}  // namespace tarvelo

BENCHMARK_MAIN();
