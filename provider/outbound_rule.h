#pragma once
// Which road an outgoing datagram takes while rules are in force, and the rule it goes by:
// the first rule matching its destination (a connected socket's peer, matched once per
// connection and again when the rules change). With no rules this is today's one test.

#include "common/winsock.h"
#include "emulation/emulation_state.h"
#include "provider/socket_context.h"

namespace tarvelo {

struct OutboundRoad {
  bool captured;
  uint32_t ruleSlot;
};

// Rules in force: the datagram's slot, and whether it is captured (its queues, its rule's
// conditions or, for no rule, the process's own ask for anything). `to` null (or a connected
// send): the socket's peer.
OutboundRoad ChooseOutboundRoadWithRules(SocketContext& context, const sockaddr* to, int toLength);

inline OutboundRoad ChooseOutboundRoad(SocketContext& context, const sockaddr* to, int toLength) {
  EmulationState& state = Emulation();
  if (state.rules.Count() == 0) return {!IsOutboundIdle(state), kNoRuleSlot};
  return ChooseOutboundRoadWithRules(context, to, toLength);
}

// A datagram socket connected (or connected again): its peer is matched afresh at its next send.
inline void ForgetOutboundRule(SocketContext& context) { context.outboundRule.store(0, std::memory_order_relaxed); }

}  // namespace tarvelo
