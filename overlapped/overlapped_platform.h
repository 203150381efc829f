#pragma once
// The two platform answers that choose the manager's mode and size. A seam for the test
// build: unit tests point `overlappedPlatform` at answers of their own (a port that cannot be
// made, to run the semaphore mode). Nothing outside the process can change it.

#include "common/winsock.h"

namespace tarvelo {

struct OverlappedPlatform {
  HANDLE (*createPort)();
  DWORD (*processorCount)();
};

extern const OverlappedPlatform* overlappedPlatform;

}  // namespace tarvelo
