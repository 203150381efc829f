/*
 * Reads a pcapng datagram log back into a DatagramLog, taking the packets whose comment has
 * LogComment's wording and counting the others. Reader::Run goes block by block: a section header
 * sets the byte order and clears the interface list, interface blocks refill it, and packet blocks
 * look up their link type and clock there. So a section must come first, and an interface before
 * its packets. A file that ends inside a later block keeps what came before and notes where it was
 * cut, while malformed content fails with a byte offset in the message.
 */
#include "tools/controller/log_reader.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "tools/controller/excerpt.h"

namespace tarvelo::controller {
namespace {

constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kSwappedByteOrderMagic = 0x4D3C2B1A;
constexpr uint32_t kInterfaceType = 1;
constexpr uint32_t kEnhancedPacketType = 6;
constexpr uint16_t kOptionEnd = 0;
constexpr uint16_t kOptionComment = 1;
constexpr uint16_t kInterfaceTimeResolution = 9;
constexpr uint16_t kInterfaceTimeOffset = 14;
constexpr uint16_t kLinkTypeRaw = 101, kLinkTypeIpv4 = 228, kLinkTypeIpv6 = 229;
constexpr uint8_t kTcp = 6, kUdp = 17;

uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

// Fields of one section, in its byte order.
struct Order {
  bool swapped = false;
  // Neither accessor checks bounds: callers make sure first that the body reaches past the field.
  uint16_t U16(const std::string& b, size_t at) const {
    const uint16_t a = static_cast<uint8_t>(b[at]), c = static_cast<uint8_t>(b[at + 1]);
    return swapped ? static_cast<uint16_t>((a << 8) | c) : static_cast<uint16_t>(a | (c << 8));
  }
  uint32_t U32(const std::string& b, size_t at) const {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    // The host is little-endian on every platform this builds for.
    return swapped ? Swap32(v) : v;
  }
};

uint32_t Le32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Network byte order, whatever the section's own order is: the bytes 0x01 0xBB give port 443.
uint16_t Be16(const std::string& b, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

struct Interface {
  uint16_t linkType = 0;
  // Ticks to microseconds: decimal (10^-exponent s) or binary (2^-exponent s).
  bool binary = false;
  // Microseconds, the format's default, hold when the interface block has no resolution option.
  int exponent = 6;
  int64_t offsetSeconds = 0;
};

// With exponent 9, 1500000000 ticks are multiplied by 10^-3 to give 1500000 us; with binary
// exponent 10, 2048 ticks are 2 s, or 2000000 us.
bool ToMicroseconds(uint64_t ticks, const Interface& i, uint64_t& us) {
  double value = static_cast<double>(ticks);
  if (i.binary) {
    value = std::ldexp(value, -i.exponent) * 1e6;
  } else if (i.exponent != 6) {
    value *= std::pow(10.0, 6 - i.exponent);
  }
  value += static_cast<double>(i.offsetSeconds) * 1e6;
  // The bound lies just under 2^64, past which the cast to uint64_t would be undefined; written as
  // a negation, the test refuses NaN too.
  if (!(value >= 0 && value < 1.8e19)) return false;
  // The usual resolution stays exact; others are as exact as a double.
  us = !i.binary && i.exponent == 6 && i.offsetSeconds == 0 ? ticks : static_cast<uint64_t>(value);
  return true;
}

bool Unsigned(std::string_view text, uint32_t& value) {
  // Ten digits are enough for UINT32_MAX and cannot overflow the 64-bit sum, so the range check
  // can wait until after the loop.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The IP and transport headers at the packet's start: addresses, ports and how many bytes
// they take. False where the data is no IP packet this reader knows.
bool ReadHeaders(const std::string& data, uint16_t linkType, LoggedDatagram& d, size_t& headerBytes) {
  if (data.empty()) return false;
  const int version = static_cast<uint8_t>(data[0]) >> 4;
  // A raw link may carry either version, so only the two version-specific link types are held to
  // theirs.
  if ((linkType == kLinkTypeIpv4 && version != 4) || (linkType == kLinkTypeIpv6 && version != 6)) return false;
  uint8_t protocol = 0;
  size_t ip = 0;
  if (version == 4) {
    // The low four bits count 4-byte words: a first byte of 0x45 gives 5 * 4 = 20 bytes, the least
    // an IPv4 header can have.
    ip = static_cast<size_t>(static_cast<uint8_t>(data[0]) & 0x0F) * 4;
    if (ip < 20 || data.size() < ip) return false;
    protocol = static_cast<uint8_t>(data[9]);
    std::memcpy(d.source, data.data() + 12, 4);
    std::memcpy(d.destination, data.data() + 16, 4);
  } else if (version == 6) {
    ip = 40;
    if (data.size() < ip) return false;
    protocol = static_cast<uint8_t>(data[6]);
    d.ipv6 = true;
    std::memcpy(d.source, data.data() + 8, 16);
    std::memcpy(d.destination, data.data() + 24, 16);
  } else {
    return false;
  }
  size_t transport = 0;
  if (protocol == kUdp && data.size() >= ip + 8) {
    transport = 8;
  } else if (protocol == kTcp && data.size() >= ip + 20) {
    // The header length in words is in the upper four bits, as 0x50 for 20 bytes. Options may
    // reach past the captured bytes, which does no harm since the result is only subtracted from a
    // length.
    transport = static_cast<size_t>(static_cast<uint8_t>(data[ip + 12]) >> 4) * 4;
    if (transport < 20) transport = 20;
  } else {
    // Another protocol, or a transport header cut short: the ports stay as they were and only the
    // IP header is counted.
    headerBytes = ip;
    return true;
  }
  d.sourcePort = Be16(data, ip);
  d.destinationPort = Be16(data, ip + 2);
  headerBytes = ip + transport;
  return true;
}

// Reads one stream once. It holds references to the stream, log and error and a view of the source
// name, so all four must outlive it.
class Reader {
 public:
  Reader(std::istream& in, std::string_view source, DatagramLog& log, std::string& error)
      : in_(in), source_(source), log_(log), error_(error) {}

  bool Run() {
    char head[8];
    bool first = true;
    for (;;) {
      in_.read(head, 8);
      const std::streamsize got = in_.gcount();
      // Nothing read at a block boundary is the regular end of the file.
      if (got == 0) break;
      if (got < 8) {
        if (first) return Fail(offset_, "the file ends inside a block's header (truncated)");
        log_.cutAtByte = offset_;
        return true;
      }
      const uint32_t rawType = Le32(head);
      // The section magic reads the same in both byte orders, so it can be compared before the
      // order is known. Other block types wait for Block, which decodes them in the section's
      // order.
      if (rawType != kPcapngMagic && first) {
        return Fail(0, "not a pcapng file (it does not begin with a section header block, magic 0x0A0D0D0A)");
      }
      if (!(rawType == kPcapngMagic ? Section(head) : Block(head))) {
        // Only a block cut off by the end of the file is forgiven, and not the first one, since
        // without a section header there is nothing to keep.
        if (!cut_ || first) return false;
        // The last block was being written when the file ended: what came before stands.
        error_.clear();
        // `offset_` still marks the start of the unfinished block, because it moves on only once a
        // block has been read whole.
        log_.cutAtByte = offset_;
        return true;
      }
      first = false;
    }
    if (first) return Fail(0, "the file is empty");
    return true;
  }

 private:
  bool Fail(uint64_t at, const std::string& what) {
    error_ = std::string(source_) + ": at byte " + std::to_string(at) + ": " + what;
    return false;
  }

  // The rest of a block whose total length is `length`, `consumed` bytes of it read after its
  // type and length: body_ is what lies between those and the trailing length.
  bool ReadRest(uint32_t length, uint32_t consumed = 0) {
    if (length < 12 || length % 4 != 0) {
      return Fail(offset_ + 4, "a block length of " + std::to_string(length) + " (at least 12, a multiple of 4)");
    }
    // Checked before the resize, so a damaged length cannot ask for a huge buffer.
    if (length > kMaxLogBlockBytes) {
      return Fail(offset_ + 4, "a block of " + std::to_string(length) + " bytes (a report takes at most " +
                                   std::to_string(kMaxLogBlockBytes) + ")");
    }
    // A block of 32 bytes leaves 24 after its type and length; the last 4 are the trailing length,
    // so 20 remain as the body.
    body_.resize(length - 8 - consumed);
    in_.read(body_.data(), static_cast<std::streamsize>(body_.size()));
    if (static_cast<size_t>(in_.gcount()) != body_.size()) {
      cut_ = true;
      return Fail(offset_, "the file ends inside a block of " + std::to_string(length) + " bytes (truncated)");
    }
    if (order_.U32(body_, body_.size() - 4) != length) {
      return Fail(offset_ + length - 4, "the block's trailing length differs from its leading one");
    }
    body_.resize(body_.size() - 4);
    return true;
  }

  // The byte-order magic comes after the length but has to be read first, since the length cannot
  // be decoded without it.
  bool Section(const char* head) {
    char magic[4];
    in_.read(magic, 4);
    if (in_.gcount() < 4) {
      cut_ = true;
      return Fail(offset_ + 8, "the file ends inside a section header (truncated)");
    }
    const uint32_t m = Le32(magic);
    if (m == kByteOrderMagic) {
      order_.swapped = false;
    } else if (m == kSwappedByteOrderMagic) {
      order_.swapped = true;
    } else {
      return Fail(offset_ + 8, "a section header whose byte-order magic is not 0x1A2B3C4D");
    }
    const uint32_t length = order_.U32(std::string(head + 4, 4), 0);
    // 28 is a section header without options: type, length, magic, version, section length and
    // trailing length. ReadRest relies on this minimum, as a length of 12 with 4 bytes consumed
    // would leave no room for the trailing length.
    if (length < 28) return Fail(offset_ + 4, "a section header block of " + std::to_string(length) + " bytes");
    if (!ReadRest(length, 4)) return false;
    interfaces_.clear();  // a new section names its own interfaces
    offset_ += length;
    return true;
  }

  bool Block(const char* head) {
    std::string h(head, 8);
    const uint32_t type = order_.U32(h, 0);
    const uint32_t length = order_.U32(h, 4);
    if (!ReadRest(length)) return false;
    bool ok = true;
    if (type == kInterfaceType) {
      ok = InterfaceBlock();
    } else if (type == kEnhancedPacketType) {
      ok = PacketBlock();
    } else {
      // Other block types are legal in the format; ReadRest has already moved past them, so they
      // are only counted.
      ++log_.skippedBlocks;
    }
    offset_ += length;
    return ok;
  }

  // Options from `at` to the body's end; `take` sees each (code, value). False when one runs
  // past the block.
  template <typename Take>
  bool Options(size_t at, Take take) {
    // An end marker is not required: fewer than 4 bytes left over end the options as well.
    while (at + 4 <= body_.size()) {
      const uint16_t code = order_.U16(body_, at);
      const uint16_t length = order_.U16(body_, at + 2);
      if (code == kOptionEnd) return true;
      // Values are padded to 4 bytes, so one of 5 bytes takes 8; the callback gets the 5.
      const size_t padded = (static_cast<size_t>(length) + 3) & ~size_t{3};
      if (at + 4 + padded > body_.size()) {
        return Fail(offset_ + 8 + at, "an option of " + std::to_string(length) + " bytes runs past its block");
      }
      // The value is a view into `body_`, valid only until the next block is read; a callback must
      // copy what it keeps.
      take(code, std::string_view(body_).substr(at + 4, length));
      at += 4 + padded;
    }
    return true;
  }

  bool InterfaceBlock() {
    if (body_.size() < 8) return Fail(offset_, "an interface block too short for its fields");
    Interface i;
    i.linkType = order_.U16(body_, 0);
    const bool ok = Options(8, [&](uint16_t code, std::string_view value) {
      if (code == kInterfaceTimeResolution && value.size() == 1) {
        // The top bit selects powers of two: 0x09 means 10^-9 s, 0x89 means 2^-9 s.
        const uint8_t r = static_cast<uint8_t>(value[0]);
        i.binary = (r & 0x80) != 0;
        i.exponent = r & 0x7F;
      } else if (code == kInterfaceTimeOffset && value.size() == 8) {
        std::string v(value);
        const uint64_t low = order_.U32(v, 0), high = order_.U32(v, 4);
        // A 64-bit integer in the section's order: its first half is the low one in a
        // little-endian section and the high one in a swapped section.
        i.offsetSeconds = static_cast<int64_t>(order_.swapped ? (low << 32) | high : (high << 32) | low);
      }
    });
    if (!ok) return false;
    if ((i.binary && i.exponent > 63) || (!i.binary && i.exponent > 19)) {
      return Fail(offset_, "an interface time resolution this reader does not take");
    }
    interfaces_.push_back(i);
    return true;
  }

  bool PacketBlock() {
    if (body_.size() < 20) return Fail(offset_, "a packet block too short for its fields");
    const uint32_t interface = order_.U32(body_, 0);
    if (interface >= interfaces_.size()) {
      return Fail(offset_ + 8, "a packet of interface " + std::to_string(interface) + ", which the section lacks");
    }
    // Unlike the time offset, a packet's time is stored high half first in either byte order.
    const uint64_t ticks = (static_cast<uint64_t>(order_.U32(body_, 4)) << 32) | order_.U32(body_, 8);
    const uint32_t captured = order_.U32(body_, 12);
    const uint32_t original = order_.U32(body_, 16);
    const size_t padded = (static_cast<size_t>(captured) + 3) & ~size_t{3};
    // Has to pass before the options are looked for behind the data and before the captured bytes
    // are cut out of the body.
    if (20 + padded > body_.size()) {
      return Fail(offset_ + 20, "a packet of " + std::to_string(captured) + " captured bytes runs past its block");
    }
    LoggedDatagram d;
    std::string fate;
    bool ours = false;
    const bool ok = Options(20 + padded, [&](uint16_t code, std::string_view value) {
      // The first comment that parses as ours decides; later ones are not looked at.
      if (code == kOptionComment && !ours) ours = ParseLogComment(value, d, fate);
    });
    if (!ok) return false;
    // Tested before time and headers, so a packet from another program cannot fail the file with
    // an odd timestamp.
    if (!ours) {
      ++log_.foreignPackets;
      return true;
    }
    const Interface& i = interfaces_[interface];
    if (!ToMicroseconds(ticks, i, d.timeUs)) return Fail(offset_ + 12, "a packet time out of range");
    size_t headerBytes = 0;
    const std::string data = body_.substr(20, captured);
    if (i.linkType == kLinkTypeRaw || i.linkType == kLinkTypeIpv4 || i.linkType == kLinkTypeIpv6) {
      if (!ReadHeaders(data, i.linkType, d, headerBytes)) headerBytes = 0;
    }
    // Uses the original length, not the captured one, so a cut datagram keeps its true size: 1228
    // bytes with 28 of IPv4 and UDP headers give 1200. Where no headers were recognised, the whole
    // packet counts.
    d.length = original > headerBytes ? static_cast<uint32_t>(original - headerBytes) : 0;
    return Take(d, fate);
  }

  bool Take(LoggedDatagram& d, const std::string& fate) {
    size_t index = 0;
    while (index < log_.fates.size() && log_.fates[index] != fate) ++index;
    // Fates are kept as text in order of first appearance, and a datagram stores its index there.
    // That index is not a LogFate value, and the same fate may have another index in another file.
    if (index == log_.fates.size()) {
      if (log_.fates.size() == kMaxLogFates) {
        return Fail(offset_, "more than " + std::to_string(kMaxLogFates) + " kinds of fate, the most a report takes; '" +
                                 Excerpt(fate) + "' is one more");
      }
      log_.fates.push_back(fate);
    }
    d.fate = static_cast<uint8_t>(index);
    // The size is tested only when the insert brought in a new process, so datagrams of known
    // processes go on being accepted at the limit.
    if (processes_.insert(d.processId).second && processes_.size() > kMaxLoggedProcesses) {
      return Fail(offset_, "datagrams of more than " + std::to_string(kMaxLoggedProcesses) +
                               " processes, the most a report takes");
    }
    if (log_.datagrams.size() == kMaxLoggedDatagrams) {
      return Fail(offset_, "more than " + std::to_string(kMaxLoggedDatagrams) + " datagrams, the most a report takes");
    }
    log_.datagrams.push_back(d);
    return true;
  }

  std::istream& in_;
  std::string_view source_;
  DatagramLog& log_;
  std::string& error_;
  uint64_t offset_ = 0;  // where the block being read begins
  bool cut_ = false;     // the file ended inside the block being read
  Order order_;
  std::vector<Interface> interfaces_;
  std::set<uint32_t> processes_;
  std::string body_;
};

}  // namespace

bool IsPcapng(std::string_view firstBytes) {
  return firstBytes.size() >= 4 && Le32(firstBytes.data()) == kPcapngMagic;
}

bool FileIsPcapng(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char first[4] = {};
  return file.read(first, 4) && IsPcapng(std::string_view(first, 4));
}

// "lost, rule 2, pid 7" gives the fate "lost", rule 2 and process 7. The fields after the fate may
// come in any order. `d` and `fate` are filled in as fields are met, so they may have changed even
// when the answer is false.
bool ParseLogComment(std::string_view comment, LoggedDatagram& d, std::string& fate) {
  bool havePid = false;
  bool first = true;
  // The test of `first` sends an empty comment through the loop once, where its empty fate is
  // refused.
  while (!comment.empty() || first) {
    const size_t comma = comment.find(", ");
    const std::string_view field = comment.substr(0, comma);
    comment.remove_prefix(comma == std::string_view::npos ? comment.size() : comma + 2);
    if (first) {
      if (field.empty()) return false;
      fate.assign(field);
      first = false;
      continue;
    }
    uint32_t number = 0;
    if (field == "a duplicate") {
      d.duplicate = true;
    } else if (field == "corrupted") {
      d.corrupted = true;
    } else if (field == "no rule") {
      d.ruleId = 0;
    } else if (StartsWith(field, "rule ") && Unsigned(field.substr(5), number)) {
      d.ruleId = number;
    } else if (field == "inbound" || field == "outbound") {
      d.inbound = field == "inbound";
    } else if (StartsWith(field, "pid ") && Unsigned(field.substr(4), number)) {
      d.processId = number;
      havePid = true;
    } else if (StartsWith(field, "delay added ") && field.size() > 15 && field.substr(field.size() - 3) == " ms") {
      const std::string text(field.substr(12, field.size() - 15));
      char* end = nullptr;
      const double ms = std::strtod(text.c_str(), &end);
      // strtod stops at the first character it cannot use; unless that is the end of the text, the
      // delay is left as it was and the comment still counts.
      if (end != nullptr && *end == '\0' && std::isfinite(ms) && ms >= 0) d.delayAddedMs = ms;
    }
    // Anything else is a field this reader does not know yet: ignored.
  }
  // The process id marks a comment as ours: any text has a first field that could pass for a fate.
  return havePid;
}

// Reads into a log of its own and moves it over only on success, so a failure leaves the caller's
// `log` untouched.
bool ReadDatagramLog(std::istream& in, std::string_view source, DatagramLog& log, std::string& error) {
  DatagramLog read;
  Reader reader(in, source, read, error);
  if (!reader.Run()) return false;
  log = std::move(read);
  return true;
}

bool ParseDatagramLog(std::string_view bytes, std::string_view source, DatagramLog& log, std::string& error) {
  std::istringstream in{std::string(bytes)};
  return ReadDatagramLog(in, source, log, error);
}

bool ReadDatagramLogFile(const std::string& path, DatagramLog& log, std::string& error) {
  // Binary mode matters on Windows, where text mode would translate line ends and so change the
  // block bytes and shift the offsets.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "report: cannot read '" + Excerpt(path) + "'";
    return false;
  }
  return ReadDatagramLog(file, path, log, error);
}

}  // namespace tarvelo::controller
