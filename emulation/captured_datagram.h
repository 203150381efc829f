#pragma once
// One intercepted outgoing datagram: copies of the caller's buffers and destination, with
// what delivery needs to send it later and complete the caller's overlapped request.

#include <cstddef>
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

// The caller's overlapped structure and completion routine: carried only by a send that gave
// either (a plain blocking send gives neither, and saves the room).
struct DatagramRequest {
  void* overlapped;         // caller's WSAOVERLAPPED, not owned; null for a non-overlapped send
  void* completionRoutine;  // caller's routine, not owned
};

// Kept small on purpose: with a 100-byte datagram's copies in the same block, it stays within
// the heap per queued datagram a 32-bit process can afford by the hundred thousand.
struct CapturedDatagram {
  uintptr_t socket;         // the provider's own (upper) handle
  DatagramBuffer* buffers;  // bufferCount descriptors (at least one), each pointing at its data
  char* destination;        // copy of lpTo (null when its length is 0)
  DatagramThreadId threadId;
  uint32_t bufferCount;
  uint32_t flags;
  int32_t destinationLength;
  uint32_t totalBytes;
  uint8_t isOverlapped;  // its request has an overlapped structure to complete
  uint8_t isDuplicate;   // a copy made by duplication: never duplicated again
  // Sent with WSPSend on a connected socket: it has no destination and goes out through the
  // next provider's WSPSend.
  uint8_t isConnected : 1;
  // Made by NewCapturedDatagram: descriptors, destination and data live in the record's own
  // block. Otherwise (a record built piece by piece) each part is a block of its own.
  uint8_t partsInBlock : 1;
  uint8_t hasRequest : 1;  // a DatagramRequest follows the record in its block
  uint8_t heapLane : 3;    // where the block came from: 0 the C heap, else a DatagramHeap lane
  uint8_t isCorrupted : 1;  // the corruption stage flipped a bit of it (for the log)
  // The rule it goes by, matched at capture: a slot of the rules in force (rules_state.h), 0
  // for the process's own conditions.
  uint8_t ruleSlot;
  // When each stage acted on it, in microseconds of the provider's clock: the times its
  // conditions give, not those of the pump pass that noticed.
  TimeUs capturedAtUs;
  TimeUs admittedAtUs;  // the later of capture and the outbound gate's opening
  TimeUs releasedAtUs;  // burst deadline (or admission without a burst); latency runs from here
  union {
    // While it waits in the intake: the intake's link (IntakeQueue's alone).
    CapturedDatagram* intakeNext;
    // Jitter (and the wait that keeps its socket's order), drawn at release, long after the
    // intake: due at releasedAtUs + latencyMs + delayAdjustUs, never before releasedAtUs.
    int64_t delayAdjustUs;
  };
  // The latency it waits: the setting at its release, lowered (never raised) when the setting is.
  uint32_t latencyMs;
};
// 8 bytes more than it could be: the latency each datagram was released under, which is what
// keeps a raised latency from reaching datagrams already on their way.
static_assert(sizeof(CapturedDatagram) <= (sizeof(void*) == 4 ? 80 : 104), "a record that grew costs every queued datagram");

// Where records' blocks come from. Lane 0 is the C heap; a provider may spread the captures of
// many threads over heaps of its own (lanes 1 to kDatagramHeapLanes), so that sending threads
// do not queue at one heap's lock. Installed once, before the first capture, for good.
constexpr uint8_t kDatagramHeapLanes = 7;
struct DatagramHeap {
  // A block of `bytes`, and the lane it came from (0: it came from the C heap); null when
  // memory is short.
  void* (*allocate)(size_t bytes, uint8_t* lane);
  void (*release)(void* block, uint8_t lane);
};
void UseDatagramHeap(const DatagramHeap* heap);

// A record with copies of every buffer and of the destination, all in one heap block (the
// heap's bookkeeping is paid once, and one free releases it). With `request` the datagram
// keeps it (and is overlapped when it names an overlapped structure). Null when memory is short or the sizes cannot be added up
// in one block; nothing is left allocated then. Every other member is zero.
CapturedDatagram* NewCapturedDatagram(const DatagramBuffer* buffers, uint32_t bufferCount, const void* destination,
                                      int32_t destinationLength, const DatagramRequest* request);

// The request a datagram carries; null when its send gave no overlapped structure or routine.
DatagramRequest* RequestOf(CapturedDatagram& datagram);
const DatagramRequest* RequestOf(const CapturedDatagram& datagram);

// Releases the record and every copy it owns. Accepts a record built piece by piece, partly
// (null members, data blocks up to the first null).
void FreeCapturedDatagram(CapturedDatagram* datagram);

}  // namespace tarvelo
