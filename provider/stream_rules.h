#pragma once
// The conditions a stream connection goes by. With no rules in force: the process's own, as
// one load. With rules: the connection is matched on its peer, once for what it sends and
// once for what it receives, when first asked after it was made and again when the rules
// change; the slots are kept in its connection record. Inside the provider only.

#include <cstdint>

#include "emulation/settings_extension.h"
#include "provider/socket_context.h"

namespace tarvelo {

struct StreamSlots {
  uint32_t sending = 0;    // kNoRuleSlot: the process's own conditions
  uint32_t receiving = 0;
};

StreamSlots StreamSlotsOf(SocketContext& c);
// The slots a connection to `peer` would match now (a connect not yet made); `generation`
// is the rules' generation they belong to (odd: rules changed meanwhile).
StreamSlots StreamSlotsFor(const void* peer, int length, uint32_t* generation);

// The connection's conditions (emulation/stream_rules.h puts the two directions together).
SettingsExtension StreamConditionsOf(SocketContext& c);
inline bool StreamConditionsOn(SocketContext& c) { return StreamIsOn(StreamConditionsOf(c)); }
// The conditions a connection to `peer` would go by (a ConnectEx before it is made).
SettingsExtension StreamConditionsToward(const sockaddr* peer, int length);

// Whether any connection of the process may take the stream road: the process's own stream
// conditions are set, or a rule's in force.
bool AnyStreamConditionsOn();
bool AnyStreamConditionsOn(const SettingsExtension& processExtension);

}  // namespace tarvelo
