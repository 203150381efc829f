/*
 * Turns the live counters into fixed-layout reports and reads received ones back. The builders
 * nest: the one with rules fills the full report, which fills the base, and each outer one then
 * replaces the size with its own. The readers validate the base first and take an appended part
 * only when the stated size reaches its end. Counters keep moving during a build, so the order in
 * which they are read matters.
 */
#include "emulation/extended_report.h"

#include <atomic>
#include <cstring>

namespace tarvelo {
namespace {

CountPair PairOf(const DatagramCounters& counters, DatagramCount kind) {
  // The two figures are loaded one after the other, so a datagram counted in between can show in
  // the bytes but not in the number.
  return CountPair{counters.Datagrams(kind), counters.Bytes(kind)};
}

CountPair PairOf(const InboundCounters& counters, InboundCount kind) {
  return CountPair{counters.Datagrams(kind), counters.Bytes(kind)};
}

}  // namespace

void BuildExtendedReport(const DatagramCounters& counters, uint32_t processId, uint32_t extensionOutcome,
                         ExtendedReport& report) {
  std::memset(&report, 0, sizeof report);
  report.magic = kExtendedReportMagic;
  report.version = kExtendedReportVersion;
  report.size = sizeof report;
  report.processId = processId;
  report.extensionOutcome = extensionOutcome;
  // The outcomes first, then what they come from: counted while captures and the pump go on,
  // a report never shows more datagrams ended than captured and duplicated.
  report.delivered = PairOf(counters, DatagramCount::kDelivered);
  report.lost = PairOf(counters, DatagramCount::kLost);
  report.refused = PairOf(counters, DatagramCount::kRefused);
  report.droppedAtIntake = PairOf(counters, DatagramCount::kDroppedAtIntake);
  report.failed = PairOf(counters, DatagramCount::kFailed);
  report.corrupted = PairOf(counters, DatagramCount::kCorrupted);
  // Keeps the reads above ahead of those below. Were captured read first at 10, and delivered only
  // after two more had gone through at 12, the report would show more delivered than captured.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  report.duplicated = PairOf(counters, DatagramCount::kDuplicated);
  report.captured = PairOf(counters, DatagramCount::kCaptured);
}

bool ReadExtendedReport(const void* data, size_t size, ExtendedReport& report) {
  if (data == nullptr || size < sizeof report) return false;
  // Read into a local so that the incoming bytes need no alignment and `report` stays untouched
  // when a check fails.
  ExtendedReport read;
  std::memcpy(&read, data, sizeof read);
  // The stated size must lie between the 152 bytes known here and the bytes received: a 232-byte
  // message stating 232 passes, one stating 400 fails.
  if (read.magic != kExtendedReportMagic || read.version != kExtendedReportVersion || read.size < sizeof read ||
      read.size > size) {
    return false;
  }
  report = read;
  return true;
}

void BuildFullExtendedReport(const DatagramCounters& counters, const InboundCounters& inbound, uint32_t processId,
                             uint32_t extensionOutcome, FullExtendedReport& report) {
  std::memset(&report, 0, sizeof report);
  BuildExtendedReport(counters, processId, extensionOutcome, report.base);
  // Has to follow the call above, which set 152; with that value a reader would take the inbound
  // counts as absent.
  report.base.size = sizeof report;
  report.inbound.delivered = PairOf(inbound, InboundCount::kDelivered);
  report.inbound.lost = PairOf(inbound, InboundCount::kLost);
  report.inbound.droppedAtFullQueue = PairOf(inbound, InboundCount::kDroppedAtFullQueue);
  report.inbound.discarded = PairOf(inbound, InboundCount::kDiscarded);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  report.inbound.takenIn = PairOf(inbound, InboundCount::kTakenIn);
}

bool ReadInboundReportCounts(const void* data, size_t size, InboundReportCounts& counts) {
  counts = InboundReportCounts{};
  ExtendedReport base;
  // ReadExtendedReport has already held base.size to the bytes received, so this one comparison
  // also keeps the copy below within the data.
  if (!ReadExtendedReport(data, size, base) || base.size < sizeof(FullExtendedReport)) return false;
  std::memcpy(&counts, static_cast<const unsigned char*>(data) + offsetof(FullExtendedReport, inbound), sizeof counts);
  return true;
}

void BuildExtendedReportWithRules(const DatagramCounters& counters, const InboundCounters& inbound,
                                  const ActiveRules& rules, uint32_t rulesOutcome, uint32_t processId,
                                  uint32_t extensionOutcome, ExtendedReportWithRules& report) {
  std::memset(&report, 0, sizeof report);
  BuildFullExtendedReport(counters, inbound, processId, extensionOutcome, report.full);
  report.full.base.size = sizeof report;
  report.rules.rulesOutcome = rulesOutcome;
  const uint32_t count = rules.Count();
  report.rules.count = count;
  // Slot 0 is the process's own, so rules start at 1 and slot 1 fills entry 0. Entries beyond the
  // count stay zero from the memset.
  for (uint32_t slot = 1; slot <= count && slot <= kMaxRules; ++slot) {
    RuleReportCounts& out = report.rules.rules[slot - 1];
    const RuleCounters& in = rules.Counters(slot);
    out.ruleId = rules.RuleId(slot);
    // Outcomes before what they come from, as above.
    for (uint32_t k = kDatagramCountKinds; k-- > 0;) {
      out.outbound[k] = PairOf(in.outbound, static_cast<DatagramCount>(k));
    }
    for (uint32_t k = kInboundCountKinds; k-- > 0;) {
      out.inbound[k] = PairOf(in.inbound, static_cast<InboundCount>(k));
    }
  }
}

bool ReadRulesReportCounts(const void* data, size_t size, RulesReportCounts& counts) {
  std::memset(&counts, 0, sizeof counts);
  ExtendedReport base;
  if (!ReadExtendedReport(data, size, base) || base.size < sizeof(ExtendedReportWithRules)) return false;
  std::memcpy(&counts, static_cast<const unsigned char*>(data) + offsetof(ExtendedReportWithRules, rules),
              sizeof counts);
  // The count comes from the sender; capping it lets a caller loop up to it without leaving the
  // array.
  if (counts.count > kMaxRules) counts.count = kMaxRules;
  return true;
}

}  // namespace tarvelo
