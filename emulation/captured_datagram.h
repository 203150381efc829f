#pragma once
// One intercepted outgoing datagram: copies of the caller's buffers and destination, with
// what delivery needs to send it later and complete the caller's overlapped request.

#include <cstdint>

#include "emulation/emulation_time.h"

namespace tarvelo {

// Shaped like WSABUF (length, then data), so the array can be handed to the next provider.
struct DatagramBuffer {
  uint32_t len;
  char* buf;
};

// WSATHREADID's two pointer-sized words, copied by value.
struct DatagramThreadId {
  void* threadHandle;
  uintptr_t reserved;
};

struct CapturedDatagram {
  uintptr_t socket;             // the provider's own (upper) handle
  DatagramBuffer* buffers;      // bufferCount descriptors, each owning its data block
  uint32_t bufferCount;
  uint32_t flags;
  char* destination;            // owned copy of lpTo (may be null when its length is 0)
  int32_t destinationLength;
  void* overlapped;             // caller's WSAOVERLAPPED, not owned
  void* completionRoutine;      // caller's routine, not owned
  DatagramThreadId threadId;
  uint32_t totalBytes;
  uint8_t isOverlapped;
  uint8_t isDuplicate;  // a copy made by duplication: never duplicated again
  // Sent with WSPSend on a connected socket: it has no destination and goes out through the
  // next provider's WSPSend.
  uint8_t isConnected;
  // When each stage acted on it, in microseconds of the provider's clock: the times its
  // conditions give, not those of the pump pass that noticed.
  TimeUs capturedAtUs;
  TimeUs admittedAtUs;  // the later of capture and the outbound gate's opening
  TimeUs releasedAtUs;  // burst deadline (or admission without a burst); latency runs from here
  // Jitter (and the wait that keeps its socket's order), drawn at release: due at
  // releasedAtUs + latencyMs + delayAdjustUs, never before releasedAtUs.
  int64_t delayAdjustUs;
  // The latency it waits: the setting at its release, lowered (never raised) when the setting is.
  uint32_t latencyMs;
};

// Releases the record and every copy it owns: data blocks, descriptor array, destination.
// Accepts a partly built record (null members, data blocks up to the first null).
void FreeCapturedDatagram(CapturedDatagram* datagram);

}  // namespace tarvelo
