// Bad input at DLL level, a row per case: settings messages of every wrong size and value;
// unknown, closed and never-made handles in every slot that takes a socket; null pointers where
// the published interface allows them; socket sets with impossible counts; catalog records
// with every ChainLen; next providers that fail, hang or leave a slot empty; a controller that
// never answers. Each gets a defined answer, and the provider goes on working afterwards.

#include <mswsock.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "tests/reliability/support/process_figures.h"
#include "tests/reliability/support/provider_session.h"
#include "tests/reliability/support/quiet_controller.h"
#include "winsock_host/upper_handle_table.h"

namespace tarvelo::reliability {
namespace {

using testhost::FakeSlot;

// Bad input goes in either through the function table that Start fills or, for settings, as a
// message from a controller to the provider's hidden window. The parameterised tests draw their
// cases from row builders, while the fixed tests set up the fake next provider or the controller
// themselves. Each outcome is read from the return value and error code, and where it matters from
// the fake's call counts, the tally's arrival counters and the host's completion list. Counter
// arrays lent to the tally and requests still in flight have to stay alive until Cleanup has
// returned, and the arrays are detached before they go out of scope.
class BadInput : public ProviderSession {
 protected:
  // A datagram that goes the whole way: the provider still works.
  void ExpectSendReachesNextProvider(SOCKET s) {
    // The count is taken before the send, so earlier traffic in the same test cannot satisfy the
    // wait.
    const LONG before = tally_.Figures().sends;
    EXPECT_EQ(SendTagged(s, 1, 16), 0);
    // A result of 0 proves little by itself, because a captured send reports success before it
    // leaves. The count is kept below the provider, so a rise means the datagram came out at the
    // far side.
    EXPECT_TRUE(WaitUntil([&] { return tally_.Figures().sends > before; }, 3000)) << "the provider stopped sending";
  }
};

// ---- Settings messages --------------------------------------------------------------------

enum class Fate { kDelivered, kDropped, kHeld };

// The message is raw bytes rather than a struct, so that a row can have a length no
// EmulationSettings could have.
struct SettingsRow {
  const char* name;
  std::vector<uint8_t> message;
  Fate fate;  // of a datagram sent under the settings that follow the message
};

// A size below the struct cuts the settings short and a larger one pads them with zeros: 27 loses
// the last byte of the 28, and 1000000 gives the 28 bytes followed by zeros.
std::vector<uint8_t> Bytes(const EmulationSettings& s, size_t size = sizeof(EmulationSettings)) {
  std::vector<uint8_t> bytes(size, 0);
  // The smaller of the two sizes keeps the copy inside both the vector and the struct.
  std::memcpy(bytes.data(), &s, std::min(size, sizeof s));
  return bytes;
}

// In force before each row: emulating (so sends are captured), but passing everything at once
// (a hold limit never reached).
constexpr EmulationSettings kPassing = {0, 0, 0.0f, 0.0f, 0x7FFFFFFF, 0, 0};

// Changes the passing settings in one place, so a row's fate can be put down to that field. The
// parameter is a plain function pointer, which only lambdas without captures convert to.
EmulationSettings With(void (*change)(EmulationSettings&)) {
  EmulationSettings s = kPassing;
  change(s);
  return s;
}

// Kept at namespace scope so that the lambdas without captures in the rows can name them.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// Since kPassing is in force beforehand, an ignored message leaves sends passing. The size rows
// therefore carry a loss chance of 1: delivery shows that the 27 bytes were ignored, and a drop
// shows that the 28 bytes or the million were applied.
std::vector<SettingsRow> SettingsRows() {
  EmulationSettings lossAll = kPassing;
  lossAll.lossChance = 1.0f;
  std::vector<uint8_t> big = Bytes(lossAll, 1000000);
  return {
      {"Empty", {}, Fate::kDelivered},
      {"TwentySevenBytes", Bytes(lossAll, 27), Fate::kDelivered},
      {"TwentyEightBytes", Bytes(lossAll), Fate::kDropped},
      {"AMillionBytes", big, Fate::kDropped},
      // NaN and infinite chances count as 0, anything above 1 as 1.
      {"LossNaN", Bytes(With([](EmulationSettings& s) { s.lossChance = kNaN; })), Fate::kDelivered},
      {"LossInfinite", Bytes(With([](EmulationSettings& s) { s.lossChance = kInfinity; })), Fate::kDelivered},
      {"LossMinusInfinite", Bytes(With([](EmulationSettings& s) { s.lossChance = -kInfinity; })), Fate::kDelivered},
      {"LossNegative", Bytes(With([](EmulationSettings& s) { s.lossChance = -0.5f; })), Fate::kDelivered},
      {"LossAboveOne", Bytes(With([](EmulationSettings& s) { s.lossChance = 2.0f; })), Fate::kDropped},
      {"ReorderNaN", Bytes(With([](EmulationSettings& s) { s.reorderChance = kNaN; })), Fate::kDelivered},
      {"ReorderInfinite", Bytes(With([](EmulationSettings& s) { s.reorderChance = kInfinity; })), Fate::kDelivered},
      {"OutboundNegative", Bytes(With([](EmulationSettings& s) { s.outboundKbps = -1000; })), Fate::kDelivered},
      {"OutboundMinimum",
       Bytes(With([](EmulationSettings& s) { s.outboundKbps = std::numeric_limits<int32_t>::min(); })),
       Fate::kDelivered},
      {"OutboundHuge",
       Bytes(With([](EmulationSettings& s) { s.outboundKbps = std::numeric_limits<int32_t>::max(); })),
       Fate::kDelivered},
      {"InboundNegative", Bytes(With([](EmulationSettings& s) { s.inboundKbps = -1; })), Fate::kDelivered},
      {"HoldLimitNegative", Bytes(With([](EmulationSettings& s) { s.holdLimit = -1; })), Fate::kDropped},
      {"HoldLimitMinimum",
       Bytes(With([](EmulationSettings& s) { s.holdLimit = std::numeric_limits<int32_t>::min(); })), Fate::kDropped},
      {"HoldLimitHuge",
       Bytes(With([](EmulationSettings& s) { s.holdLimit = std::numeric_limits<int32_t>::max(); })),
       Fate::kDelivered},
      {"LatencyHuge", Bytes(With([](EmulationSettings& s) { s.latencyMs = 0xFFFFFFFFu; })), Fate::kHeld},
      {"BurstHuge", Bytes(With([](EmulationSettings& s) { s.burstIntervalMs = 0xFFFFFFFFu; })), Fate::kHeld},
      {"EveryByteFF", std::vector<uint8_t>(28, 0xFF), Fate::kDropped},   // NaN chances, hold limit -1
      {"EveryByte7F", std::vector<uint8_t>(28, 0x7F), Fate::kDropped},   // chances 3.4e38: always lost
  };
}

class SettingsMessage : public BadInput, public ::testing::WithParamInterface<SettingsRow> {};

// Puts kPassing in force, sends the row's message over it and judges the result by one overlapped
// datagram with tag 0. Then the controller closes, a datagram with tag 1 shows that traffic flows
// again, and the clean-up has to account for the first request.
TEST_P(SettingsMessage, GetsADefinedAnswerAndThePumpGoesOn) {
  const SettingsRow& row = GetParam();
  // One counter per tag: 0 is the datagram under test and 1 the one sent after the controller has
  // gone. The tally writes through the raw pointer, so the vector must not be resized while
  // attached.
  std::vector<LONG> arrivals(4, 0);
  tally_.Attach(arrivals.data(), 4);
  ASSERT_EQ(Start(), 0);
  const SOCKET s = NewSocket();
  QuietController controller;
  // The hidden window is learned from a report, so one has to arrive before any settings can be
  // addressed.
  ASSERT_TRUE(controller.WaitForReports(1, 3000));
  const HWND hidden = controller.LatestHiddenWindow();
  controller.SendSettings(hidden, kPassing);
  // An empty vector's data pointer need not be null, so the empty row passes null explicitly along
  // with length 0.
  controller.SendRaw(hidden, row.message.empty() ? nullptr : row.message.data(),
                     static_cast<DWORD>(row.message.size()));

  // The provider holds this request until it completes, which for a held datagram is not before
  // Cleanup, so it lives at test scope. The send returns 0 at once whatever the fate; the outcome
  // shows only in this structure and in the arrival counter.
  WSAOVERLAPPED overlapped = {};
  ASSERT_EQ(SendTagged(s, 0, 100, &overlapped), 0) << "captured";
  // A held row expects no completion and so sits out the full 700 ms. For the others 3000 ms is
  // only a limit, as the wait ends when the request completes.
  const bool completed =
      WaitUntil([&] { return overlapped.Internal != WSS_OPERATION_IN_PROGRESS; }, row.fate == Fate::kHeld ? 700 : 3000);
  switch (row.fate) {
    case Fate::kDelivered:
      EXPECT_TRUE(completed);
      EXPECT_EQ(arrivals[0], 1);
      break;
    case Fate::kDropped:
      EXPECT_TRUE(completed) << "a dropped send completes as sent";
      // The request reports all 100 bytes handed to SendTagged, although nothing arrived below.
      EXPECT_EQ(overlapped.InternalHigh, 100u);
      EXPECT_EQ(arrivals[0], 0);
      break;
    case Fate::kHeld:
      EXPECT_FALSE(completed);
      EXPECT_EQ(arrivals[0], 0);
      break;
  }
  // The controller goes away: its settings with it. The provider keeps serving.
  controller.Close();
  if (row.fate == Fate::kHeld && std::string(row.name) == "LatencyHuge") {
    // The latency is read afresh each pass: with it gone the datagram leaves.
    EXPECT_TRUE(WaitUntil([&] { return arrivals[0] == 1; }, 3000));
  }
  // BurstHuge is left out because its datagram may stay held until the clean-up, so the test
  // claims nothing about sends after that row.
  if (std::string(row.name) != "BurstHuge") {
    EXPECT_TRUE(WaitUntil(
        [&] {
          // Sent anew at each poll: a datagram that leaves while a dropping row's settings are
          // still in force is lost, so a single send could fail for the wrong reason. That is also
          // why the check is for more than 0 arrivals and not for exactly 1.
          SendTagged(s, 1, 16);
          return arrivals[1] > 0;
        },
        3000));
  }
  EXPECT_EQ(Cleanup(), 0);
  // Whatever was still held is completed by the clean-up, exactly once.
  EXPECT_NE(overlapped.Internal, WSS_OPERATION_IN_PROGRESS);
  // Matches completions by the request's address and adds each comparison as 0 or 1. A sum of 0
  // would be a request never reported and 2 one reported twice. The tag 1 sends carry no request,
  // so they add nothing.
  size_t completions = 0;
  for (const testhost::CompletionCall& call : host_.Completions()) completions += call.overlapped == &overlapped;
  EXPECT_EQ(completions, 1u);
  // Detached before the vector is destroyed, so the tally keeps no pointer into freed memory.
  tally_.Attach(nullptr, 0);
}

// The row name becomes part of the test name, so it has to be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Rows, SettingsMessage, ::testing::ValuesIn(SettingsRows()),
                         [](const ::testing::TestParamInfo<SettingsRow>& info) { return info.param.name; });

// ---- Handles that are not the provider's ---------------------------------------------------

enum class HandleKind { kUnknown, kClosed, kNeverMade };

// The slot says which of the fake's call counters must stay still. Several rows may share one, as
// Recv and RecvOverlapped do. A std::function is needed because some of the lambdas capture the
// address.
struct SlotCall {
  const char* name;
  FakeSlot slot;
  // Calls the slot with `bad` where it takes a socket; true when the call reported failure.
  std::function<bool(WSPPROC_TABLE&, SOCKET bad, SOCKET good, int* error)> call;
};

// The address and buffer are static because the lambdas use them long after this function has
// returned, when the tests run.
std::vector<SlotCall> SocketSlots() {
  static sockaddr_in to = Loopback(9);
  static char data[16];
  static WSABUF buffer{sizeof data, data};
  auto address = reinterpret_cast<sockaddr*>(&to);
  return {
      {"Accept", FakeSlot::Accept,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         // Accept returns a socket, so failure is INVALID_SOCKET and not a nonzero result.
         // JoinLeaf is judged the same way.
         return t.lpWSPAccept(b, nullptr, nullptr, nullptr, 0, e) == INVALID_SOCKET;
       }},
      {"AsyncSelect", FakeSlot::AsyncSelect,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) { return t.lpWSPAsyncSelect(b, nullptr, 0, 0, e) != 0; }},
      {"Bind", FakeSlot::Bind,
       [address](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         return t.lpWSPBind(b, address, sizeof to, e) != 0;
       }},
      {"CloseSocket", FakeSlot::CloseSocket,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) { return t.lpWSPCloseSocket(b, e) != 0; }},
      {"Connect", FakeSlot::Connect,
       [address](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         return t.lpWSPConnect(b, address, sizeof to, nullptr, nullptr, nullptr, nullptr, e) != 0;
       }},
      {"DuplicateSocket", FakeSlot::DuplicateSocket,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         WSAPROTOCOL_INFOW info = {};
         return t.lpWSPDuplicateSocket(b, GetCurrentProcessId(), &info, e) != 0;
       }},
      {"EnumNetworkEvents", FakeSlot::EnumNetworkEvents,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         WSANETWORKEVENTS events = {};
         return t.lpWSPEnumNetworkEvents(b, nullptr, &events, e) != 0;
       }},
      {"EventSelect", FakeSlot::EventSelect,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) { return t.lpWSPEventSelect(b, nullptr, 0, e) != 0; }},
      {"GetPeerName", FakeSlot::GetPeerName,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         sockaddr_in name;
         int length = sizeof name;
         return t.lpWSPGetPeerName(b, reinterpret_cast<sockaddr*>(&name), &length, e) != 0;
       }},
      {"GetSockName", FakeSlot::GetSockName,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         sockaddr_in name;
         int length = sizeof name;
         return t.lpWSPGetSockName(b, reinterpret_cast<sockaddr*>(&name), &length, e) != 0;
       }},
      {"GetSockOpt", FakeSlot::GetSockOpt,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         int value = 0;
         int length = sizeof value;
         return t.lpWSPGetSockOpt(b, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&value), &length, e) != 0;
       }},
      {"GetQOSByName", FakeSlot::GetQOSByName,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         // This slot returns a BOOL, so FALSE is the failure, the reverse of the slots that return
         // 0 on success.
         return t.lpWSPGetQOSByName(b, &buffer, nullptr, e) == FALSE;
       }},
      {"Ioctl", FakeSlot::Ioctl,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         u_long on = 1;
         DWORD bytes = 0;
         WSATHREADID thread = {};
         return t.lpWSPIoctl(b, FIONBIO, &on, sizeof on, nullptr, 0, &bytes, nullptr, nullptr, &thread, e) != 0;
       }},
      {"JoinLeaf", FakeSlot::JoinLeaf,
       [address](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         return t.lpWSPJoinLeaf(b, address, sizeof to, nullptr, nullptr, nullptr, nullptr, JL_BOTH, e) ==
                INVALID_SOCKET;
       }},
      {"Listen", FakeSlot::Listen,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) { return t.lpWSPListen(b, 5, e) != 0; }},
      {"Recv", FakeSlot::Recv,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         DWORD bytes = 0, flags = 0;
         WSATHREADID thread = {};
         return t.lpWSPRecv(b, &buffer, 1, &bytes, &flags, nullptr, nullptr, &thread, e) != 0;
       }},
      {"RecvOverlapped", FakeSlot::Recv,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         // Static, so that a request taken on by mistake would not be left pointing into a
         // finished stack frame. The byte count is null, as an overlapped call permits.
         static WSAOVERLAPPED overlapped;
         DWORD flags = 0;
         WSATHREADID thread = {};
         return t.lpWSPRecv(b, &buffer, 1, nullptr, &flags, &overlapped, nullptr, &thread, e) != 0;
       }},
      {"RecvDisconnect", FakeSlot::RecvDisconnect,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) { return t.lpWSPRecvDisconnect(b, nullptr, e) != 0; }},
      {"RecvFrom", FakeSlot::RecvFrom,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         DWORD bytes = 0, flags = 0;
         WSATHREADID thread = {};
         return t.lpWSPRecvFrom(b, &buffer, 1, &bytes, &flags, nullptr, nullptr, nullptr, nullptr, &thread, e) != 0;
       }},
      {"SelectFirst", FakeSlot::Select,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         fd_set read = {};
         read.fd_count = 1;
         read.fd_array[0] = b;
         // A zero timeout makes the call a poll, so it would return even if the handle were
         // accepted.
         timeval zero = {};
         // Select returns 0 on a timeout and a positive number of ready sockets, so only
         // SOCKET_ERROR counts as a failure.
         return t.lpWSPSelect(0, &read, nullptr, nullptr, &zero, e) == SOCKET_ERROR;
       }},
      {"SelectSecond", FakeSlot::Select,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET g, int* e) {
         fd_set read = {};
         read.fd_count = 2;
         // The good socket comes first and the bad one second, so a check that stopped at the
         // first entry would let this call through.
         read.fd_array[0] = g;
         read.fd_array[1] = b;
         timeval zero = {};
         return t.lpWSPSelect(0, &read, nullptr, nullptr, &zero, e) == SOCKET_ERROR;
       }},
      {"Send", FakeSlot::Send,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         DWORD bytes = 0;
         WSATHREADID thread = {};
         return t.lpWSPSend(b, &buffer, 1, &bytes, 0, nullptr, nullptr, &thread, e) != 0;
       }},
      {"SendDisconnect", FakeSlot::SendDisconnect,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) { return t.lpWSPSendDisconnect(b, nullptr, e) != 0; }},
      {"SendTo", FakeSlot::SendTo,
       [address](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         DWORD bytes = 0;
         WSATHREADID thread = {};
         return t.lpWSPSendTo(b, &buffer, 1, &bytes, 0, address, sizeof to, nullptr, nullptr, &thread, e) != 0;
       }},
      {"SendToOverlapped", FakeSlot::SendTo,
       [address](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         static WSAOVERLAPPED overlapped;
         WSATHREADID thread = {};
         return t.lpWSPSendTo(b, &buffer, 1, nullptr, 0, address, sizeof to, &overlapped, nullptr, &thread, e) != 0;
       }},
      {"SetSockOpt", FakeSlot::SetSockOpt,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) {
         int value = 1;
         return t.lpWSPSetSockOpt(b, SOL_SOCKET, SO_BROADCAST, reinterpret_cast<char*>(&value), sizeof value, e) != 0;
       }},
      {"SetSockOptAcceptContext", FakeSlot::SetSockOpt,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET g, int* e) {
         // The call is made on the good socket and the bad handle travels as the option's value,
         // so the provider has to look inside the option data to refuse it.
         return t.lpWSPSetSockOpt(g, SOL_SOCKET, SO_UPDATE_ACCEPT_CONTEXT, reinterpret_cast<char*>(&b), sizeof b, e) !=
                0;
       }},
      {"Shutdown", FakeSlot::Shutdown,
       [](WSPPROC_TABLE& t, SOCKET b, SOCKET, int* e) { return t.lpWSPShutdown(b, SD_BOTH, e) != 0; }},
  };
}

struct HandleRow {
  SlotCall slot;
  HandleKind kind;
};

// Pairs every call with every kind of handle: 28 calls by 3 kinds give 84 rows. Each row holds its
// own copy of the call, since the vector it came from is gone after the loop.
std::vector<HandleRow> HandleRows() {
  std::vector<HandleRow> rows;
  for (const SlotCall& slot : SocketSlots()) {
    for (HandleKind kind : {HandleKind::kUnknown, HandleKind::kClosed, HandleKind::kNeverMade}) {
      rows.push_back({slot, kind});
    }
  }
  return rows;
}

class ForeignHandle : public BadInput, public ::testing::WithParamInterface<HandleRow> {};

// The refusal has to come from the provider itself: the error is WSAENOTSOCK and the fake's
// counter for that slot does not move. A send on the good socket then shows that the refusal did
// no harm to other sockets.
TEST_P(ForeignHandle, IsRefusedAsNoSocketWithoutReachingTheNextProvider) {
  const HandleRow& row = GetParam();
  ASSERT_EQ(Start(), 0);
  // Made before the bad handle, so a handle that is closed below cannot be given out again as the
  // good one.
  const SOCKET good = NewSocket();
  SOCKET bad = INVALID_SOCKET;
  SOCKET foreign = INVALID_SOCKET;
  switch (row.kind) {
    case HandleKind::kUnknown:
      // A real socket of this process that the provider never made.
      foreign = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
      bad = foreign;
      break;
    case HandleKind::kClosed:
      bad = NewSocket();
      ASSERT_EQ(CloseSocket(bad), 0);
      break;
    case HandleKind::kNeverMade:
      // Lies 400000 above the first handle the host gives out, far beyond what the one socket made
      // in this case could reach, and keeps the first handle's remainder modulo 4.
      bad = testhost::UpperHandleTable::kFirstHandle + 4 * 100000;
      break;
  }
  // Read after the sockets are set up, because the closed case has already used the CloseSocket
  // slot by now.
  const int callsBefore = fake_.Calls(row.slot.slot);
  int error = 0;
  EXPECT_TRUE(row.slot.call(table_, bad, good, &error));
  EXPECT_EQ(error, WSAENOTSOCK);
  EXPECT_EQ(fake_.Calls(row.slot.slot), callsBefore) << "the call went on to the next provider";
  ExpectSendReachesNextProvider(good);
  // Only the unknown case opens a system socket. The provider never owned it, so its clean-up
  // would not close it.
  if (foreign != INVALID_SOCKET) ::closesocket(foreign);
  EXPECT_EQ(Cleanup(), 0);
}

std::string HandleRowName(const ::testing::TestParamInfo<HandleRow>& info) {
  // Indexed by the value of HandleKind, so the order must match the enum. Accept with kClosed
  // gives AcceptClosed.
  static const char* const kKinds[] = {"Unknown", "Closed", "NeverMade"};
  return std::string(info.param.slot.name) + kKinds[static_cast<int>(info.param.kind)];
}

INSTANTIATE_TEST_SUITE_P(Rows, ForeignHandle, ::testing::ValuesIn(HandleRows()), HandleRowName);

// ---- Null pointers the published interface allows ------------------------------------------

struct NullRow {
  const char* name;
  FakeSlot slot;
  std::function<int(WSPPROC_TABLE&, SOCKET, int*)> call;  // the call's result (0 on success)
};

// Each lambda turns its slot's own way of reporting success into 0, so one test body can judge all
// the rows. The statics outlive this function because the lambdas use them later.
std::vector<NullRow> NullRows() {
  static sockaddr_in to = Loopback(9);
  static char data[16];
  static WSABUF buffer{sizeof data, data};
  return {
      {"SendToWithoutDestination", FakeSlot::SendTo,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         DWORD bytes = 0;
         WSATHREADID thread = {};
         return t.lpWSPSendTo(s, &buffer, 1, &bytes, 0, nullptr, 0, nullptr, nullptr, &thread, e);
       }},
      {"SendToWithoutBuffers", FakeSlot::SendTo,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         DWORD bytes = 0;
         WSATHREADID thread = {};
         return t.lpWSPSendTo(s, nullptr, 0, &bytes, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr,
                              nullptr, &thread, e);
       }},
      {"OverlappedSendToWithoutByteCount", FakeSlot::SendTo,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         // Static because the request may complete after the lambda has returned.
         static WSAOVERLAPPED overlapped;
         WSATHREADID thread = {};
         const int r = t.lpWSPSendTo(s, &buffer, 1, nullptr, 0, reinterpret_cast<sockaddr*>(&to), sizeof to,
                                     &overlapped, nullptr, &thread, e);
         // An overlapped call may finish at once or answer SOCKET_ERROR with WSA_IO_PENDING. Both
         // mean it was accepted, so both become 0; other errors pass through.
         return r != 0 && *e == WSA_IO_PENDING ? 0 : r;
       }},
      {"RecvFromWithoutAddress", FakeSlot::RecvFrom,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         DWORD bytes = 0, flags = 0;
         WSATHREADID thread = {};
         return t.lpWSPRecvFrom(s, &buffer, 1, &bytes, &flags, nullptr, nullptr, nullptr, nullptr, &thread, e);
       }},
      {"OverlappedRecvWithoutByteCount", FakeSlot::Recv,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         static WSAOVERLAPPED overlapped;
         DWORD flags = 0;
         WSATHREADID thread = {};
         const int r = t.lpWSPRecv(s, &buffer, 1, nullptr, &flags, &overlapped, nullptr, &thread, e);
         return r != 0 && *e == WSA_IO_PENDING ? 0 : r;
       }},
      {"SelectOnlyWriteSetWithoutTimeout", FakeSlot::Select,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         fd_set write = {};
         write.fd_count = 1;
         write.fd_array[0] = s;
         // A null timeout means wait without limit, so this row depends on the socket being
         // reported writable.
         const int r = t.lpWSPSelect(0, nullptr, &write, nullptr, nullptr, e);
         // The set must come back holding the handle the application passed in. A provider that
         // left the next provider's handle there would fail here even with the right count.
         return r == 1 && write.fd_count == 1 && write.fd_array[0] == s ? 0 : SOCKET_ERROR;
       }},
      {"ConnectWithoutData", FakeSlot::Connect,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         return t.lpWSPConnect(s, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr, nullptr, nullptr, e);
       }},
      {"IoctlWithoutBuffers", FakeSlot::Ioctl,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         DWORD bytes = 0;
         WSATHREADID thread = {};
         return t.lpWSPIoctl(s, FIONREAD, nullptr, 0, nullptr, 0, &bytes, nullptr, nullptr, &thread, e);
       }},
      {"EnumNetworkEventsWithoutEvent", FakeSlot::EnumNetworkEvents,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         WSANETWORKEVENTS events = {};
         return t.lpWSPEnumNetworkEvents(s, nullptr, &events, e);
       }},
      {"AcceptWithoutAddress", FakeSlot::Accept,
       [](WSPPROC_TABLE& t, SOCKET s, int* e) {
         const SOCKET accepted = t.lpWSPAccept(s, nullptr, nullptr, nullptr, 0, e);
         // The accepted socket is closed straight away so that none is left open, and the result
         // of that close becomes the row's result.
         return accepted == INVALID_SOCKET ? SOCKET_ERROR : t.lpWSPCloseSocket(accepted, e);
       }},
      {"AddressToStringLengthOnly", FakeSlot::AddressToString,
       [](WSPPROC_TABLE& t, SOCKET, int* e) {
         // This slot takes no socket, so the catalog entry is what leads the provider to the layer
         // below: a chain with the layered id first and the base id after it.
         WSAPROTOCOL_INFOW info = testhost::MakeChainEntry(testhost::StandardCatalog::kChainGuid,
                                                           testhost::StandardCatalog::kChainId,
                                                           {testhost::StandardCatalog::kLayeredId,
                                                            testhost::StandardCatalog::kBaseId});
         DWORD length = 0;
         const int r = t.lpWSPAddressToString(reinterpret_cast<sockaddr*>(&to), sizeof to, &info, nullptr, &length, e);
         return r != 0 && *e == WSAEFAULT ? 0 : r;  // the published answer to a length query
       }},
  };
}

class AllowedNull : public BadInput, public ::testing::WithParamInterface<NullRow> {};

// The counterpart of the foreign handle test: here the call must succeed and the fake's counter
// for the slot must rise, which rules out an answer made up by the provider alone.
TEST_P(AllowedNull, ReachesTheNextProviderAndIsAnswered) {
  const NullRow& row = GetParam();
  ASSERT_EQ(Start(), 0);
  const SOCKET s = NewSocket();
  const int callsBefore = fake_.Calls(row.slot);
  int error = 0;
  EXPECT_EQ(row.call(table_, s, &error), 0) << error;
  EXPECT_GT(fake_.Calls(row.slot), callsBefore);
  ExpectSendReachesNextProvider(s);
  EXPECT_EQ(Cleanup(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, AllowedNull, ::testing::ValuesIn(NullRows()),
                         [](const ::testing::TestParamInfo<NullRow>& info) { return info.param.name; });

// ---- Socket sets with impossible counts ----------------------------------------------------

struct SetRow {
  const char* name;
  int set;          // which of read, write, except holds the count
  u_int count;
  int error;
};

class SocketSetCount : public BadInput, public ::testing::WithParamInterface<SetRow> {};

// The count has to be checked before it is used as a loop bound. An fd_set has room for FD_SETSIZE
// entries, 64 by default, so a loop trusting 65 would read past the array and one trusting
// 0xFFFFFFFF would run far beyond it.
TEST_P(SocketSetCount, IsRefusedBeforeAnyHandleIsRead) {
  const SetRow& row = GetParam();
  ASSERT_EQ(Start(), 0);
  const SOCKET s = NewSocket();
  fd_set sets[3] = {};
  sets[0].fd_count = 1;  // a valid first set, so the count is what fails
  sets[0].fd_array[0] = s;
  // For the rows on set 0 this replaces the valid count of 1. For the others the read set stays
  // valid, so the refusal shows that the later sets are checked too.
  sets[row.set].fd_count = row.count;
  // Every entry is a good handle, so the count is the only thing left to object to; a bad entry
  // could give WSAENOTSOCK instead.
  for (u_int i = 0; i < FD_SETSIZE; ++i) sets[row.set].fd_array[i] = s;
  const int callsBefore = fake_.Calls(FakeSlot::Select);
  timeval zero = {};
  int error = 0;
  EXPECT_EQ(table_.lpWSPSelect(0, &sets[0], &sets[1], &sets[2], &zero, &error), SOCKET_ERROR);
  EXPECT_EQ(error, row.error);
  EXPECT_EQ(fake_.Calls(FakeSlot::Select), callsBefore);
  ExpectSendReachesNextProvider(s);
  EXPECT_EQ(Cleanup(), 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, SocketSetCount,
                         ::testing::Values(SetRow{"Read65", 0, 65, WSAENOBUFS},
                                           SetRow{"ReadAllBits", 0, 0xFFFFFFFFu, WSAENOBUFS},
                                           SetRow{"Write65", 1, 65, WSAENOBUFS},
                                           SetRow{"ExceptAllBits", 2, 0xFFFFFFFFu, WSAENOBUFS}),
                         [](const ::testing::TestParamInfo<SetRow>& info) { return info.param.name; });

// Covers both ways of asking for nothing: three sets present with a count of 0, and no sets at
// all. The second call also has no timeout, so it would never return if it were treated as a wait.
TEST_F(BadInput, SelectWithEverySetEmptyIsInvalid) {
  ASSERT_EQ(Start(), 0);
  fd_set sets[3] = {};
  timeval zero = {};
  int error = 0;
  EXPECT_EQ(table_.lpWSPSelect(0, &sets[0], &sets[1], &sets[2], &zero, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAEINVAL);
  EXPECT_EQ(table_.lpWSPSelect(0, nullptr, nullptr, nullptr, nullptr, &error), SOCKET_ERROR);
  EXPECT_EQ(error, WSAEINVAL);
  EXPECT_EQ(Cleanup(), 0);
}

// ---- Catalog records with every ChainLen ----------------------------------------------------

TEST_F(BadInput, EveryChainLengthGetsASocketOrNotReady) {
  // One chain entry per length 0 to 255, each [own id, base id] followed by zeros. A chain
  // needs a layer below ours (length 2 at least) and cannot claim more than the seven entries a
  // record has.
  std::vector<WSAPROTOCOL_INFOW>& entries = host_.Catalog().Entries();
  // The entry for length n is at first + n, which the loop after Start relies on.
  const size_t first = entries.size();  // after the standard ones
  for (int length = 0; length <= 255; ++length) {
    WSAPROTOCOL_INFOW entry = testhost::MakeChainEntry(
        testhost::StandardCatalog::kChainGuid, 2000 + length,
        {testhost::StandardCatalog::kLayeredId, testhost::StandardCatalog::kBaseId});
    // Overwritten after the entry is built, so the length no longer has to agree with the two ids
    // in the chain.
    entry.ProtocolChain.ChainLen = length;
    entries.push_back(entry);
  }
  ASSERT_EQ(Start(), 0);
  for (int length = 0; length <= 255; ++length) {
    SCOPED_TRACE(testing::Message() << "ChainLen " << length);
    // A copy, since the call takes a pointer to non-const and the catalog's own record should stay
    // as it was.
    WSAPROTOCOL_INFOW info = entries[first + length];
    int error = 0;
    const SOCKET s = table_.lpWSPSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &info, 0, WSA_FLAG_OVERLAPPED, &error);
    // With MAX_PROTOCOL_CHAIN at 7, lengths 2 to 7 get a socket and the other 250 are refused.
    // Lengths 3 to 7 pass although the ids after the second are zero.
    if (length < 2 || length > MAX_PROTOCOL_CHAIN) {
      EXPECT_EQ(s, INVALID_SOCKET);
      EXPECT_EQ(error, WSASYSNOTREADY);
    } else {
      ASSERT_NE(s, INVALID_SOCKET) << error;
      EXPECT_EQ(CloseSocket(s), 0);
    }
  }
  EXPECT_EQ(Cleanup(), 0);
  // Zero means that each start of the next provider made for these sockets was matched by a
  // clean-up.
  EXPECT_EQ(fake_.ActiveStarts(), 0);
}

// ---- Next providers that misbehave ----------------------------------------------------------

TEST_F(BadInput, NextProviderThatRefusesToStart) {
  fake_.State().startupResult = WSAENETDOWN;
  // Our own start succeeds even though the layer below will refuse. The refusal surfaces at the
  // first socket, with the next provider's error code unchanged.
  ASSERT_EQ(Start(), 0);
  int error = 0;
  WSAPROTOCOL_INFOW info = catalog_.chain;
  EXPECT_EQ(table_.lpWSPSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &info, 0, 0, &error), INVALID_SOCKET);
  EXPECT_EQ(error, WSAENETDOWN);
  EXPECT_EQ(Cleanup(), 0);
  EXPECT_EQ(fake_.ActiveStarts(), 0);
}

TEST_F(BadInput, NextProviderThatFailsEveryCall) {
  ASSERT_EQ(Start(), 0);
  // Made while the slots still work, because once they are set to fail no socket can be had.
  const SOCKET s = NewSocket();
  for (int slot = 0; slot < testhost::kFakeSlotCount; ++slot) {
    fake_.Slot(static_cast<FakeSlot>(slot)) = {SOCKET_ERROR, WSAENETDOWN, testhost::kAutoValue, 0,
                                               testhost::OverlappedMode::FailAtOnce, 0};
  }
  int error = 0;
  WSAPROTOCOL_INFOW info = catalog_.chain;
  EXPECT_EQ(table_.lpWSPSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &info, 0, 0, &error), INVALID_SOCKET);
  EXPECT_EQ(error, WSAENETDOWN);
  // Straight through: the next provider's error comes back.
  EXPECT_EQ(SendTagged(s, 0, 16), WSAENETDOWN);
  WSAOVERLAPPED direct = {};
  // The caller is told the request is pending although the layer below fails at once, so the
  // failure can reach it only through the completion.
  EXPECT_EQ(SendTagged(s, 1, 16, &direct), WSA_IO_PENDING);
  EXPECT_TRUE(WaitUntil([&] { return direct.Internal != WSS_OPERATION_IN_PROGRESS; }, 2000));
  // Once a request has completed, its Offset field carries the error code.
  EXPECT_EQ(direct.Offset, static_cast<DWORD>(WSAENETDOWN));
  // Captured: a plain send was told it went; an overlapped one learns the failure.
  QuietController controller;
  ASSERT_TRUE(controller.WaitForReports(1, 3000));
  controller.SendSettings(controller.LatestHiddenWindow(), kPassing);
  EXPECT_EQ(SendTagged(s, 2, 16), 0);
  WSAOVERLAPPED captured = {};
  EXPECT_EQ(SendTagged(s, 3, 16, &captured), 0);
  EXPECT_TRUE(WaitUntil([&] { return captured.Internal != WSS_OPERATION_IN_PROGRESS; }, 2000));
  EXPECT_EQ(captured.Offset, static_cast<DWORD>(WSAENETDOWN));
  // Its clean-up fails as well; ours still tears everything down and unloads it.
  EXPECT_EQ(Cleanup(), 0);
  // The next provider's clean-up is called once even though it fails, and the failure does not
  // keep its DLL loaded.
  EXPECT_EQ(fake_.CleanupCalls(), 1);
  EXPECT_FALSE(fake_.IsLoaded());
}

// Straight over the fake: the tally would stand in for the slots it replaces.
class NullSlot : public BadInput, public ::testing::WithParamInterface<FakeSlot> {
 protected:
  const char* NextProvider() const override { return testhost::FakeProvider::kDllName; }
};

// A table with an empty slot is turned down as a whole: creating a socket fails even though the
// empty slot may be one that this call would not use.
TEST_P(NullSlot, FailsTheLoadWithInvalidProcTable) {
  fake_.State().nullSlot = static_cast<int32_t>(GetParam());
  ASSERT_EQ(Start(), 0);
  // The second attempt shows that a refused load is neither kept nor taken for a success. With the
  // Cleanup slot empty, neither of the two starts can be undone, which is where the 2 below comes
  // from.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int error = 0;
    WSAPROTOCOL_INFOW info = catalog_.chain;
    EXPECT_EQ(table_.lpWSPSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &info, 0, 0, &error), INVALID_SOCKET);
    EXPECT_EQ(error, WSAEINVALIDPROCTABLE);
  }
  // Each refused load is balanced by the next provider's own clean-up, when it has one.
  EXPECT_EQ(fake_.ActiveStarts(), GetParam() == FakeSlot::Cleanup ? 2 : 0);
  EXPECT_EQ(Cleanup(), 0);
}

std::string NullSlotName(const ::testing::TestParamInfo<FakeSlot>& info) {
  switch (info.param) {
    case FakeSlot::Accept: return "Accept";
    case FakeSlot::Cleanup: return "Cleanup";
    case FakeSlot::SendTo: return "SendTo";
    // Stands for StringToAddress alone. Another slot added to the rows needs a case of its own, or
    // two tests would get the same name.
    default: return "StringToAddress";
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, NullSlot,
                         ::testing::Values(FakeSlot::Accept, FakeSlot::Cleanup, FakeSlot::SendTo,
                                           FakeSlot::StringToAddress),
                         NullSlotName);

TEST_F(BadInput, NextProviderHangingInASendHoldsOnlyThePump) {
  constexpr DWORD kHangMs = 5000;
  std::vector<LONG> arrivals(64, 0);
  tally_.Attach(arrivals.data(), 64);
  QuietController controller;
  // Taken with the controller already up and the provider not yet started, so a surplus at the end
  // comes from what was started in between.
  const size_t threadsBefore = ThreadCount();
  ASSERT_EQ(Start(), 0);
  const SOCKET s = NewSocket();
  ASSERT_TRUE(controller.WaitForReports(1, 3000));
  controller.SendSettings(controller.LatestHiddenWindow(), kPassing);
  // Set after the settings have been sent, so that the one send that hangs is made by the pump for
  // a captured datagram and not by a call on the test's own thread.
  tally_.HangSends(kHangMs, 1);
  WSAOVERLAPPED slots[32] = {};
  ASSERT_EQ(SendTagged(s, 0, 16, &slots[0]), 0);
  ASSERT_TRUE(WaitUntil([&] { return tally_.Figures().hung == 1; }, 2000)) << "the pump delivers it";
  const DWORD hangStart = GetTickCount();
  // The application is not held: its sends are captured at once while the pump is stuck.
  for (int i = 1; i < 32; ++i) {
    const DWORD before = GetTickCount();
    EXPECT_EQ(SendTagged(s, static_cast<uint32_t>(i), 16, &slots[i]), 0);
    // The difference of two unsigned tick counts stays right even if the counter wraps between
    // them.
    EXPECT_LT(GetTickCount() - before, 200u);
    Sleep(10);
  }
  // The last clean-up waits for the window thread to come back, bounded, and then finishes.
  Sleep(500);
  // The 31 sends take about 310 ms with their pauses and the sleep adds 500, so the pump still has
  // some four of its five seconds to hang when the clean-up begins.
  const DWORD cleanupStart = GetTickCount();
  EXPECT_EQ(Cleanup(), 0);
  // The hang is noticed by polling, so hangStart may be a little later than its true start; the
  // 100 ms allows for that. The lower bound matters because a clean-up that returned earlier would
  // leave a thread running in the DLL.
  EXPECT_GE(GetTickCount() - hangStart, kHangMs - 100) << "the clean-up did not wait for the stuck thread";
  EXPECT_LT(GetTickCount() - cleanupStart, kHangMs + 2000);
  EXPECT_LE(WaitForThreadCountAtMost(threadsBefore, 3000), threadsBefore) << "window thread or worker left";
  // Every request completed exactly once: the stuck one sent, the others aborted or sent.
  std::map<const WSAOVERLAPPED*, int> completions;
  for (const testhost::CompletionCall& call : host_.Completions()) ++completions[call.overlapped];
  // Looking up a request that has no entry yields 0, so one that never completed fails here just
  // as one completed twice does.
  for (const WSAOVERLAPPED& slot : slots) EXPECT_EQ(completions[&slot], 1);
  EXPECT_EQ(arrivals[0], 1);
  tally_.Attach(nullptr, 0);
}

TEST_F(BadInput, ControllerThatNeverAnswersDoesNotStopThePump) {
  std::vector<LONG> arrivals(16, 0);
  tally_.Attach(arrivals.data(), 16);
  ASSERT_EQ(Start(), 0);
  const SOCKET s = NewSocket();
  QuietController controller;
  ASSERT_TRUE(controller.WaitForReports(1, 3000));
  EmulationSettings settings = kPassing;
  settings.latencyMs = 20;
  controller.SendSettings(controller.LatestHiddenWindow(), settings);
  // The settings go out first, while the controller still responds. They stay in force during the
  // hang, so the sends below are captured and delayed by 20 ms.
  controller.Hang();
  ASSERT_TRUE(WaitUntil([&] { return controller.IsHanging(); }, 2000));
  // Each report now waits out its bound; between them the pump goes on.
  DWORD slowest = 0;
  WSAOVERLAPPED slots[10] = {};
  // Each send is waited for before the next, so the time measured is that of a single datagram: 20
  // ms of latency plus whatever the pump spent waiting on a report.
  for (uint32_t i = 0; i < 10; ++i) {
    const DWORD sentAt = GetTickCount();
    ASSERT_EQ(SendTagged(s, i, 32, &slots[i]), 0);
    ASSERT_TRUE(WaitUntil([&] { return slots[i].Internal != WSS_OPERATION_IN_PROGRESS; }, 3000)) << i;
    slowest = std::max(slowest, GetTickCount() - sentAt);
    EXPECT_EQ(arrivals[i], 1);
    // Spreads the ten sends over at least 1.5 seconds, so that they meet the pump at different
    // points between reports.
    Sleep(150);
  }
  EXPECT_LT(slowest, 1500u) << "a report to a controller that does not answer held the pump too long";
  const DWORD cleanupStart = GetTickCount();
  EXPECT_EQ(Cleanup(), 0);
  // The controller is still hanging at this point and is resumed only afterwards, so the bound
  // covers a clean-up that gets no answer from it.
  EXPECT_LT(GetTickCount() - cleanupStart, 2500u);
  controller.Resume();
  tally_.Attach(nullptr, 0);
}

}  // namespace
}  // namespace tarvelo::reliability
