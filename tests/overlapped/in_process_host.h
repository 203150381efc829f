#pragma once
// Plays the Winsock host and the next provider inside the test process, so the overlapped
// machinery runs against real sockets: the next provider's slots that the operations use are
// real Winsock calls on real UDP sockets (their completions reach the manager's port, or
// come as APCs), and the host's upcalls answer from a small table of contexts.

#include <atomic>
#include <vector>

#include "provider/lower_provider.h"
#include "provider/socket_context.h"
#include "common/winsock.h"

namespace tarvelo::testing {

struct NextProviderBehaviour {
  // When nonzero, every overlapped call fails at once with this error.
  std::atomic<int> failWith{0};
  std::atomic<int> sendToCalls{0};
  std::atomic<int> recvCalls{0};
  std::atomic<DWORD> lastRecvFlags{0};
};

class InProcessHost {
 public:
  InProcessHost();
  ~InProcessHost();

  // A context for a new real UDP socket bound to 127.0.0.1, as WSPSocket would make it.
  SocketContext* NewUdpContext();
  // A context around a real socket the test made (closed with the host).
  SocketContext* ContextFor(SOCKET lowerSocket);
  // The local address of a context's socket.
  sockaddr_in AddressOf(const SocketContext* context);

  // Sends a datagram from a plain socket to the address.
  void SendTo(const sockaddr_in& to, const char* data, int length);

  WSATHREADID ThisThread();  // with a real handle, closed with the host

  // What the host's completion upcall does for a request without event: post it to the port
  // the application tied its socket to.
  void AssociatePort(SOCKET upper, HANDLE port, ULONG_PTR key);
  bool PortOf(SOCKET upper, HANDLE* port, ULONG_PTR* key);

  // Closes every socket made so far (their pending operations end).
  void CloseSockets();

  std::atomic<int> completions{0};  // calls of the completion upcall
  static InProcessHost* current;
  NextProviderBehaviour next;
  LowerProvider lower = {};
  WSPPROC_TABLE table = {};

 private:
  std::vector<SocketContext*> contexts_;
  struct Association {
    SOCKET upper;
    HANDLE port;
    ULONG_PTR key;
  };
  std::vector<Association> ports_;
  std::vector<HANDLE> threads_;
  SOCKET sender_ = INVALID_SOCKET;
};

}  // namespace tarvelo::testing
