#include "provider/hidden_window.h"

#include <new>

#include "emulation/controller_link_win32.h"
#include "emulation/report_sender_win32.h"
#include "provider/datagram_delivery.h"
#include "provider/inbound_road.h"
#include "emulation/emulation_state.h"
#include "emulation/pump.h"
#include "provider/provider_state.h"
#include "provider/socket_context.h"

namespace tarvelo {
namespace {

HiddenWindow* const kNotTried = reinterpret_cast<HiddenWindow*>(~uintptr_t{0});
std::atomic<HiddenWindow*> hiddenWindow{kNotTried};

// How long the last clean-up waits for the window thread to leave (a report to a hung
// controller is bounded well below this).
constexpr DWORD kThreadExitWaitMs = 5000;

int CreateHiddenWindow(HiddenWindow* record) {
  HINSTANCE instance = Provider().moduleHandle;
  WNDCLASSA windowClass = {};
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = &HiddenWindowProc;
  windowClass.cbWndExtra = sizeof(LONG_PTR);
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
  windowClass.lpszClassName = kHiddenWindowClass;
  // A class left registered by an earlier window thread of this process serves again.
  if (RegisterClassA(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    record->windowHandle.store(FailedWindow(), std::memory_order_release);
    return WSAENOBUFS;
  }
  HWND window = CreateWindowExA(0, kHiddenWindowClass, "", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
  if (window == nullptr) {
    record->windowHandle.store(FailedWindow(), std::memory_order_release);
    return WSAENOBUFS;
  }
  SetWindowLongPtrA(window, 0, reinterpret_cast<LONG_PTR>(record));
  record->windowHandle.store(window, std::memory_order_release);
  return 0;
}

struct WindowPumpContext : DeliveryContext {
  HiddenWindow* record;
  HWND window;
};

// Nothing outside the provider can end the window (its procedure refuses every life-cycle
// message but its own teardown's), but should it be gone all the same, it is made again on
// this thread, so that settings keep reaching the process and notices the program asked for.
void RemakeWindowIfGone(WindowPumpContext& context) {
  if (IsWindow(context.window)) return;
  HiddenWindow* record = context.record;
  const HWND gone = context.window;
  if (CreateHiddenWindow(record) != 0) {
    record->windowHandle.store(gone, std::memory_order_release);  // tried again at the next tick
    return;
  }
  context.window = record->windowHandle.load(std::memory_order_acquire);
  SetReportHiddenWindow(context.window);
  RegisterAsyncSelectsAgain(context.window);
}

void Tick(void* context, TimeMs now) {
  auto& pump = *static_cast<WindowPumpContext*>(context);
  RemakeWindowIfGone(pump);
  ControllerLinkTick(Emulation(), pump.window, now);
}

DWORD WINAPI WindowThreadMain(LPVOID parameter) {
  auto* record = static_cast<HiddenWindow*>(parameter);
  // Keeps this module loaded while the thread runs, whatever name it was loaded under.
  HMODULE self = nullptr;
  GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&WindowThreadMain), &self);
  const bool made = CreateHiddenWindow(record) == 0;
  if (made) {
    if (record->stopRequested.load(std::memory_order_acquire) == 0) {
      WindowPumpContext context;
      context.stopRequested = &record->stopRequested;
      context.record = record;
      context.window = record->windowHandle.load(std::memory_order_acquire);
      // Without a report thread the tick reports from this thread, as it always could.
      StartReportSender(context.window);
      EmulationPump(record->stopRequested, ProviderPumpHooks(&Tick, &context));
      StopReportSender();
    }
    record->tearingDown.store(1, std::memory_order_release);
    DestroyWindow(record->windowHandle.load(std::memory_order_acquire));
    // Owned by this thread from start to end: nothing else frees or reads it after this.
    delete record;
  }
  // A failed start leaves the record to GetHiddenWindow, which is waiting for the answer.
  FreeLibraryAndExitThread(self, 0);
}

int StartWindowThread(HiddenWindow* record) {
  record->threadHandle = CreateThread(nullptr, 0, &WindowThreadMain, record, 0, nullptr);
  if (record->threadHandle == nullptr) {
    // No thread: the window is made here, and no pump runs in this process.
    return CreateHiddenWindow(record);
  }
  while (record->windowHandle.load(std::memory_order_acquire) == nullptr) Sleep(0);
  if (record->windowHandle.load(std::memory_order_acquire) == FailedWindow()) {
    // The thread ends on its own; wait for it so the record can be freed safely.
    WaitForSingleObject(record->threadHandle, INFINITE);
    CloseHandle(record->threadHandle);
    record->threadHandle = nullptr;
    return WSAENOBUFS;
  }
  return 0;
}

}  // namespace

HiddenWindow* GetHiddenWindow() {
  HiddenWindow* record = hiddenWindow.load(std::memory_order_acquire);
  if (record != kNotTried) return record;
  LockGuard guard(Provider().providerLock);
  record = hiddenWindow.load(std::memory_order_acquire);
  if (record != kNotTried) return record;
  record = new (std::nothrow) HiddenWindow;
  if (record != nullptr && StartWindowThread(record) != 0) {
    delete record;
    record = nullptr;
  }
  hiddenWindow.store(record, std::memory_order_release);
  return record;
}

void StopHiddenWindow() {
  HiddenWindow* record = hiddenWindow.exchange(kNotTried, std::memory_order_acq_rel);
  if (record == kNotTried || record == nullptr) return;
  HANDLE thread = record->threadHandle;
  HWND window = record->windowHandle.load(std::memory_order_acquire);
  record->stopRequested.store(1, std::memory_order_release);
  if (thread == nullptr) {
    // The window belongs to the thread that started the provider: nothing else runs there.
    record->tearingDown.store(1, std::memory_order_release);
    DestroyWindow(window);
    delete record;
    return;
  }
  // Wakes the pump from its wait; from here on the window thread owns the record alone.
  PostMessageA(window, WM_NULL, 0, 0);
  WaitForSingleObject(thread, kThreadExitWaitMs);
  CloseHandle(thread);
}

LRESULT CALLBACK HiddenWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* record = reinterpret_cast<HiddenWindow*>(GetWindowLongPtrA(window, 0));
  if (record == nullptr) return DefWindowProcA(window, message, wParam, lParam);
  switch (message) {
    case WM_DESTROY:
    case WM_NCDESTROY:
      // Any program on the desktop can post or send these: only the provider's own teardown
      // detaches the record. (Should the system really destroy the window, it goes all the
      // same, and the next tick makes a new one.)
      if (record->tearingDown.load(std::memory_order_acquire) == 0) return 0;
      SetWindowLongPtrA(window, 0, 0);
      return DefWindowProcA(window, message, wParam, lParam);
    case WM_CLOSE:
    case WM_QUIT:
    case WM_ENDSESSION:
      // Closing would destroy the window; the provider's window ends with the provider alone.
      return 0;
    default:
      break;
  }
  // Once stopping, nothing more is taken: no settings, no relays.
  if (record->stopRequested.load(std::memory_order_acquire) != 0) {
    return DefWindowProcA(window, message, wParam, lParam);
  }
  switch (message) {
    case WM_COPYDATA:
      ReceiveSettingsMessage(Emulation(), lParam);
      return 0;
    case kPingMessage:
      return 0;
    case kAsyncSelectMessage: {
      SocketContext* context = FindContextByLowerSocket(static_cast<SOCKET>(wParam));
      // An arrival on a socket under the inbound road is taken in here; its FD_READ goes out
      // when the datagram comes due.
      // A stream road's FD_CLOSE is its own too, after the bytes before it.
      const long event = WSAGETSELECTEVENT(lParam);
      if (context != nullptr && (event == FD_READ || (event == FD_CLOSE && !context->isDatagram)) &&
          InboundRoadIsActive(*context)) {
        TakeInForReadNotice(*context);
      } else if (context != nullptr) {
        Upcalls().lpWPUPostMessage(context->asyncWindow, context->asyncMessage, context->upperSocket, lParam);
      }
      ReleaseSocketContext(context);
      return 0;
    }
    default:
      return DefWindowProcA(window, message, wParam, lParam);
  }
}

}  // namespace tarvelo
