// Streams through the DLL on real loopback TCP, both ends program sockets: every send form
// against every receive form, with nothing set, with latency each way and with a cap each
// way. Each case moves numbered, stamped records and checks every byte and its order, the
// end of the stream after the last byte, and the timing the condition gives (bounds wide,
// for a loaded machine).

#include <cctype>
#include <deque>
#include <memory>
#include <thread>

#include "tests/end_to_end/stream_pair_fixture.h"

namespace tarvelo {
namespace {

using namespace endtoend;

// The form picks the branch in SendRecords and, for the three overlapped forms, the way
// CompleteOne learns that a request is done. The two plain forms leave nothing outstanding, so
// they never reach CompleteOne.
enum class SendForm { kBlocking, kNonBlockingSelect, kOverlappedEvent, kOverlappedRoutine, kOverlappedPort };
// Picks how ReceiveRecords waits for bytes and takes them. Whatever the form, the bytes go to the
// same StreamChecker, so the checks in RunCase don't depend on it.
enum class ReceiveForm { kBlocking, kSelect, kOverlappedEvent, kEventSelect, kWindowSelect, kPeek, kSmallPieces };

// Used in the trace text of RunCase, so a failure tells which pair of forms was running. The "?"
// is reached only by a value outside the enum.
const char* Name(SendForm f) {
  switch (f) {
    case SendForm::kBlocking: return "blocking send";
    case SendForm::kNonBlockingSelect: return "non-blocking send, select for room";
    case SendForm::kOverlappedEvent: return "overlapped send, event";
    case SendForm::kOverlappedRoutine: return "overlapped send, routine";
    case SendForm::kOverlappedPort: return "overlapped send, completion port";
  }
  return "?";
}
const char* Name(ReceiveForm f) {
  switch (f) {
    case ReceiveForm::kBlocking: return "blocking recv";
    case ReceiveForm::kSelect: return "select, then non-blocking recv";
    case ReceiveForm::kOverlappedEvent: return "overlapped recv, event";
    case ReceiveForm::kEventSelect: return "event select FD_READ, then recv";
    case ReceiveForm::kWindowSelect: return "window select FD_READ, then recv";
    case ReceiveForm::kPeek: return "MSG_PEEK, then recv";
    case ReceiveForm::kSmallPieces: return "FIONREAD, then small pieces";
  }
  return "?";
}

// Given to the port when RunCase ties the socket to it, and compared in CompleteOne with the key
// of each packet taken.
constexpr ULONG_PTR kPortKey = 0x5E;
// Serves both as the message asked for in lpWSPAsyncSelect and as the filter of PeekMessageA, so
// the two must stay the same value.
constexpr UINT kNotice = WM_USER + 91;
constexpr DWORD kWaitMs = 8000;  // a step of a case that takes longer than this has failed

// What a completion routine was told, copied so that CompleteOne can judge it after the routine
// has returned.
struct RoutineCall {
  LPWSAOVERLAPPED overlapped;
  DWORD error;
  DWORD bytes;
};
thread_local std::vector<RoutineCall> routineCalls;  // the sending thread's, run in its alertable waits
// Runs on the sending thread inside its SleepEx, so the list needs no lock. It only records; the
// request is matched and freed later by CompleteOne, outside the routine.
void CALLBACK RecordRoutine(DWORD error, DWORD bytes, LPWSAOVERLAPPED overlapped, DWORD) {
  routineCalls.push_back({overlapped, error, bytes});
}

// One test parameter. The extension is both applied as the setting and read again by RunCase to
// work out the expected times, so a changed value moves its bounds too.
struct Condition {
  const char* name;
  SettingsExtension extension;
};
// googletest finds this by argument lookup and prints the short name in failures instead of the
// raw bytes of the struct.
void PrintTo(const Condition& c, std::ostream* os) { *os << c.name; }
Condition Nothing() { return {"nothing set", {}}; }
Condition Latency() {
  SettingsExtension e{};
  e.streamLatencyMs = 100;
  e.streamInboundLatencyMs = 100;
  return {"latency 100 ms each way", e};
}
Condition Cap() {
  SettingsExtension e{};
  e.streamUpKbps = 1024;
  e.streamDownKbps = 1024;
  return {"cap 1024 kbps each way", e};
}

// Each test instance has one Condition and runs all pairs of forms under it. SendRecords runs on a
// second thread while ReceiveRecords runs on the test's own.
class StreamTableTest : public StreamPairTest, public ::testing::WithParamInterface<Condition> {
 protected:
  // An overlapped send and the record it points at, alive until it completes.
  struct InFlight {
    WSAOVERLAPPED overlapped{};
    std::vector<char> record;
  };

  // Sends `count` records from `s` in `form` (on the calling thread), then shuts the sending
  // side down. A completion port, when the form needs one, is already tied to `s`. The
  // overlapped requests live in `inFlight`, which outlives the socket. The shutdown waits
  // `holdMs` first: a shutdown hands held bytes on at once, which would cut their latency.
  void SendRecords(SOCKET s, SendForm form, uint32_t count, HANDLE port,
                   std::deque<std::unique_ptr<InFlight>>& inFlight, DWORD holdMs) {
    WSATHREADID thread{};
    int error = 0;
    if (form == SendForm::kOverlappedRoutine) {
      // The provider needs this thread's id to queue the completion routine to it. The other forms
      // pass the zeroed id, since they give no routine.
      host_.UpcallTable().lpWPUOpenCurrentThread(&thread, &error);
      routineCalls.clear();
    }
    if (form == SendForm::kNonBlockingSelect) SetProgramNonBlocking(s, true);
    for (uint32_t i = 0; i < count; ++i) {
      std::vector<char> record = MakeRecord(i);
      // Two buffers per call: the header and the rest.
      WSABUF buffers[2] = {{sizeof(RecordHeader), record.data()},
                           {static_cast<ULONG>(record.size() - sizeof(RecordHeader)), record.data() + sizeof(RecordHeader)}};
      DWORD sent = 0;
      switch (form) {
        case SendForm::kBlocking:
          // A failed ASSERT here returns from SendRecords alone, before the shutdown. The receiver
          // then sees no end of stream and stops when its own wait gives up.
          ASSERT_EQ(table_.lpWSPSend(s, buffers, 2, &sent, 0, nullptr, nullptr, &thread, &error), 0)
              << "record " << i << ", error " << error;
          // A blocking send must take both buffers whole; a short count would be a failure, not
          // something to continue from.
          ASSERT_EQ(sent, record.size());
          break;
        // Loops because a non-blocking send may take only part of a record. `at` counts the bytes
        // taken so far and moves only on success.
        case SendForm::kNonBlockingSelect: {
          size_t at = 0;
          while (at < record.size()) {
            // After a partial send the two-buffer split no longer fits, so the remainder goes as
            // one buffer. With a 1000 byte record of which 300 were taken, `rest` is 700 bytes
            // starting at offset 300, while an untouched record is retried with both buffers.
            WSABUF rest{static_cast<ULONG>(record.size() - at), record.data() + at};
            const bool whole = at == 0;
            if (table_.lpWSPSend(s, whole ? buffers : &rest, whole ? 2 : 1, &sent, 0, nullptr, nullptr, &thread,
                                 &error) == 0) {
              // A success that took nothing would make this loop spin without end, so it counts as
              // a failure.
              ASSERT_GT(sent, 0u);
              at += sent;
              continue;
            }
            ASSERT_EQ(error, WSAEWOULDBLOCK) << "record " << i;
            // Built anew on each pass, because select overwrites the set with its answer. The
            // timeout is in whole seconds: 8000 / 1000 gives 8.
            fd_set writable{1, {s}};
            timeval timeout{kWaitMs / 1000, 0};
            ASSERT_EQ(table_.lpWSPSelect(0, nullptr, &writable, nullptr, &timeout, &error), 1)
                << "room again for record " << i << ", error " << error;
          }
          break;
        }
        case SendForm::kOverlappedEvent:
        case SendForm::kOverlappedRoutine:
        case SendForm::kOverlappedPort: {
          // The request sits on the heap because its address must not change while it is
          // outstanding; growing or erasing from the deque moves only the pointers. The record
          // moves in with it, so both buffers are pointed at the new owner.
          auto call = std::make_unique<InFlight>();
          call->record = std::move(record);
          buffers[0].buf = call->record.data();
          buffers[1].buf = call->record.data() + sizeof(RecordHeader);
          // Manual reset, so it stays signalled until CompleteOne has waited on it and closed it.
          // The routine and port forms leave hEvent null.
          if (form == SendForm::kOverlappedEvent) call->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
          const int result =
              table_.lpWSPSend(s, buffers, 2, &sent, 0, &call->overlapped,
                               form == SendForm::kOverlappedRoutine ? &RecordRoutine : nullptr, &thread, &error);
          // A send that succeeds at once still reports through its event, routine or port, so both
          // outcomes are queued and waited for in the same way.
          ASSERT_TRUE(result == 0 || error == WSA_IO_PENDING) << "record " << i << ", error " << error;
          inFlight.push_back(std::move(call));
          // A few requests outstanding at once, as callers keep them.
          while (inFlight.size() > 6) ASSERT_TRUE(CompleteOne(s, form, inFlight, port)) << "record " << i;
          break;
        }
      }
    }
    while (!inFlight.empty()) ASSERT_TRUE(CompleteOne(s, form, inFlight, port)) << "outstanding sends";
    Sleep(holdMs);
    EXPECT_EQ(ProgramShutdown(s, SD_SEND), 0);
    if (form == SendForm::kOverlappedRoutine) host_.UpcallTable().lpWPUCloseThread(&thread, &error);
  }

  // Waits for one outstanding send (the oldest, for an event) and checks that all its bytes
  // were taken.
  bool CompleteOne(SOCKET s, SendForm form, std::deque<std::unique_ptr<InFlight>>& inFlight, HANDLE port) {
    LPWSAOVERLAPPED done = nullptr;
    DWORD bytes = 0;
    DWORD error = 0;
    switch (form) {
      case SendForm::kOverlappedEvent: {
        // Events are awaited oldest first, so a later send that finishes early is just noticed on
        // its turn.
        done = &inFlight.front()->overlapped;
        if (WaitForSingleObject(done->hEvent, kWaitMs) != WAIT_OBJECT_0) return false;
        DWORD flags = 0;
        int e = 0;
        // The event is already signalled, so the result is fetched without waiting. The error
        // matters only when the call fails, and is left at 0 otherwise.
        if (!table_.lpWSPGetOverlappedResult(s, done, &bytes, FALSE, &flags, &e)) error = static_cast<DWORD>(e);
        CloseHandle(done->hEvent);
        break;
      }
      case SendForm::kOverlappedRoutine: {
        // Routines run only while this thread is in an alertable wait, which SleepEx(20, TRUE)
        // provides in short slices. The unsigned tick difference stays right when the counter
        // wraps.
        const DWORD start = GetTickCount();
        while (routineCalls.empty() && GetTickCount() - start < kWaitMs) SleepEx(20, TRUE);
        if (routineCalls.empty()) return false;
        done = routineCalls.front().overlapped;
        error = routineCalls.front().error;
        bytes = routineCalls.front().bytes;
        // One SleepEx may run several routines. Only the first is taken here; the rest stay for
        // the next calls, which then don't need to wait.
        routineCalls.erase(routineCalls.begin());
        break;
      }
      case SendForm::kOverlappedPort: {
        ULONG_PTR key = 0;
        LPOVERLAPPED packet = nullptr;
        // A false answer means two things. With no packet the wait ran out; with a packet, a
        // request that failed was dequeued, and its error goes on to the check below.
        if (!GetQueuedCompletionStatus(port, &bytes, &key, &packet, kWaitMs)) {
          if (packet == nullptr) return false;
          error = GetLastError();
        }
        EXPECT_EQ(key, kPortKey);
        done = reinterpret_cast<LPWSAOVERLAPPED>(packet);
        break;
      }
      default:
        return false;
    }
    // Matched by address, not by position, since the routine and port forms report whichever
    // request finished. An address found nowhere means a completion came twice or for a foreign
    // request.
    auto it = std::find_if(inFlight.begin(), inFlight.end(), [&](const auto& c) { return &c->overlapped == done; });
    if (it == inFlight.end()) {
      ADD_FAILURE() << "a completion for no outstanding send";
      return false;
    }
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(bytes, (*it)->record.size()) << "an overlapped send completes when all its bytes are taken";
    // Frees the overlapped structure and the record, which is allowed only now that the request
    // has completed.
    inFlight.erase(it);
    return true;
  }

  // Receives from `s` in `form` until the end of the stream, a fault or a wait that gives up;
  // closes `s` at the end, with anything still outstanding on it.
  void ReceiveRecords(SOCKET s, ReceiveForm form, StreamChecker& checker) {
    char data[4096];
    int error = 0;
    // ProgramRecv answers with a byte count, 0 for the end of the stream, or the error code
    // negated; each goes to its own call on the checker.
    auto take = [&](int n) {
      if (n > 0) checker.Feed(data, static_cast<size_t>(n));
      if (n == 0) checker.End();
      if (n < 0) checker.Fail("receive failed with " + std::to_string(-n));
    };
    // Ended and Broken are the only ways out of most loops below, so every failure must be told to
    // the checker or the loop would go on.
    auto going = [&] { return !checker.Ended() && !checker.Broken(); };
    switch (form) {
      case ReceiveForm::kBlocking:
        // The loop keeps no clock of its own, so this limit is what turns a stalled stream into a
        // failed receive.
        SetProgramTimeout(s, kWaitMs);
        while (going()) take(ProgramRecv(s, data, sizeof data));
        break;
      case ReceiveForm::kSelect:
        SetProgramNonBlocking(s, true);
        while (going()) {
          fd_set readable{1, {s}};
          timeval timeout{kWaitMs / 1000, 0};
          const int ready = table_.lpWSPSelect(0, &readable, nullptr, nullptr, &timeout, &error);
          // Exactly one socket is in the set, so 0 is a timeout and anything else but 1 is an
          // error. The set is rebuilt on every pass because select changes it.
          if (ready != 1) {
            checker.Fail("select answered " + std::to_string(ready) + ", error " + std::to_string(error));
            break;
          }
          const int n = ProgramRecv(s, data, sizeof data);
          // Readiness is a promise here: after select said readable, would-block is a fault and
          // not a reason to wait again.
          if (n == -WSAEWOULDBLOCK) checker.Fail("told readable, yet the receive would block");
          take(n);
        }
        break;
      case ReceiveForm::kOverlappedEvent:
        ReceiveOverlapped(s, checker);
        // ReceiveOverlapped closes the socket itself, so this returns instead of reaching the
        // shared close at the end.
        return;
      case ReceiveForm::kEventSelect: {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        EXPECT_EQ(table_.lpWSPEventSelect(s, event, FD_READ | FD_CLOSE, &error), 0) << error;
        while (going()) {
          if (WaitForSingleObject(event, kWaitMs) != WAIT_OBJECT_0) {
            checker.Fail("no network event");
            break;
          }
          WSANETWORKEVENTS events{};
          // Passing the event makes this call reset it along with reading and clearing the
          // recorded events. Without that the manual-reset event would stay signalled and the loop
          // would spin.
          EXPECT_EQ(table_.lpWSPEnumNetworkEvents(s, event, &events, &error), 0) << error;
          Notified(s, events.lNetworkEvents, events.iErrorCode[FD_CLOSE_BIT], checker, data, sizeof data);
        }
        // Ends the association before the event handle is closed, so nothing signals a closed
        // handle.
        table_.lpWSPEventSelect(s, nullptr, 0, &error);
        CloseHandle(event);
        break;
      }
      case ReceiveForm::kWindowSelect: {
        // A message-only window, never shown. It belongs to this thread, so the PeekMessageA below
        // can take the notices posted to it.
        HWND window = CreateWindowExA(0, "STATIC", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
        EXPECT_EQ(table_.lpWSPAsyncSelect(s, window, kNotice, FD_READ | FD_CLOSE, &error), 0) << error;
        // Restarted by each notice, so the limit applies to silence and not to the whole transfer,
        // which may be slow under a cap.
        DWORD quietSince = GetTickCount();
        while (going()) {
          MSG message;
          if (PeekMessageA(&message, window, kNotice, kNotice, PM_REMOVE)) {
            EXPECT_EQ(message.wParam, static_cast<WPARAM>(s));
            // A window notice packs one event in the low word of lParam and its error in the high
            // word, unlike the event form, which can report several events at once.
            Notified(s, WSAGETSELECTEVENT(message.lParam), WSAGETSELECTERROR(message.lParam), checker, data,
                     sizeof data);
            quietSince = GetTickCount();
            continue;
          }
          if (GetTickCount() - quietSince > kWaitMs) {
            checker.Fail("no notice");
            break;
          }
          Sleep(1);
        }
        // A zero event mask cancels the notices before their window goes.
        table_.lpWSPAsyncSelect(s, window, 0, 0, &error);
        DestroyWindow(window);
        break;
      }
      case ReceiveForm::kPeek:
        SetProgramTimeout(s, kWaitMs);
        while (going()) {
          // Looks without consuming, so the next receive must give the very same bytes. The loop
          // alternates one peek with one receive.
          const int peeked = ProgramRecv(s, data, sizeof data, MSG_PEEK);
          if (peeked <= 0) {
            take(peeked);
            if (peeked == 0) {
              EXPECT_EQ(ProgramRecv(s, data, sizeof data), 0) << "the end stays after a peek";
            }
            break;
          }
          const std::string seen(data, static_cast<size_t>(peeked));
          // Wiped so that the comparison below sees what the second receive wrote, not what the
          // peek left in the buffer.
          memset(data, 0, sizeof data);
          // Asks for just the peeked count, as more bytes may have arrived in between. Those
          // already seen must all come at once, so a shorter count is a fault as well.
          const int n = ProgramRecv(s, data, static_cast<ULONG>(peeked));
          if (n != peeked || seen != std::string(data, static_cast<size_t>(peeked))) {
            checker.Fail("the receive after a peek of " + std::to_string(peeked) + " bytes took " + std::to_string(n) +
                         " other bytes");
            break;
          }
          take(n);
        }
        break;
      case ReceiveForm::kSmallPieces: {
        SetProgramNonBlocking(s, true);
        constexpr ULONG kPiece = 61;
        DWORD quietSince = GetTickCount();
        while (going()) {
          u_long ready = 0;
          DWORD returned = 0;
          EXPECT_EQ(table_.lpWSPIoctl(s, FIONREAD, nullptr, 0, &ready, sizeof ready, &returned, nullptr, nullptr,
                                      nullptr, &error),
                    0)
              << error;
          // Drains what FIONREAD reported before asking again. With 150 bytes ready the pieces are
          // at least 61, 61 and 28, and `ready` goes 150, 89, 28, 0.
          while (ready > 0 && going()) {
            const int n = ProgramRecv(s, data, kPiece);
            if (n <= 0) {
              checker.Fail("FIONREAD said " + std::to_string(ready) + " bytes, the receive answered " +
                           std::to_string(n));
              break;
            }
            EXPECT_GE(static_cast<ULONG>(n), std::min<ULONG>(kPiece, ready)) << "a piece shorter than FIONREAD said";
            take(n);
            // More bytes can arrive after the ioctl, so a piece may exceed what is left of
            // `ready`. The unsigned subtraction would then wrap, hence the 0.
            ready = static_cast<ULONG>(n) >= ready ? 0 : ready - static_cast<ULONG>(n);
            quietSince = GetTickCount();
          }
          if (!going()) break;
          // FIONREAD says nothing: the end of the stream, or nothing yet.
          const int n = ProgramRecv(s, data, kPiece);
          // Only a receive can tell the two cases apart: would-block means nothing yet, and 0
          // means the end. The wait gives up after kWaitMs without a byte.
          if (n == -WSAEWOULDBLOCK) {
            if (GetTickCount() - quietSince > kWaitMs) checker.Fail("nothing came");
            Sleep(1);
            continue;
          }
          take(n);
          quietSince = GetTickCount();
        }
        break;
      }
    }
    CloseProgram(s);
  }

  // A notice (an event select's or a window's): one receive per FD_READ, as a program does;
  // at FD_CLOSE, whatever is left, then the end.
  void Notified(SOCKET s, long events, int closeError, StreamChecker& checker, char* data, ULONG size) {
    if (events & FD_READ) {
      const int n = ProgramRecv(s, data, size);
      if (n > 0) checker.Feed(data, static_cast<size_t>(n));
      if (n == 0) checker.End();
      // Would-block is accepted, because an earlier receive may already have taken the bytes this
      // notice was about.
      if (n < 0 && n != -WSAEWOULDBLOCK) checker.Fail("receive after FD_READ failed with " + std::to_string(-n));
    }
    // Skipped when the receive above already met the end, so that End isn't reported twice.
    if ((events & FD_CLOSE) && !checker.Ended()) {
      EXPECT_EQ(closeError, 0) << "a graceful close";
      // No further notice follows FD_CLOSE, so everything left is read now. Would-block counts as
      // a failure here, as the end must already be behind the last byte.
      for (;;) {
        const int n = ProgramRecv(s, data, size);
        if (n <= 0) {
          if (n == 0) checker.End();
          else checker.Fail("receive after FD_CLOSE failed with " + std::to_string(-n));
          break;
        }
        checker.Feed(data, static_cast<size_t>(n));
      }
    }
  }

  // Two overlapped receives outstanding at a time, taken in the order made.
  void ReceiveOverlapped(SOCKET s, StreamChecker& checker) {
    struct Receive {
      WSAOVERLAPPED overlapped{};
      char data[4096];
      bool pending = false;
    };
    // They fill in the order issued, so the loop takes 0, 1, 0, 1 and the bytes stay in stream
    // order.
    Receive receives[2];
    for (Receive& r : receives) r.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    auto issue = [&](Receive& r) {
      // The event is manual reset and used again for each receive; left signalled, it would make
      // the next wait return before any data came.
      ResetEvent(r.overlapped.hEvent);
      WSABUF buffer{sizeof r.data, r.data};
      DWORD got = 0, flags = 0;
      int error = 0;
      WSATHREADID thread{};
      const int result = table_.lpWSPRecv(s, &buffer, 1, &got, &flags, &r.overlapped, nullptr, &thread, &error);
      // Tells whether the system may still use the buffer and event. An immediate success also
      // signals the event, so it counts as pending until the loop has collected it.
      r.pending = result == 0 || error == WSA_IO_PENDING;
      if (!r.pending) checker.Fail("overlapped receive refused with " + std::to_string(error));
    };
    issue(receives[0]);
    issue(receives[1]);
    for (int next = 0; !checker.Ended() && !checker.Broken(); next ^= 1) {
      Receive& r = receives[next];
      if (!r.pending) break;
      if (WaitForSingleObject(r.overlapped.hEvent, kWaitMs) != WAIT_OBJECT_0) {
        checker.Fail("an overlapped receive never completed");
        break;
      }
      r.pending = false;
      DWORD got = 0, flags = 0;
      int error = 0;
      if (!table_.lpWSPGetOverlappedResult(s, &r.overlapped, &got, FALSE, &flags, &error)) {
        checker.Fail("overlapped receive failed with " + std::to_string(error));
        break;
      }
      if (got == 0) {
        checker.End();
        break;
      }
      checker.Feed(r.data, got);
      // Comes after Feed, because the new request writes into the same buffer. It queues behind
      // the other outstanding receive, which is why the turn then passes to that one.
      issue(r);
    }
    // Closing ends what is still outstanding; the buffers live until then.
    CloseProgram(s);
    // The structures are on this stack, so the method waits for each outstanding request to end
    // before it returns. One that was already collected or refused is skipped.
    for (Receive& r : receives) {
      if (r.pending) {
        EXPECT_EQ(WaitForSingleObject(r.overlapped.hEvent, 3000), WAIT_OBJECT_0) << "ended by the close";
      }
      CloseHandle(r.overlapped.hEvent);
    }
  }

  // Runs one pair of forms over a fresh connection: connect, start the sender, receive on this
  // thread, join, close, then judge content and timing. Bytes and order are checked under every
  // condition, the tighter time bounds only where a latency or cap is set.
  void RunCase(SendForm sendForm, ReceiveForm receiveForm, const Condition& condition, size_t bytes) {
    SCOPED_TRACE(std::string(Name(sendForm)) + " / " + Name(receiveForm));
    // Taken around the whole connect, which is checked against the latency further down.
    const int64_t connectingUs = NowUs();
    const StreamPair pair = ProgramToProgram();
    const int64_t connectUs = NowUs() - connectingUs;
    if (pair.peer == INVALID_SOCKET) return;
    size_t total = 0;
    const uint32_t records = RecordsFor(bytes, &total);
    HANDLE port = nullptr;
    if (sendForm == SendForm::kOverlappedPort) {
      // Made and tied to the socket before the sender starts, so that even the first send reports
      // to it.
      port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
      host_.AssociateCompletionPort(pair.program, port, kPortKey);
    }
    // Declared before the thread, as are the port and the requests, since the sender uses this
    // method's locals by reference until it is joined.
    StreamChecker checker(records);
    std::deque<std::unique_ptr<InFlight>> inFlight;
    // With 100 ms of latency the hold is 150 ms, longer than the sending side's own delay; without
    // latency there is none.
    const DWORD holdMs = condition.extension.streamLatencyMs == 0 ? 0 : condition.extension.streamLatencyMs + 50;
    std::jthread sender([&] { SendRecords(pair.program, sendForm, records, port, inFlight, holdMs); });
    ReceiveRecords(pair.peer, receiveForm, checker);
    // The sender must be finished with the socket before it is closed below.
    sender.join();
    CloseProgram(pair.program);
    // Sends a failed case left outstanding end with the close; their records live till then.
    if (!inFlight.empty()) Sleep(500);
    if (port != nullptr) CloseHandle(port);

    EXPECT_TRUE(checker.Complete()) << checker.FaultText() << "; " << checker.Bytes() << " of " << total << " bytes";
    // The times of an incomplete stream mean nothing, and its failure is already reported.
    if (!checker.Complete()) return;
    EXPECT_LT(checker.SpanUs(), 20000000);
    const SettingsExtension& e = condition.extension;
    // Both directions are added and turned into microseconds: 1000 * (100 + 100) = 200000. The
    // lower bounds allow 10 ms less, so 190 ms passes; the upper ones are far wider.
    const int64_t latencyUs = int64_t{1000} * (e.streamLatencyMs + e.streamInboundLatencyMs);
    if (latencyUs != 0) {
      EXPECT_GE(connectUs, latencyUs - 10000) << "a connect takes one round trip of the latencies";
      EXPECT_LT(connectUs, latencyUs + 3000000);
      EXPECT_GE(checker.FirstByteDelayUs(), latencyUs - 10000) << "the first byte came before the latency";
      // The smallest delay of all records is checked, so a single one let through early fails the
      // case even when the rest were held.
      EXPECT_GE(checker.MinRecordDelayUs(), latencyUs - 10000) << "record " << checker.MinDelayRecord() << " of " << records << " came before the latency";
      EXPECT_LT(checker.FirstByteDelayUs(), latencyUs + 3000000);
      EXPECT_LT(checker.MedianRecordDelayUs(), latencyUs + 1500000);
    }
    if (e.streamUpKbps != 0) {
      // Bytes times 8000 over kbps gives microseconds. For 65536 bytes at 1024 kbps that is
      // 512000, so the span must be at least 384 ms and less than 4.048 s. The lower cap of the
      // two directions sets the pace.
      const int64_t capUs = static_cast<int64_t>(total) * 8000 / std::min(e.streamUpKbps, e.streamDownKbps);
      EXPECT_GE(checker.SpanUs(), capUs * 3 / 4) << "faster than the cap";
      // The overall span alone would pass if all bytes were held and then released together. The
      // arrivals must themselves spread over half the ideal time, 256 ms in the same example.
      EXPECT_GE(checker.ArrivalSpanUs(), capUs / 2) << "held, then let through in a burst";
      EXPECT_LT(checker.SpanUs(), capUs * 4 + 2000000) << "far slower than the cap";
    }
  }
};

// Settings are applied once, before the first connection, and hold for all 35 pairs of five send
// and seven receive forms. A new enum value is not run until it is added to these lists.
TEST_P(StreamTableTest, EverySendFormAgainstEveryReceiveForm) {
  const Condition& condition = GetParam();
  ApplyStream(condition.extension);
  const SendForm sendForms[] = {SendForm::kBlocking, SendForm::kNonBlockingSelect, SendForm::kOverlappedEvent,
                                SendForm::kOverlappedRoutine, SendForm::kOverlappedPort};
  const ReceiveForm receiveForms[] = {ReceiveForm::kBlocking,    ReceiveForm::kSelect,
                                      ReceiveForm::kOverlappedEvent, ReceiveForm::kEventSelect,
                                      ReceiveForm::kWindowSelect, ReceiveForm::kPeek,
                                      ReceiveForm::kSmallPieces};
  for (SendForm sendForm : sendForms) {
    for (ReceiveForm receiveForm : receiveForms) RunCase(sendForm, receiveForm, condition, 64 * 1024);
  }
}

INSTANTIATE_TEST_SUITE_P(Conditions, StreamTableTest, ::testing::Values(Nothing(), Latency(), Cap()),
                         [](const ::testing::TestParamInfo<Condition>& info) {
                           // googletest takes only letters, digits and underscores in a test name,
                           // so the rest is dropped: "cap 1024 kbps each way" becomes
                           // "cap1024kbpseachway". The names must stay distinct after that.
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             // The cast is needed because isalnum is undefined for a negative
                             // char.
                             if (isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace tarvelo
