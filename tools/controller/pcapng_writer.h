#pragma once
// The datagram log as a pcapng file a packet analyser opens: one section, one interface of
// raw IP packets (microsecond times), and one enhanced packet block per datagram with
// synthetic IPv4 or IPv6 and UDP (or, for a stream chunk, TCP) headers made from its real
// addresses and ports, its first bytes, and a comment (its fate, the rule, the delay added).

#include <cstdint>
#include <string>

namespace tarvelo {
namespace controller {

struct LoggedPacket {
  uint64_t timeUs = 0;  // microseconds since 1970-01-01 UTC
  bool ipv6 = false;
  unsigned char source[16] = {};       // the first 4 bytes for IPv4, in network order
  unsigned char destination[16] = {};
  uint16_t sourcePort = 0;  // host order
  uint16_t destinationPort = 0;
  bool stream = false;     // a TCP chunk: a TCP header in place of the UDP one
  bool reset = false;      // a stream's bytes dropped by a reset: RST in place of PSH|ACK
  uint32_t sequence = 0;   // a stream chunk's offset in its direction of the connection
  uint32_t length = 0;    // the datagram's whole payload
  std::string firstBytes;  // what was kept of the payload (at most `length` bytes)
  std::string comment;     // UTF-8
};

constexpr uint32_t kPcapngLinkTypeRaw = 101;  // packets begin with their IP header

// The section header and the one interface, what every log file begins with. `snapLength` is
// the most bytes of a packet (headers included) any block holds.
std::string PcapngFileHeader(const std::string& application, uint32_t snapLength);

// One enhanced packet block. A payload longer than the IP length field can carry is
// recorded with that field at its largest, its original length still whole.
std::string PcapngPacketBlock(const LoggedPacket& packet);

}  // namespace controller
}  // namespace tarvelo
