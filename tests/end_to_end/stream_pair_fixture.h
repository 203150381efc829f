#pragma once
// TCP on real loopback through the DLL: connected pairs whose ends are program sockets (made
// through the provider) or plain sockets of the system, the stream conditions sent as the full
// settings message, and a stream of numbered, stamped records whose every byte a receiver
// checks.

#include <mswsock.h>

#include <cstdio>
#include <string>
#include <vector>

#include "emulation/settings_extension.h"
#include "tests/end_to_end/real_udp_fixture.h"

namespace tarvelo::endtoend {

// Each record starts with this header; the rest are bytes made from its sequence number.
struct RecordHeader {
  uint32_t sequence;
  uint32_t length;  // the whole record, header included
  int64_t sentUs;   // when the record was handed to the first send call carrying it
};

inline uint32_t RecordLength(uint32_t sequence) {
  return static_cast<uint32_t>(sizeof(RecordHeader)) + 40 + (sequence * 2654435761u >> 12) % 2900;
}
inline char RecordByte(uint32_t sequence, uint32_t at) {
  return static_cast<char>(sequence * 131 + at * 7 + (at >> 8));
}
// A record stamped now.
inline std::vector<char> MakeRecord(uint32_t sequence) {
  std::vector<char> r(RecordLength(sequence));
  for (uint32_t i = sizeof(RecordHeader); i < r.size(); ++i) r[i] = RecordByte(sequence, i);
  const RecordHeader header{sequence, static_cast<uint32_t>(r.size()), NowUs()};
  memcpy(r.data(), &header, sizeof header);
  return r;
}
// How many records make at least `bytes`, and their total.
inline uint32_t RecordsFor(size_t bytes, size_t* total) {
  uint32_t count = 0;
  *total = 0;
  while (*total < bytes) *total += RecordLength(count++);
  return count;
}

// What a receiver makes of the bytes it got: every record in order and intact, when each
// was complete, when the first byte came. The first fault found is kept, with its offset.
class StreamChecker {
 public:
  explicit StreamChecker(uint32_t records) : records_(records) {}

  void Feed(const char* data, size_t size) {
    if (size == 0) return;
    const int64_t now = NowUs();
    if (firstByteUs_ == 0) firstByteUs_ = now;
    lastByteUs_ = now;
    bytes_ += size;
    if (!fault_.empty()) return;
    if (ended_) return Fault("bytes after the end of the stream");
    pending_.insert(pending_.end(), data, data + size);
    size_t at = 0;
    while (fault_.empty() && pending_.size() - at >= sizeof(RecordHeader)) {
      RecordHeader header;
      memcpy(&header, pending_.data() + at, sizeof header);
      if (next_ >= records_) return Fault("bytes beyond the last record");
      if (header.sequence != next_ || header.length != RecordLength(next_)) {
        return Fault("record " + std::to_string(next_) + " expected; header says " + std::to_string(header.sequence) +
                     " of " + std::to_string(header.length) + " bytes");
      }
      if (pending_.size() - at < header.length) break;
      for (uint32_t i = sizeof(RecordHeader); i < header.length; ++i) {
        if (pending_[at + i] != RecordByte(next_, i)) {
          return Fault("record " + std::to_string(next_) + " differs at byte " + std::to_string(i));
        }
      }
      if (next_ == 0) firstSentUs_ = header.sentUs;
      const int64_t delay = now - header.sentUs;
      if (next_ == 0 || delay < minDelayUs_) {
        minDelayUs_ = delay;
        minDelayRecord_ = next_;
      }
      delays_.push_back(delay);
      at += header.length;
      ++next_;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  // The end of the stream (a zero-byte receive) was read.
  void End() {
    if (fault_.empty() && (next_ != records_ || !pending_.empty())) {
      Fault("the stream ended after " + std::to_string(next_) + " of " + std::to_string(records_) + " records");
    }
    ended_ = true;
  }
  void Fail(const std::string& what) { Fault(what); }

  bool Complete() const { return fault_.empty() && ended_ && next_ == records_; }
  const std::string& FaultText() const { return fault_; }
  size_t Bytes() const { return bytes_; }
  bool Ended() const { return ended_; }
  bool Broken() const { return !fault_.empty(); }
  int64_t FirstByteDelayUs() const { return firstByteUs_ - firstSentUs_; }
  int64_t MinRecordDelayUs() const { return minDelayUs_; }
  uint32_t MinDelayRecord() const { return minDelayRecord_; }
  int64_t MedianRecordDelayUs() const {
    std::vector<int64_t> d = delays_;
    std::sort(d.begin(), d.end());
    return d.empty() ? -1 : d[d.size() / 2];
  }
  // From the first record's hand-over to the last byte.
  int64_t SpanUs() const { return lastByteUs_ - firstSentUs_; }
  // From the first byte to the last.
  int64_t ArrivalSpanUs() const { return lastByteUs_ - firstByteUs_; }

 private:
  void Fault(const std::string& what) {
    if (fault_.empty()) fault_ = what + " (at stream byte " + std::to_string(bytes_) + ")";
  }

  const uint32_t records_;
  uint32_t next_ = 0;
  std::vector<char> pending_;
  size_t bytes_ = 0;
  bool ended_ = false;
  std::string fault_;
  int64_t firstByteUs_ = 0;
  int64_t lastByteUs_ = 0;
  int64_t firstSentUs_ = 0;
  int64_t minDelayUs_ = 0;
  uint32_t minDelayRecord_ = 0;
  std::vector<int64_t> delays_;
};

// Whether a stream read is exactly the bytes expected; where it first differs if not.
inline ::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  const size_t common = std::min(got.size(), want.size());
  size_t at = 0;
  while (at < common && got[at] == want[at]) ++at;
  if (at == want.size() && got.size() == want.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got.size() << " bytes where " << want.size()
                                       << " were expected; the first difference at byte " << at;
}

struct StreamPair {
  SOCKET program;  // through the provider: the end whose calls are conditioned
  SOCKET peer;     // the other end: through the provider too, or a plain socket
};

class StreamPairTest : public RealUdpTest {
 protected:
  void TearDown() override {
    for (SOCKET s : plainSockets_) closesocket(s);
    RealUdpTest::TearDown();
  }

  // Every stream field in force once this returns (the road engages at the pump's next pass).
  void ApplyStream(const SettingsExtension& extension) {
    unsigned char message[kFullSettingsMessageSize];
    EncodeFullSettings(EmulationSettings{}, extension, message);
    controller_.SendRaw(hidden_, message, sizeof message);
    Sleep(300);
  }

  SOCKET ProgramStream() {
    int error = 0;
    WSAPROTOCOL_INFOW info = catalog_.chain;
    SOCKET s = table_.lpWSPSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &info, 0, WSA_FLAG_OVERLAPPED, &error);
    EXPECT_NE(s, INVALID_SOCKET) << error;
    sockets_.push_back(s);
    return s;
  }
  // Closes a program socket now (and forgets it for the tear-down).
  void CloseProgram(SOCKET s) {
    int error = 0;
    EXPECT_EQ(table_.lpWSPCloseSocket(s, &error), 0) << error;
    sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), s), sockets_.end());
  }
  void ClosePlain(SOCKET s) {
    closesocket(s);
    plainSockets_.erase(std::remove(plainSockets_.begin(), plainSockets_.end(), s), plainSockets_.end());
  }
  sockaddr_in ProgramName(SOCKET s) {
    sockaddr_in a{};
    int length = sizeof a;
    int error = 0;
    table_.lpWSPGetSockName(s, reinterpret_cast<sockaddr*>(&a), &length, &error);
    return a;
  }
  SOCKET PlainListener(sockaddr_in* address) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    plainSockets_.push_back(s);
    sockaddr_in local = Loopback(0);
    bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
    listen(s, 8);
    int length = sizeof *address;
    getsockname(s, reinterpret_cast<sockaddr*>(address), &length);
    return s;
  }
  int ConnectProgram(SOCKET s, const sockaddr_in& to) {
    int error = 0;
    if (table_.lpWSPConnect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr,
                            &error) != 0) {
      return error;
    }
    return 0;
  }

  // The program's socket connected to a plain peer; the peer reads with a 5 s time-out.
  StreamPair ProgramToPlain() {
    sockaddr_in address{};
    SOCKET listener = PlainListener(&address);
    SOCKET program = ProgramStream();
    EXPECT_EQ(ConnectProgram(program, address), 0);
    SOCKET peer = accept(listener, nullptr, nullptr);
    EXPECT_NE(peer, INVALID_SOCKET);
    plainSockets_.push_back(peer);
    ClosePlain(listener);
    SetPlainTimeout(peer, 5000);
    return {program, peer};
  }
  // Both ends through the provider: the program's socket connects, the peer is accepted.
  StreamPair ProgramToProgram() {
    SOCKET listener = ProgramStream();
    sockaddr_in local = Loopback(0);
    int error = 0;
    EXPECT_EQ(table_.lpWSPBind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local, &error), 0) << error;
    EXPECT_EQ(table_.lpWSPListen(listener, 8, &error), 0) << error;
    SOCKET client = ProgramStream();
    EXPECT_EQ(ConnectProgram(client, ProgramName(listener)), 0);
    SOCKET accepted = table_.lpWSPAccept(listener, nullptr, nullptr, nullptr, 0, &error);
    EXPECT_NE(accepted, INVALID_SOCKET) << error;
    if (accepted != INVALID_SOCKET) sockets_.push_back(accepted);
    CloseProgram(listener);
    return {client, accepted};
  }

  static void SetPlainTimeout(SOCKET s, DWORD ms) {
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  }
  void SetProgramTimeout(SOCKET s, DWORD ms) {
    int error = 0;
    EXPECT_EQ(
        table_.lpWSPSetSockOpt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms, &error), 0)
        << error;
  }
  void SetProgramNonBlocking(SOCKET s, bool on) {
    u_long value = on ? 1 : 0;
    DWORD returned = 0;
    int error = 0;
    EXPECT_EQ(
        table_.lpWSPIoctl(s, FIONBIO, &value, sizeof value, nullptr, 0, &returned, nullptr, nullptr, nullptr, &error),
        0)
        << error;
  }

  // One WSPRecv into `data`: the byte count, 0 at the end of the stream, or -error.
  int ProgramRecv(SOCKET s, char* data, ULONG size, DWORD flags = 0) {
    WSABUF buffer{size, data};
    DWORD got = 0;
    int error = 0;
    WSATHREADID thread = {};
    if (table_.lpWSPRecv(s, &buffer, 1, &got, &flags, nullptr, nullptr, &thread, &error) != 0) return -error;
    return static_cast<int>(got);
  }
  // One blocking WSPSend of all of `data`: 0, or the error.
  int ProgramSend(SOCKET s, const char* data, size_t size) {
    WSABUF buffer{static_cast<ULONG>(size), const_cast<char*>(data)};
    DWORD sent = 0;
    int error = 0;
    WSATHREADID thread = {};
    if (table_.lpWSPSend(s, &buffer, 1, &sent, 0, nullptr, nullptr, &thread, &error) != 0) return error;
    EXPECT_EQ(sent, size);
    return 0;
  }
  int ProgramShutdown(SOCKET s, int how) {
    int error = 0;
    return table_.lpWSPShutdown(s, how, &error) == 0 ? 0 : error;
  }

  // What a plain socket reads until `bytes` came, the stream ends or a receive fails; the
  // last receive's result (0 end, negative error, positive while bytes were wanted).
  static std::string ReadPlain(SOCKET s, size_t bytes, int* last = nullptr) {
    std::string got;
    char data[8192];
    int n = 1;
    while (got.size() < bytes) {
      n = recv(s, data, sizeof data, 0);
      if (n <= 0) {
        if (n < 0) n = -WSAGetLastError();
        break;
      }
      got.append(data, static_cast<size_t>(n));
    }
    if (last != nullptr) *last = n;
    return got;
  }
  // Bytes numbered from `from`, so that a lost, repeated or moved byte shows.
  static std::string Pattern(size_t size, uint32_t from = 0) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((from + i) * 13 + ((from + i) >> 9));
    return s;
  }

  std::vector<SOCKET> plainSockets_;
};

}  // namespace tarvelo::endtoend
