// HostProbe.dll: a stand-in provider DLL that reaches ws2_32 the way Tarvelo.DLL does
// (WSCEnumProtocols, closesocket and WSAGetLastError through its import table, and
// WPUCompleteOverlappedRequest by GetProcAddress on the ws2_32 module at its first start), so
// the host's import rewriting can be proven without the real provider.

#include <winsock2.h>
#include <ws2spi.h>
#include <windows.h>

namespace {

WSPUPCALLTABLE g_upcalls;
LPWPUCOMPLETEOVERLAPPEDREQUEST g_complete = nullptr;

int WSPAPI ProbeWSPCloseSocket(SOCKET s, LPINT lpErrno) {
  if (closesocket(s) == 0) return 0;
  *lpErrno = WSAGetLastError();
  return SOCKET_ERROR;
}

int WSPAPI ProbeWSPCleanup(LPINT lpErrno) {
  *lpErrno = 0;
  return 0;
}

}  // namespace

extern "C" int WSPAPI WSPStartup(WORD, LPWSPDATA lpWSPData, LPWSAPROTOCOL_INFOW,
                                 WSPUPCALLTABLE UpcallTable, LPWSPPROC_TABLE lpProcTable) {
  g_upcalls = UpcallTable;
  HMODULE ws2 = GetModuleHandleA("ws2_32.dll");
  if (ws2 == nullptr) return WSAVERNOTSUPPORTED;
  g_complete = reinterpret_cast<LPWPUCOMPLETEOVERLAPPEDREQUEST>(
      reinterpret_cast<void*>(GetProcAddress(ws2, "WPUCompleteOverlappedRequest")));
  if (g_complete == nullptr) return WSAVERNOTSUPPORTED;
  *lpProcTable = WSPPROC_TABLE{};
  lpProcTable->lpWSPCloseSocket = ProbeWSPCloseSocket;
  lpProcTable->lpWSPCleanup = ProbeWSPCleanup;
  lpWSPData->wVersion = MAKEWORD(2, 2);
  lpWSPData->wHighVersion = MAKEWORD(2, 2);
  return 0;
}

extern "C" int ProbeEnumerate(LPWSAPROTOCOL_INFOW buffer, LPDWORD length, LPINT error) {
  return WSCEnumProtocols(nullptr, buffer, length, error);
}

extern "C" int ProbeCloseSocket(SOCKET s, int* error) {
  const int result = closesocket(s);
  *error = result != 0 ? WSAGetLastError() : 0;
  return result;
}

// -2: WSPStartup has not found the completion function.
extern "C" int ProbeComplete(SOCKET s, LPWSAOVERLAPPED overlapped, DWORD error, DWORD bytes,
                             LPINT lpErrno) {
  if (g_complete == nullptr) return -2;
  return g_complete(s, overlapped, error, bytes, lpErrno);
}

extern "C" FARPROC ProbeLookup(const char* name) {
  return GetProcAddress(GetModuleHandleA("ws2_32.dll"), name);
}

extern "C" HMODULE ProbeModuleHandle(const char* name) { return GetModuleHandleA(name); }

extern "C" const WSPUPCALLTABLE* ProbeUpcalls() { return &g_upcalls; }
