#pragma once
// Reads a datagram log (`--log FILE.pcapng`) back for `tarvelo-ctl report`: every enhanced
// packet block into one record, its fate, rule, delay, direction and process taken from the
// block's comment, its addresses and ports from the synthetic IP header. Blocks of other types
// are skipped; a file whose framing is broken is refused at the byte where it breaks.

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace tarvelo::controller {

struct LoggedDatagram {
  uint64_t timeUs = 0;     // microseconds since 1970-01-01 UTC
  uint32_t processId = 0;
  uint32_t ruleId = 0;     // 0: no rule
  double delayAddedMs = -1;  // -1: the comment gives none
  uint32_t length = 0;     // the datagram's payload, headers left out
  uint16_t sourcePort = 0, destinationPort = 0;
  uint8_t fate = 0;        // an index into DatagramLog::fates
  bool inbound = false, duplicate = false, corrupted = false;
  bool ipv6 = false;
  unsigned char source[16] = {}, destination[16] = {};  // IPv4: the first 4 bytes
};

struct DatagramLog {
  std::vector<LoggedDatagram> datagrams;  // in file order
  // The fate texts met, in the order first met ("delivered", "lost", ... or any other text).
  std::vector<std::string> fates;
  uint64_t skippedBlocks = 0;   // blocks of other types (statistics, name resolution, ...)
  uint64_t foreignPackets = 0;  // packet blocks with no comment of ours (no fate or no pid)
  // A file that ends inside its last block (a controller stopped while writing it): where that
  // block began; the blocks before it are read. 0: the file is whole.
  uint64_t cutAtByte = 0;
};

// What a report takes from a log, so that it is read in bounded memory (72 bytes a
// datagram, a 32-bit controller included): a log with more is refused.
constexpr size_t kMaxLoggedDatagrams = 2000000;
constexpr size_t kMaxLoggedProcesses = 100;
constexpr size_t kMaxLogFates = 32;            // distinct fate texts
constexpr uint32_t kMaxLogBlockBytes = 1u << 20;  // a packet block of 64 KiB with its options fits

// The first four bytes of every pcapng file (a section header block), in either byte order.
constexpr uint32_t kPcapngMagic = 0x0A0D0D0A;
bool IsPcapng(std::string_view firstBytes);
bool FileIsPcapng(const std::string& path);  // false also when it cannot be read

// False with `error` = "<source>: at byte N: ..." on a malformed file, one cut inside its
// first section header, and one beyond the limits above. A file cut inside a later block is
// read up to that block (cutAtByte).
bool ReadDatagramLog(std::istream& in, std::string_view source, DatagramLog& log, std::string& error);
bool ParseDatagramLog(std::string_view bytes, std::string_view source, DatagramLog& log, std::string& error);

// Opens `path` and reads it; "report: cannot read 'PATH'" when it cannot be opened.
bool ReadDatagramLogFile(const std::string& path, DatagramLog& log, std::string& error);

// One comment into `d` ("lost, a duplicate, rule 2, delay added 0.000 ms, inbound, pid 7"):
// its first field is the fate, the known fields after it are taken and unknown ones ignored.
// False when it names no fate or no pid. `fate` is the first field's text.
bool ParseLogComment(std::string_view comment, LoggedDatagram& d, std::string& fate);

}  // namespace tarvelo::controller
