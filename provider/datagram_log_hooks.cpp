#include "provider/datagram_log_hooks.h"

#include <cstring>

#include "common/winsock.h"
#include "emulation/clock.h"
#include "emulation/datagram_log.h"
#include "emulation/emulation_state.h"
#include "provider/socket_context.h"

#include <ws2ipdef.h>

namespace tarvelo {
namespace {

// An IPv4 or IPv6 address and port into the record's form; false for any other family.
bool PutAddress(const sockaddr_storage& from, int length, uint8_t (&address)[16], uint16_t* port, bool* ipv6) {
  if (from.ss_family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(from);
    std::memcpy(address, &in.sin_addr, 4);
    *port = ntohs(in.sin_port);
    *ipv6 = false;
    return true;
  }
  if (from.ss_family == AF_INET6 && length >= static_cast<int>(sizeof(sockaddr_in6))) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(from);
    std::memcpy(address, &in6.sin6_addr, 16);
    *port = ntohs(in6.sin6_port);
    *ipv6 = true;
    return true;
  }
  return false;
}

}  // namespace

void LogOutboundEnd(const CapturedDatagram& d, LogFate fate) {
  DatagramLog& log = ProcessDatagramLog();
  if (!log.IsOn()) return;
  EmulationState& state = Emulation();
  const uint32_t ruleId = d.ruleSlot != 0 && d.ruleSlot <= state.rules.Count() ? state.rules.RuleId(d.ruleSlot) : 0;
  LogRecordHeader record = LogRecordOf(d, ruleId, fate, NowMicroseconds());

  sockaddr_storage local{};
  sockaddr_storage remote{};
  int localLength = 0;
  int remoteLength = 0;
  if (!d.isConnected && d.destination != nullptr && d.destinationLength > 0) {
    remoteLength = d.destinationLength < static_cast<int>(sizeof remote) ? d.destinationLength : sizeof remote;
    std::memcpy(&remote, d.destination, remoteLength);
  }
  if (SocketContext* context = FindContextByUpperSocket(d.socket)) {
    const WSPPROC_TABLE* next = context->lowerProvider->procTable;
    int error = 0;
    localLength = sizeof local;
    if (next->lpWSPGetSockName(context->lowerSocket, reinterpret_cast<sockaddr*>(&local), &localLength, &error) != 0) {
      localLength = 0;
    }
    if (d.isConnected) {
      remoteLength = sizeof remote;
      if (next->lpWSPGetPeerName(context->lowerSocket, reinterpret_cast<sockaddr*>(&remote), &remoteLength, &error) !=
          0) {
        remoteLength = 0;
      }
    }
    ReleaseSocketContext(context);
  }
  bool ipv6 = false;
  bool localIpv6 = false;
  const bool haveRemote = PutAddress(remote, remoteLength, record.remote, &record.remotePort, &ipv6);
  // An unbound or unknown local side stays zeros, in the remote's family.
  if (PutAddress(local, localLength, record.local, &record.localPort, &localIpv6) && haveRemote && localIpv6 != ipv6) {
    std::memset(record.local, 0, sizeof record.local);
  }
  if (!haveRemote) ipv6 = localIpv6;
  if (ipv6) record.flags |= kLogIpv6;
  log.Write(record, d.buffers, d.bufferCount);
}

}  // namespace tarvelo
