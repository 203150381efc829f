#pragma once
// A stand-in Winsock host for the socket next provider: loads the DLL, starts it with an
// upcall table of its own, and offers the fixture the tests share.

#include <winsock2.h>
#include <ws2spi.h>
#include <mswsock.h>
#include <windows.h>

#include <vector>

#include <gtest/gtest.h>

namespace tarvelo::test {

// The loaded DLL; loaded once per process and kept.
HMODULE ProviderModule();
LPWSPSTARTUP ProviderStartup();

// An upcall table whose every entry fails with WSAEOPNOTSUPP: the provider needs none.
WSPUPCALLTABLE RefusingUpcalls();

// Bounded waits, so that a lost datagram fails a test instead of hanging it.
constexpr DWORD kWaitMs = 5000;

sockaddr_in Loopback(u_short port);
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b);

// Starts the provider for one test and balances that start at the end; closes every socket the
// test made through it.
class SocketProviderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A socket of the provider, closed at the end of the test unless closed before.
  SOCKET Open(int af, int type, int protocol);
  // A UDP socket bound to 127.0.0.1 on a free port.
  SOCKET BoundUdp();
  sockaddr_in NameOf(SOCKET s);
  // WSPSelect for readability with a timeout.
  bool WaitReadable(SOCKET s, DWORD ms = kWaitMs);
  // WSPSendTo of one buffer, non-overlapped; returns the bytes the provider reports.
  DWORD SendDatagram(SOCKET from, const sockaddr_in& to, const char* data, int length);
  void Forget(SOCKET s);

  WSPPROC_TABLE table_{};
  std::vector<SOCKET> sockets_;
};

}  // namespace tarvelo::test
