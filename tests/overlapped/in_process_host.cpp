/*
 * Puts a test double on each side of the overlapped code: the constructor fills the provider
 * state's upcalls and a next-provider table with the functions defined here. A request goes down
 * through that table into real Winsock, unless failWith makes it fail first, and its completion
 * comes back up through CompleteUpcall, which stores the result and wakes the waiter. These
 * callbacks carry no object pointer, so they reach counters and ports through
 * InProcessHost::current. One host at a time must therefore exist, and it must outlive the
 * requests made under it.
 */
#include "tests/overlapped/in_process_host.h"

#include <cstdlib>
#include <new>

#include "provider/overlapped_host.h"
#include "provider/provider_state.h"

namespace tarvelo::testing {

InProcessHost* InProcessHost::current = nullptr;

namespace {

NextProviderBehaviour& Next() { return InProcessHost::current->next; }

// Answers without handing the request to Winsock, so the system will send no completion for it
// later.
int Fail(LPINT lpErrno) {
  *lpErrno = Next().failWith.load();
  return SOCKET_ERROR;
}

// Winsock reports through the thread's last error, a provider through lpErrno, so the code is
// carried across at once. WSA_IO_PENDING travels the same way; on success lpErrno is left alone.
int Result(int result, LPINT lpErrno) {
  if (result != 0) *lpErrno = WSAGetLastError();
  return result;
}

int WSPAPI NextSendTo(SOCKET s, LPWSABUF b, DWORD n, LPDWORD sent, DWORD flags, const sockaddr* to, int tolen,
                      LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID, LPINT lpErrno) {
  // Counted before the failWith check, so refused calls count too.
  Next().sendToCalls++;
  if (Next().failWith.load() != 0) return Fail(lpErrno);
  return Result(WSASendTo(s, b, n, sent, flags, to, tolen, ov, routine), lpErrno);
}

int WSPAPI NextSend(SOCKET s, LPWSABUF b, DWORD n, LPDWORD sent, DWORD flags, LPWSAOVERLAPPED ov,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID, LPINT lpErrno) {
  if (Next().failWith.load() != 0) return Fail(lpErrno);
  return Result(WSASend(s, b, n, sent, flags, ov, routine), lpErrno);
}

int WSPAPI NextRecvFrom(SOCKET s, LPWSABUF b, DWORD n, LPDWORD got, LPDWORD flags, sockaddr* from, LPINT fromlen,
                        LPWSAOVERLAPPED ov, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID, LPINT lpErrno) {
  Next().recvCalls++;
  // Read before the call, because Winsock may write its own flags into the same word.
  Next().lastRecvFlags = *flags;
  if (Next().failWith.load() != 0) return Fail(lpErrno);
  return Result(WSARecvFrom(s, b, n, got, flags, from, fromlen, ov, routine), lpErrno);
}

int WSPAPI NextRecv(SOCKET s, LPWSABUF b, DWORD n, LPDWORD got, LPDWORD flags, LPWSAOVERLAPPED ov,
                    LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID, LPINT lpErrno) {
  Next().recvCalls++;
  Next().lastRecvFlags = *flags;
  if (Next().failWith.load() != 0) return Fail(lpErrno);
  return Result(WSARecv(s, b, n, got, flags, ov, routine), lpErrno);
}

WINBOOL WSPAPI NextGetOverlappedResult(SOCKET s, LPWSAOVERLAPPED ov, LPDWORD bytes, WINBOOL wait, LPDWORD flags,
                                       LPINT lpErrno) {
  const WINBOOL ok = WSAGetOverlappedResult(s, ov, bytes, wait, flags);
  if (!ok) *lpErrno = WSAGetLastError();
  return ok;
}

int WSPAPI QueryContextUpcall(SOCKET s, PDWORD_PTR context, LPINT lpErrno) {
  // Upper handles here are the context addresses themselves.
  if (s == 0 || s == INVALID_SOCKET) {
    *lpErrno = WSAENOTSOCK;
    return SOCKET_ERROR;
  }
  *context = static_cast<DWORD_PTR>(s);
  return 0;
}

// The event has precedence over a port. A request with neither is only stored and counted, and its
// owner has to watch Internal.
int WSPAPI CompleteUpcall(SOCKET s, LPWSAOVERLAPPED ov, DWORD error, DWORD bytes, LPINT) {
  // The byte count goes in before Internal leaves 259, because a thread polling Internal may read
  // the rest as soon as it changes.
  ov->InternalHigh = bytes;
  ov->Internal = error;  // anything but 259
  // Counted before the wake-up, so a thread released by the event or the port already sees the new
  // count.
  InProcessHost::current->completions++;
  HANDLE port;
  ULONG_PTR key;
  if (ov->hEvent != nullptr) {
    SetEvent(ov->hEvent);
  } else if (InProcessHost::current->PortOf(s, &port, &key)) {
    PostQueuedCompletionStatus(port, bytes, key, reinterpret_cast<LPOVERLAPPED>(ov));
  }
  return 0;
}

int WSPAPI QueueApcUpcall(LPWSATHREADID thread, LPWSAUSERAPC routine, DWORD_PTR context, LPINT lpErrno) {
  // The routine runs only once the target thread enters an alertable wait.
  if (QueueUserAPC(reinterpret_cast<PAPCFUNC>(routine), thread->ThreadHandle, context) == 0) {
    *lpErrno = WSAEINVAL;
    return SOCKET_ERROR;
  }
  return 0;
}

int WSPAPI OpenThreadUpcall(LPWSATHREADID thread, LPINT) {
  // GetCurrentThread returns a pseudo handle that means whichever thread uses it. A worker needs
  // this real duplicate to queue an APC to the caller's thread.
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread->ThreadHandle, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  thread->Reserved = 0;
  return 0;
}

int WSPAPI CloseThreadUpcall(LPWSATHREADID thread, LPINT) {
  CloseHandle(thread->ThreadHandle);
  return 0;
}

}  // namespace

InProcessHost::InProcessHost() {
  // Set first, as the callbacks installed below dereference it.
  current = this;
  InstallOverlappedHost();  // as module load does
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  ProviderState& provider = Provider();
  provider.upcallTable = {};
  provider.upcallTable.lpWPUQuerySocketHandleContext = &QueryContextUpcall;
  provider.upcallTable.lpWPUQueueApc = &QueueApcUpcall;
  provider.upcallTable.lpWPUOpenCurrentThread = &OpenThreadUpcall;
  provider.upcallTable.lpWPUCloseThread = &CloseThreadUpcall;
  provider.completeOverlappedRequest = &CompleteUpcall;
  provider.bufferManager = new DBUFFERMANAGER;
  // Slots not filled here stay null, so a test that takes another path to the next provider must
  // set its slot first.
  table.lpWSPSendTo = &NextSendTo;
  table.lpWSPSend = &NextSend;
  table.lpWSPRecvFrom = &NextRecvFrom;
  table.lpWSPRecv = &NextRecv;
  table.lpWSPGetOverlappedResult = &NextGetOverlappedResult;
  lower.procTable = &table;
  sender_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
}

void InProcessHost::CloseSockets() {
  for (SocketContext* c : contexts_) {
    if (c->lowerSocket != INVALID_SOCKET) closesocket(c->lowerSocket);
    // Marking the socket closed lets the destructor call this again after a test did, without
    // closing a handle value that may be in use again. The contexts stay allocated until then.
    c->lowerSocket = INVALID_SOCKET;
  }
}

void InProcessHost::AssociatePort(SOCKET upper, HANDLE port, ULONG_PTR key) { ports_.push_back({upper, port, key}); }

bool InProcessHost::PortOf(SOCKET upper, HANDLE* port, ULONG_PTR* key) {
  for (const Association& a : ports_) {
    if (a.upper == upper) {
      *port = a.port;
      *key = a.key;
      return true;
    }
  }
  return false;
}

InProcessHost::~InProcessHost() {
  CloseSockets();
  // They came from calloc, hence free and not delete.
  for (SocketContext* c : contexts_) std::free(c);
  for (HANDLE t : threads_) CloseHandle(t);
  closesocket(sender_);
  delete Provider().bufferManager;
  Provider().bufferManager = nullptr;
  current = nullptr;
}

SocketContext* InProcessHost::ContextFor(SOCKET lowerSocket) {
  // Zeroed memory serves for the remaining fields; the atomics are constructed in place, and
  // values that must not be zero are set by hand.
  auto* c = static_cast<SocketContext*>(std::calloc(1, sizeof(SocketContext)));
  new (&c->references) std::atomic<long>(1);
  new (&c->closing) std::atomic<bool>(false);
  c->links.InitUnlinked();
  c->lowerProvider = &lower;
  c->lowerSocket = lowerSocket;
  // The context's address doubles as its upper handle, which QueryContextUpcall turns straight
  // back into the pointer.
  c->upperSocket = reinterpret_cast<SOCKET>(c);
  c->completionKey = kNoCompletionKey;
  contexts_.push_back(c);
  return c;
}

SocketContext* InProcessHost::NewUdpContext() {
  SocketContext* c = ContextFor(WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED));
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the system picks a free one; AddressOf reads it back.
  bind(c->lowerSocket, reinterpret_cast<sockaddr*>(&local), sizeof local);
  c->isDatagram = true;
  return c;
}

sockaddr_in InProcessHost::AddressOf(const SocketContext* context) {
  sockaddr_in address = {};
  int length = sizeof address;
  getsockname(context->lowerSocket, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

void InProcessHost::SendTo(const sockaddr_in& to, const char* data, int length) {
  sendto(sender_, data, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

WSATHREADID InProcessHost::ThisThread() {
  WSATHREADID id = {};
  int error = 0;
  OpenThreadUpcall(&id, &error);
  // Each call makes a new handle, kept open until the host goes so that a late APC still has a
  // valid target.
  threads_.push_back(id.ThreadHandle);
  return id;
}

}  // namespace tarvelo::testing
