#include "tools/controller/pcapng_writer.h"

#include <algorithm>
#include <cstring>

namespace tarvelo {
namespace controller {
namespace {

constexpr uint32_t kSectionHeaderType = 0x0A0D0D0A;
constexpr uint32_t kInterfaceType = 0x00000001;
constexpr uint32_t kEnhancedPacketType = 0x00000006;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint16_t kOptionEnd = 0;
constexpr uint16_t kOptionComment = 1;
constexpr uint16_t kSectionUserApplication = 4;
constexpr size_t kIpv4HeaderBytes = 20;
constexpr size_t kIpv6HeaderBytes = 40;
constexpr size_t kUdpHeaderBytes = 8;
constexpr uint8_t kUdpProtocol = 17;
constexpr size_t kTcpHeaderBytes = 20;
constexpr uint8_t kTcpProtocol = 6;
constexpr uint8_t kTcpRst = 0x04;
constexpr uint8_t kTcpPshAck = 0x18;

// Little-endian fields: the byte-order magic tells a reader which order the file uses.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}
void PutBig16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
void PutBig32(std::string& out, uint32_t v) {
  PutBig16(out, static_cast<uint16_t>(v >> 16));
  PutBig16(out, static_cast<uint16_t>(v & 0xFFFF));
}
void Pad4(std::string& out) {
  while (out.size() % 4 != 0) out.push_back('\0');
}

void PutOption(std::string& out, uint16_t code, const std::string& value) {
  // An option's length field is 16 bits: a longer value is cut there.
  const size_t length = std::min<size_t>(value.size(), 0xFFFC);
  Put16(out, code);
  Put16(out, static_cast<uint16_t>(length));
  out.append(value, 0, length);
  Pad4(out);
}

// Wraps a block body: type, total length, body, total length again.
std::string Block(uint32_t type, const std::string& body) {
  std::string block;
  const uint32_t total = static_cast<uint32_t>(12 + body.size());
  Put32(block, type);
  Put32(block, total);
  block += body;
  Put32(block, total);
  return block;
}

uint16_t Ipv4HeaderChecksum(const std::string& header) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < header.size(); i += 2) {
    sum += (static_cast<uint8_t>(header[i]) << 8) | static_cast<uint8_t>(header[i + 1]);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

std::string Headers(const LoggedPacket& p) {
  std::string h;
  const uint8_t protocol = p.stream ? kTcpProtocol : kUdpProtocol;
  // What follows the IP header: the transport header and the payload.
  const uint32_t udpLength = static_cast<uint32_t>(
      std::min<uint64_t>((p.stream ? kTcpHeaderBytes : kUdpHeaderBytes) + uint64_t{p.length}, 0xFFFFFFFF));
  if (p.ipv6) {
    h.push_back(0x60);
    h.append(3, '\0');  // traffic class and flow label
    PutBig16(h, static_cast<uint16_t>(std::min<uint32_t>(udpLength, 0xFFFF)));
    h.push_back(static_cast<char>(protocol));
    h.push_back(64);  // hop limit
    h.append(reinterpret_cast<const char*>(p.source), 16);
    h.append(reinterpret_cast<const char*>(p.destination), 16);
  } else {
    h.push_back(0x45);  // version 4, five words of header
    h.push_back(0);
    PutBig16(h, static_cast<uint16_t>(std::min<uint32_t>(kIpv4HeaderBytes + udpLength, 0xFFFF)));
    h.append(4, '\0');  // identification, flags, fragment offset
    h.push_back(64);    // time to live
    h.push_back(static_cast<char>(protocol));
    h.append(2, '\0');  // checksum, filled below
    h.append(reinterpret_cast<const char*>(p.source), 4);
    h.append(reinterpret_cast<const char*>(p.destination), 4);
    const uint16_t checksum = Ipv4HeaderChecksum(h);
    h[10] = static_cast<char>(checksum >> 8);
    h[11] = static_cast<char>(checksum & 0xFF);
  }
  PutBig16(h, p.sourcePort);
  PutBig16(h, p.destinationPort);
  if (p.stream) {
    PutBig32(h, p.sequence);
    PutBig32(h, 0);  // acknowledgement: not known
    h.push_back(static_cast<char>((kTcpHeaderBytes / 4) << 4));
    h.push_back(static_cast<char>(p.reset ? kTcpRst : kTcpPshAck));
    PutBig16(h, 0xFFFF);  // window
    PutBig16(h, 0);       // no checksum, for the same reason as UDP's below
    PutBig16(h, 0);       // urgent pointer
    return h;
  }
  PutBig16(h, static_cast<uint16_t>(std::min<uint32_t>(udpLength, 0xFFFF)));
  // No UDP checksum: the payload is only partly kept, so none could be right. Zero means
  // "none" over IPv4; over IPv6 an analyser marks it, which is the truth.
  PutBig16(h, 0);
  return h;
}

}  // namespace

std::string PcapngFileHeader(const std::string& application, uint32_t snapLength) {
  std::string section;
  Put32(section, kByteOrderMagic);
  Put16(section, 1);  // version 1.0
  Put16(section, 0);
  Put32(section, 0xFFFFFFFF);  // section length not given
  Put32(section, 0xFFFFFFFF);
  if (!application.empty()) PutOption(section, kSectionUserApplication, application);
  Put16(section, kOptionEnd);
  Put16(section, 0);

  std::string interface;
  Put16(interface, static_cast<uint16_t>(kPcapngLinkTypeRaw));
  Put16(interface, 0);  // reserved
  Put32(interface, snapLength);
  // No options: the default time resolution is the microsecond.
  return Block(kSectionHeaderType, section) + Block(kInterfaceType, interface);
}

std::string PcapngPacketBlock(const LoggedPacket& packet) {
  std::string data = Headers(packet);
  const size_t headerBytes = data.size();
  data.append(packet.firstBytes, 0, std::min<size_t>(packet.firstBytes.size(), packet.length));
  const uint64_t original = headerBytes + static_cast<uint64_t>(packet.length);

  std::string body;
  Put32(body, 0);  // the one interface
  Put32(body, static_cast<uint32_t>(packet.timeUs >> 32));
  Put32(body, static_cast<uint32_t>(packet.timeUs & 0xFFFFFFFF));
  Put32(body, static_cast<uint32_t>(data.size()));
  Put32(body, static_cast<uint32_t>(std::min<uint64_t>(original, 0xFFFFFFFF)));
  body += data;
  Pad4(body);
  if (!packet.comment.empty()) {
    PutOption(body, kOptionComment, packet.comment);
    Put16(body, kOptionEnd);
    Put16(body, 0);
  }
  return Block(kEnhancedPacketType, body);
}

}  // namespace controller
}  // namespace tarvelo
