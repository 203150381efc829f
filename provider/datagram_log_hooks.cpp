#include "provider/datagram_log_hooks.h"

#include <cstring>

#include "common/winsock.h"
#include "emulation/clock.h"
#include "emulation/datagram_log.h"
#include "emulation/emulation_state.h"
#include "provider/socket_context.h"
#include "provider/stream_rules.h"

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

// The socket's own address from below into `local`; its length, 0 when unknown.
int LowerLocalAddress(const SocketContext& c, sockaddr_storage& local) {
  int error = 0;
  int length = sizeof local;
  if (c.lowerProvider->procTable->lpWSPGetSockName(c.lowerSocket, reinterpret_cast<sockaddr*>(&local), &length,
                                                    &error) != 0) {
    return 0;
  }
  return length;
}

// The connected peer's address from below into `remote`; its length, 0 when unknown.
int LowerPeerAddress(const SocketContext& c, sockaddr_storage& remote) {
  int error = 0;
  int length = sizeof remote;
  if (c.lowerProvider->procTable->lpWSPGetPeerName(c.lowerSocket, reinterpret_cast<sockaddr*>(&remote), &length,
                                                    &error) != 0) {
    return 0;
  }
  return length;
}

// A caller's address of `length` bytes into `to`, cut to its room; the length kept.
int CopyAddress(const void* from, int length, sockaddr_storage& to) {
  if (from == nullptr || length <= 0) return 0;
  const int kept = length < static_cast<int>(sizeof to) ? length : static_cast<int>(sizeof to);
  std::memcpy(&to, from, static_cast<size_t>(kept));
  return kept;
}

// Fills the record's addresses and writes it with its first bytes.
void WriteWithAddresses(LogRecordHeader& record, const sockaddr_storage& local, int localLength,
                        const sockaddr_storage& remote, int remoteLength, const DatagramBuffer* buffers,
                        uint32_t bufferCount) {
  bool ipv6 = false;
  bool localIpv6 = false;
  const bool haveRemote = PutAddress(remote, remoteLength, record.remote, &record.remotePort, &ipv6);
  // An unbound or unknown local side stays zeros, in the remote's family.
  if (PutAddress(local, localLength, record.local, &record.localPort, &localIpv6) && haveRemote && localIpv6 != ipv6) {
    std::memset(record.local, 0, sizeof record.local);
  }
  if (!haveRemote) ipv6 = localIpv6;
  if (ipv6) record.flags |= kLogIpv6;
  ProcessDatagramLog().Write(record, buffers, bufferCount);
}

uint32_t RuleIdOfSlot(uint32_t slot) {
  ActiveRules& rules = Emulation().rules;
  return slot != 0 && slot <= rules.Count() ? rules.RuleId(slot) : 0;
}

}  // namespace

void LogInboundEnd(SocketContext& c, const void* data, uint32_t length, const void* source, int32_t sourceLength,
                   uint32_t slot, TimeUs arrivedUs, LogFate fate) {
  if (!ProcessDatagramLog().IsOn()) return;
  LogRecordHeader record{};
  record.handedOverUs = arrivedUs;
  record.endedUs = NowMicroseconds();
  record.ruleId = RuleIdOfSlot(slot);
  record.length = length;
  record.fate = static_cast<uint8_t>(fate);
  record.flags = kLogInbound;
  sockaddr_storage local{};
  sockaddr_storage remote{};
  const int localLength = LowerLocalAddress(c, local);
  const int remoteLength = CopyAddress(source, sourceLength, remote);
  DatagramBuffer bytes{length, static_cast<char*>(const_cast<void*>(data))};
  WriteWithAddresses(record, local, localLength, remote, remoteLength, &bytes, data != nullptr ? 1 : 0);
}

void LogInboundEnd(SocketContext& c, const InboundDatagram& d, LogFate fate) {
  if (!ProcessDatagramLog().IsOn()) return;
  LogRecordHeader record{};
  record.handedOverUs = d.arrivedUs;
  record.admittedUs = d.arrivedUs;  // the inbound stages all act as it is taken in
  record.releasedUs = d.dueUs;
  record.endedUs = NowMicroseconds();
  record.ruleId = RuleIdOfSlot(d.slot);
  record.length = d.length;
  record.fate = static_cast<uint8_t>(fate);
  record.flags = kLogInbound;
  sockaddr_storage local{};
  sockaddr_storage remote{};
  const int localLength = LowerLocalAddress(c, local);
  const int remoteLength = CopyAddress(d.source, d.sourceLength, remote);
  DatagramBuffer bytes{d.length, const_cast<char*>(d.Data())};
  WriteWithAddresses(record, local, localLength, remote, remoteLength, &bytes, 1);
}

void LogStreamChunk(SocketContext& c, bool inbound, const WSABUF* buffers, uint32_t bufferCount, uint32_t length,
                    TimeUs handedOverUs, TimeUs releasedUs, LogFate fate) {
  DatagramLog& log = ProcessDatagramLog();
  if (!log.IsOn()) return;
  LogRecordHeader record{};
  record.handedOverUs = handedOverUs;
  record.admittedUs = releasedUs;  // a stream's one gate lets its bytes go as it admits them
  record.releasedUs = releasedUs;
  record.endedUs = NowMicroseconds();
  const StreamSlots slots = StreamSlotsOf(c);
  record.ruleId = RuleIdOfSlot(inbound ? slots.receiving : slots.sending);
  record.length = length;
  record.fate = static_cast<uint8_t>(fate);
  record.flags = static_cast<uint8_t>(kLogStream | (inbound ? kLogInbound : 0));
  sockaddr_storage local{};
  sockaddr_storage remote{};
  const int localLength = LowerLocalAddress(c, local);
  const int remoteLength = LowerPeerAddress(c, remote);
  // The first bytes are all the log keeps: a few of the buffers are enough.
  DatagramBuffer first[8];
  uint32_t count = 0;
  for (uint32_t i = 0; i < bufferCount && count < 8; ++i) first[count++] = DatagramBuffer{buffers[i].len, buffers[i].buf};
  WriteWithAddresses(record, local, localLength, remote, remoteLength, first, count);
}

void LogOutboundEnd(const CapturedDatagram& d, LogFate fate) {
  DatagramLog& log = ProcessDatagramLog();
  if (!log.IsOn()) return;
  LogRecordHeader record = LogRecordOf(d, RuleIdOfSlot(d.ruleSlot), fate, NowMicroseconds());

  sockaddr_storage local{};
  sockaddr_storage remote{};
  int localLength = 0;
  int remoteLength = d.isConnected ? 0 : CopyAddress(d.destination, d.destinationLength, remote);
  if (SocketContext* context = FindContextByUpperSocket(d.socket)) {
    localLength = LowerLocalAddress(*context, local);
    if (d.isConnected) remoteLength = LowerPeerAddress(*context, remote);
    ReleaseSocketContext(context);
  }
  WriteWithAddresses(record, local, localLength, remote, remoteLength, d.buffers, d.bufferCount);
}

}  // namespace tarvelo
