/*
 * Carries WSARecvMsg and WSASendMsg calls from the program to the road its socket is on. The two
 * entry points find the socket's context and the thread for a completion routine, then hand over
 * to ReceiveMessageOn or SendMessageOn, which try the emulated road first and fall back to the
 * next provider. There a call without an overlapped structure goes straight to a CallNext
 * function, while an overlapped one is queued with the manager. Errors travel inward through
 * lpErrno and become the thread's last error only at the entry points.
 */
#include "provider/message_calls.h"

#include "emulation/clock.h"
#include "emulation/emulation_state.h"
#include "overlapped/overlapped_entry.h"
#include "overlapped/queue_extension_operations.h"
#include "provider/blocking_slot.h"
#include "provider/caller_thread.h"
#include "provider/datagram_capture.h"
#include "provider/outbound_rule.h"
#include "provider/extension_functions.h"
#include "provider/inbound_road.h"
#include "provider/pass_through_sends.h"
#include "provider/provider_state.h"
#include "provider/receive_charge.h"
#include "provider/stream_send.h"
#include "provider/socket_context.h"

namespace tarvelo {
namespace {

// These functions are looked up by GUID through a socket, not read from the procedure table. The
// CallNext functions pass these ids when their cached pointer is still null.
const GUID kRecvMsg = WSAID_WSARECVMSG;
const GUID kSendMsg = WSAID_WSASENDMSG;

// A count of 0 with null lpBuffers passes; a count of 1 with null lpBuffers does not. Name and
// Control are not looked at.
bool MessageIsValid(const WSAMSG* message) {
  return message != nullptr && (message->dwBufferCount == 0 || message->lpBuffers != nullptr);
}

// The program calls these functions directly, with no error pointer to fill, so a failure is left
// as the thread's last error. On success the last error is not touched.
INT Answer(int result, int error) {
  if (result != 0) SetLastError(static_cast<DWORD>(error));
  return result;
}

// The thread a routine runs on; none is needed without one.
bool ThreadFor(LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID* threadId,
               LPINT lpErrno) {
  *threadId = nullptr;
  // A routine given without an overlapped structure needs no thread either, since the call then
  // finishes before it returns.
  if (overlapped == nullptr || routine == nullptr) return true;
  *threadId = CurrentCallerThread(lpErrno);
  return *threadId != nullptr;
}

// Tries the inbound road, then an overlapped receive, then a blocking one. The message must have
// passed MessageIsValid, because its fields are read here unchecked.
int ReceiveMessageOn(SocketContext& c, SOCKET s, LPWSAMSG message, LPDWORD received, LPWSAOVERLAPPED overlapped,
                     LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID threadId, LPINT lpErrno) {
  // A stream's receives under its road too: one read below the road's would take bytes out
  // of their order.
  if (InboundRoadIsActive(c)) {
    // The queue holds data and source alone.
    const ULONG controlLength = message->Control.len;
    // Cleared before the receive, with the old length kept aside: if the road turns out to be
    // left, a 64-byte control buffer must be offered to the next provider as 64 again, not 0.
    message->Control.len = 0;
    int result;
    if (overlapped == nullptr) {
      DWORD delivered = 0;
      uint32_t slot = kNoRuleSlot;
      result = ReceiveFromInboundRoad(c, message->lpBuffers, message->dwBufferCount, &delivered, &message->dwFlags,
                                      message->name, &message->namelen, lpErrno, &slot);
      // Only the delivered bytes are transformed, in place; the rest of the program's buffers
      // holds nothing received.
      if (result == 0) {
        Provider().bufferManager->TransformBuffers(message->lpBuffers, message->dwBufferCount, 0, delivered,
                                                   message->lpBuffers, message->dwBufferCount, 0);
        if (received != nullptr) *received = delivered;
        if (c.isDatagram) ChargeAndMeter(delivered, NowMicroseconds(), slot != kNoRuleSlot);
        *lpErrno = 0;
      }
    } else {
      // The size is not settled until completion, so for a datagram socket the charge goes along
      // as a callback; a stream passes null and is not charged.
      result = QueueInboundReceive(c, s, message->lpBuffers, message->dwBufferCount, received, &message->dwFlags,
                                   message->name, &message->namelen, overlapped, routine, threadId,
                                   c.isDatagram ? &ChargeOnCompletion : nullptr, lpErrno);
    }
    // Any other result is final, errors included. Only kLeftInboundRoad lets the same message go
    // on to the next provider below.
    if (result != kLeftInboundRoad) return result;
    message->Control.len = controlLength;
  }
  if (overlapped != nullptr) {
    OverlappedManager* manager = BeginOverlappedCall(overlapped, routine, lpErrno);
    if (manager == nullptr) return SOCKET_ERROR;
    // The message's name goes along for the completion's charge, as the sender's address is not
    // there until the datagram has arrived.
    return QueueRecvMsg(manager, OverlappedSocketOf(c), message, overlapped, routine, threadId, lpErrno,
                        c.isDatagram ? &ChargeFromOnCompletion : nullptr, message->name);
  }
  const TimeUs now = c.isDatagram ? NowMicroseconds() : 0;
  int result;
  {
    // The inner braces end the blocking scope as soon as the next provider returns, so the
    // transform and the charge run outside it.
    BlockingCallScope blocking(c.lowerProvider);
    result = CallNextRecvMsg(c.lowerProvider, c.lowerSocket, message, received, nullptr, nullptr, lpErrno);
  }
  if (result != 0) return result;
  const DWORD bytes = received != nullptr ? *received : 0;
  Provider().bufferManager->TransformBuffers(message->lpBuffers, message->dwBufferCount, 0, bytes, message->lpBuffers,
                                             message->dwBufferCount, 0);
  if (c.isDatagram) {
    // The sender is matched only when the program asked for its name and a receive gate is in use;
    // otherwise the bytes are charged as belonging to no rule.
    const bool byRule =
        message->name != nullptr && ReceiveGateInUse() && ReceivedByRule(message->name, message->namelen);
    ChargeAndMeter(bytes, now, byRule);
  }
  return 0;
}

}  // namespace

// Fetches the next provider's function on first need and keeps it in the provider record for later
// calls. The answer is turned into the SPI's form: 0, or SOCKET_ERROR with *lpErrno. An accepted
// overlapped receive also comes back as SOCKET_ERROR, with WSA_IO_PENDING.
int CallNextRecvMsg(LowerProvider* provider, SOCKET lowerSocket, LPWSAMSG message, LPDWORD received,
                    LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPINT lpErrno) {
  if (provider->nextRecvMsg == nullptr &&
      !FetchNextExtension(provider, lowerSocket, kRecvMsg, &provider->nextRecvMsg, lpErrno)) {
    return SOCKET_ERROR;
  }
  if (provider->nextRecvMsg(lowerSocket, message, received, overlapped, routine) == 0) return 0;
  // The last error is the thread's own: what the next provider's function set.
  *lpErrno = static_cast<int>(GetLastError());
  return SOCKET_ERROR;
}

// Works as CallNextRecvMsg does, with its own cached pointer. The last error has to be read right
// after the call, before another system call can replace it.
int CallNextSendMsg(LowerProvider* provider, SOCKET lowerSocket, LPWSAMSG message, DWORD dwFlags, LPDWORD sent,
                    LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPINT lpErrno) {
  if (provider->nextSendMsg == nullptr &&
      !FetchNextExtension(provider, lowerSocket, kSendMsg, &provider->nextSendMsg, lpErrno)) {
    return SOCKET_ERROR;
  }
  if (provider->nextSendMsg(lowerSocket, message, dwFlags, sent, overlapped, routine) == 0) return 0;
  *lpErrno = static_cast<int>(GetLastError());
  return SOCKET_ERROR;
}

int SendMessageOn(SocketContext& c, SOCKET s, LPWSAMSG message, DWORD dwFlags, LPDWORD sent,
                  LPWSAOVERLAPPED overlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE routine, LPWSATHREADID threadId,
                  LPINT lpErrno) {
  // Checked here and not in ProviderWSASendMsg, because SIO_EXT_SENDMSG reaches this function
  // without passing through that entry point.
  if (!MessageIsValid(message)) {
    *lpErrno = WSAEFAULT;
    return SOCKET_ERROR;
  }
  // Done once, before the road is chosen, so that stream, capture and pass-through sends all carry
  // the transformed bytes.
  const int transformed = Provider().bufferManager->TransformBuffers(
      message->lpBuffers, message->dwBufferCount, 0, 0xFFFFFFFF, message->lpBuffers, message->dwBufferCount, 0);
  if (transformed != 0) return transformed;
  // Both parts are needed: a buffer pointer with length 0 counts as no control data and leaves the
  // emulated roads open.
  const bool carriesControl = message->Control.buf != nullptr && message->Control.len != 0;
  if (!c.isDatagram && StreamSendWanted(c)) {
    // A stream's bytes join its road, behind those it holds; control data cannot go with
    // them, so such a send waits for the held bytes to leave and then goes on as given.
    if (!carriesControl) {
      return StreamSend(c, message->lpBuffers, message->dwBufferCount, sent, dwFlags, overlapped, routine, threadId,
                        lpErrno);
    }
    // The wait is bounded. If the held bytes have not left by then, the send fails with none of
    // this message sent, since going ahead would overtake them.
    if (!StreamSendDrain(c, kStreamDrainWaitMs)) {
      *lpErrno = WSAENOBUFS;
      return SOCKET_ERROR;
    }
  }
  if (c.isDatagram && !carriesControl) {
    // A null name means the socket's peer, and namelen is then not used for the choice of road.
    const bool connected = message->name == nullptr;
    const OutboundRoad road = ChooseOutboundRoad(c, message->name, connected ? 0 : message->namelen);
    if (road.captured) {
      return CaptureSend(s, message->lpBuffers, message->dwBufferCount, sent, dwFlags, message->name,
                         message->namelen, overlapped, routine, threadId, connected, lpErrno, road.ruleSlot);
    }
  }
  if (overlapped != nullptr) {
    OverlappedManager* manager = BeginOverlappedCall(overlapped, routine, lpErrno);
    if (manager == nullptr) return SOCKET_ERROR;
    const int queued =
        QueueSendMsg(manager, OverlappedSocketOf(c), message, dwFlags, overlapped, routine, threadId, lpErrno);
    // No byte count exists yet, so the meter takes what was asked: buffers of 100 and 28 bytes,
    // accepted with WSA_IO_PENDING, count as 128.
    if (c.isDatagram) CountPassThroughSend(message->lpBuffers, message->dwBufferCount, queued, lpErrno, nullptr, true);
    return queued;
  }
  BlockingCallScope blocking(c.lowerProvider);
  // A local count, because the caller's may be null while the meter still needs the figure.
  DWORD bytes = 0;
  const int result = CallNextSendMsg(c.lowerProvider, c.lowerSocket, message, dwFlags, &bytes, nullptr, nullptr,
                                     lpErrno);
  if (result == 0 && sent != nullptr) *sent = bytes;
  if (c.isDatagram) CountPassThroughSend(message->lpBuffers, message->dwBufferCount, result, lpErrno, &bytes, false);
  return result;
}

// Checks run in order: socket, message, thread. The first to fail sets the last error, and nothing
// has been received by then.
INT PASCAL ProviderWSARecvMsg(SOCKET s, LPWSAMSG lpMsg, LPDWORD lpdwNumberOfBytesRecvd, LPWSAOVERLAPPED lpOverlapped,
                              LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  int error = 0;
  SocketContext* c;
  if (QueryContext(s, &c, &error) != 0) return Answer(SOCKET_ERROR, error);
  if (!MessageIsValid(lpMsg)) return Answer(SOCKET_ERROR, WSAEFAULT);
  LPWSATHREADID threadId;
  if (!ThreadFor(lpOverlapped, lpCompletionRoutine, &threadId, &error)) return Answer(SOCKET_ERROR, error);
  const int result =
      ReceiveMessageOn(*c, s, lpMsg, lpdwNumberOfBytesRecvd, lpOverlapped, lpCompletionRoutine, threadId, &error);
  return Answer(result, error);
}

// The message itself is checked later, in SendMessageOn, so a thread failure is reported ahead of
// a bad message.
INT PASCAL ProviderWSASendMsg(SOCKET s, LPWSAMSG lpMsg, DWORD dwFlags, LPDWORD lpNumberOfBytesSent,
                              LPWSAOVERLAPPED lpOverlapped, LPWSAOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
  int error = 0;
  SocketContext* c;
  if (QueryContext(s, &c, &error) != 0) return Answer(SOCKET_ERROR, error);
  LPWSATHREADID threadId;
  if (!ThreadFor(lpOverlapped, lpCompletionRoutine, &threadId, &error)) return Answer(SOCKET_ERROR, error);
  const int result =
      SendMessageOn(*c, s, lpMsg, dwFlags, lpNumberOfBytesSent, lpOverlapped, lpCompletionRoutine, threadId, &error);
  return Answer(result, error);
}

}  // namespace tarvelo
