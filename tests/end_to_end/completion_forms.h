#pragma once
// The three ways a caller learns that an overlapped call through the DLL completed: an event
// it waits on, a completion routine run in its alertable wait, or a completion port tied to
// the upper socket (the test host plays the port's association, as Winsock would).

#include <winsock2.h>
#include <ws2spi.h>

#include <vector>

#include <gtest/gtest.h>

#include "winsock_host/test_host.h"

namespace tarvelo::endtoend {

enum class Completion { kEvent, kRoutine, kPort };
inline const char* CompletionName(Completion c) {
  switch (c) {
    case Completion::kEvent: return "event";
    case Completion::kRoutine: return "routine";
    case Completion::kPort: return "completion port";
  }
  return "?";
}

// The byte counts the routine was called with, one per call (0xFFFFFFFF for an error); the
// routines run on the thread that waits alertably.
inline std::vector<DWORD>& RoutineBytes() {
  static thread_local std::vector<DWORD> bytes;
  return bytes;
}
inline void CALLBACK RecordRoutine(DWORD error, DWORD bytes, LPWSAOVERLAPPED, DWORD) {
  RoutineBytes().push_back(error == 0 ? bytes : 0xFFFFFFFF);
}

// The overlapped structure of one call and the way its completion is waited for.
struct Call {
  WSAOVERLAPPED overlapped{};
  Completion completion = Completion::kEvent;
  LPWSAOVERLAPPED_COMPLETION_ROUTINE Routine() const {
    return completion == Completion::kRoutine ? &RecordRoutine : nullptr;
  }
};

class CompletionForms {
 public:
  static constexpr ULONG_PTR kKey = 0x51;

  CompletionForms(testhost::TestHost& host, WSPPROC_TABLE& table) : host_(host), table_(table) {}
  ~CompletionForms() {
    if (port_ != nullptr) CloseHandle(port_);
  }
  CompletionForms(const CompletionForms&) = delete;
  CompletionForms& operator=(const CompletionForms&) = delete;

  void Prepare(Call& call, SOCKET upper, Completion completion) {
    call.overlapped = {};
    call.completion = completion;
    if (completion == Completion::kEvent) call.overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (completion == Completion::kPort) {
      if (port_ == nullptr) port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
      host_.AssociateCompletionPort(upper, port_, kKey);
    }
    if (completion == Completion::kRoutine) RoutineBytes().clear();
  }

  // Waits for the call's completion; its byte count and error (as the caller reads them).
  // False when it did not come within `timeoutMs`; the call may then be waited for again.
  bool Wait(SOCKET upper, Call& call, DWORD* bytes, int* error, DWORD timeoutMs = 5000) {
    *bytes = 0;
    *error = 0;
    switch (call.completion) {
      case Completion::kEvent: {
        // Left open when the call is still pending: its completion may yet set it.
        if (WaitForSingleObject(call.overlapped.hEvent, timeoutMs) != WAIT_OBJECT_0) return false;
        CloseHandle(call.overlapped.hEvent);
        DWORD flags = 0;
        if (!table_.lpWSPGetOverlappedResult(upper, &call.overlapped, bytes, FALSE, &flags, error)) return true;
        *error = 0;
        return true;
      }
      case Completion::kRoutine: {
        const DWORD start = GetTickCount();
        while (RoutineBytes().empty() && GetTickCount() - start < timeoutMs) SleepEx(50, TRUE);
        if (RoutineBytes().empty()) return false;
        *bytes = RoutineBytes().front();
        if (*bytes == 0xFFFFFFFF) *error = static_cast<int>(call.overlapped.Internal);
        return true;
      }
      case Completion::kPort: {
        ULONG_PTR key = 0;
        LPOVERLAPPED done = nullptr;
        if (!GetQueuedCompletionStatus(port_, bytes, &key, &done, timeoutMs) && done == nullptr) return false;
        EXPECT_EQ(key, kKey);
        EXPECT_EQ(done, reinterpret_cast<LPOVERLAPPED>(&call.overlapped));
        *error = static_cast<int>(call.overlapped.Offset);
        return true;
      }
    }
    return false;
  }

 private:
  testhost::TestHost& host_;
  WSPPROC_TABLE& table_;
  HANDLE port_ = nullptr;
};

}  // namespace tarvelo::endtoend
