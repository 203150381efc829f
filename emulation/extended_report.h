#pragma once
// The extended report: a second WM_COPYDATA a provider sends on each tick beside the 544-byte
// report, once it has received an extended settings message. Little-endian, fixed offsets, no
// pointer-sized field, so 32- and 64-bit providers send the same bytes. Shared by the provider
// and the controller.
//
// Versioning as for the settings extension: fields are appended under the same version and
// `size` grows; a reader takes the fields it knows from a report at least as long as them.

#include <cstddef>
#include <cstdint>

#include "emulation/datagram_counters.h"
#include "emulation/inbound_counters.h"
#include "emulation/rules_state.h"

namespace tarvelo {

// dwData of the extended report's COPYDATASTRUCT (the 544-byte report carries 1025).
constexpr uint32_t kExtendedReportTag = 1026;
constexpr uint32_t kExtendedReportMagic = 0x52585654;  // "TVXR" in little-endian bytes
constexpr uint32_t kExtendedReportVersion = 1;

struct CountPair {
  uint64_t datagrams;
  uint64_t bytes;
};
static_assert(sizeof(CountPair) == 16);

struct ExtendedReport {
  uint32_t magic;
  uint32_t version;
  uint32_t size;              // bytes of the report
  uint32_t processId;         // as in the 544-byte report
  uint32_t extensionOutcome;  // an ExtensionOutcome: what became of the last settings message's extension
  uint32_t reserved;          // zero
  CountPair captured;
  CountPair delivered;
  CountPair lost;
  CountPair refused;
  CountPair droppedAtIntake;
  CountPair duplicated;
  CountPair corrupted;
  CountPair failed;
};
static_assert(sizeof(ExtendedReport) == 152, "the extended report is 152 bytes on the wire");
static_assert(offsetof(ExtendedReport, magic) == 0);
static_assert(offsetof(ExtendedReport, version) == 4);
static_assert(offsetof(ExtendedReport, size) == 8);
static_assert(offsetof(ExtendedReport, processId) == 12);
static_assert(offsetof(ExtendedReport, extensionOutcome) == 16);
static_assert(offsetof(ExtendedReport, reserved) == 20);
static_assert(offsetof(ExtendedReport, captured) == 24);
static_assert(offsetof(ExtendedReport, delivered) == 40);
static_assert(offsetof(ExtendedReport, lost) == 56);
static_assert(offsetof(ExtendedReport, refused) == 72);
static_assert(offsetof(ExtendedReport, droppedAtIntake) == 88);
static_assert(offsetof(ExtendedReport, duplicated) == 104);
static_assert(offsetof(ExtendedReport, corrupted) == 120);
static_assert(offsetof(ExtendedReport, failed) == 136);

// Appended after the fields above (offset 152): what became of the datagrams taken in for the
// inbound queues.
struct InboundReportCounts {
  CountPair takenIn;
  CountPair delivered;  // handed to the program's receives
  CountPair lost;
  CountPair droppedAtFullQueue;
  CountPair discarded;  // still queued when the socket closed or the inbound road went off
};
static_assert(sizeof(InboundReportCounts) == 80);

// The report a provider sends: the fields above, then the inbound counts.
struct FullExtendedReport {
  ExtendedReport base;  // base.size covers both parts
  InboundReportCounts inbound;
};
static_assert(sizeof(FullExtendedReport) == 232, "the full extended report is 232 bytes on the wire");
static_assert(offsetof(FullExtendedReport, inbound) == 152);

// Appended after the full report (offset 232): what each rule in force counted. Every slot is
// sent, `count` says how many hold a rule; the counts are of datagrams that went by that rule,
// since the rule with that id was first given (the process's own counts above take in all).
struct RuleReportCounts {
  uint32_t ruleId;
  uint32_t reserved;
  CountPair outbound[kDatagramCountKinds];  // in DatagramCount order: captured, delivered, lost, ...
  CountPair inbound[kInboundCountKinds];    // in InboundCount order: taken in, delivered, lost, ...
};
struct RulesReportCounts {
  uint32_t rulesOutcome;  // a RulesOutcome: what became of the last settings message's rules block
  uint32_t count;
  RuleReportCounts rules[kMaxRules];
};

// The report a provider sends: the full report, then the rules' counts.
struct ExtendedReportWithRules {
  FullExtendedReport full;  // full.base.size covers all three parts
  RulesReportCounts rules;
};

static_assert(sizeof(RuleReportCounts) == 216);
static_assert(sizeof(RulesReportCounts) == 8 + kMaxRules * 216);
static_assert(offsetof(ExtendedReportWithRules, rules) == 232);
static_assert(sizeof(ExtendedReportWithRules) == 232 + 8 + kMaxRules * 216);

// Fills `report` afresh (every byte written) from the counters.
void BuildExtendedReport(const DatagramCounters& counters, uint32_t processId, uint32_t extensionOutcome,
                         ExtendedReport& report);

// A received extended report: false unless it has the magic and version and is at least as
// long as the fields known here (by its size field and by the message). Longer ones are read
// for what is known.
bool ReadExtendedReport(const void* data, size_t size, ExtendedReport& report);

// The full report, with size covering the inbound counts too.
void BuildFullExtendedReport(const DatagramCounters& counters, const InboundCounters& inbound, uint32_t processId,
                             uint32_t extensionOutcome, FullExtendedReport& report);

// The inbound counts of a received extended report: false (counts zeroed) for a report that is
// not valid or stops before them, as an older provider's does.
bool ReadInboundReportCounts(const void* data, size_t size, InboundReportCounts& counts);

// The full report and the rules' counts.
void BuildExtendedReportWithRules(const DatagramCounters& counters, const InboundCounters& inbound,
                                  const ActiveRules& rules, uint32_t rulesOutcome, uint32_t processId,
                                  uint32_t extensionOutcome, ExtendedReportWithRules& report);

// The rules' counts of a received extended report: false (counts zeroed) for a report that is
// not valid or stops before them, as an older provider's does.
bool ReadRulesReportCounts(const void* data, size_t size, RulesReportCounts& counts);

}  // namespace tarvelo
