#pragma once
// The buffer-manager hook every send and receive passes its buffers through. This provider's
// one implementation leaves the buffers as they are and lets every call continue.

#include "common/winsock.h"

namespace tarvelo {

class DBUFFERMANAGER {
 public:
  virtual ~DBUFFERMANAGER() = default;
  // (source, count, 0, byte count or -1 for all, target, count, 0); 0 lets the caller go on.
  virtual int TransformBuffers(LPWSABUF source, DWORD sourceCount, DWORD reserved1, DWORD byteCount,
                               LPWSABUF target, DWORD targetCount, DWORD reserved2) {
    (void)source, (void)sourceCount, (void)reserved1, (void)byteCount;
    (void)target, (void)targetCount, (void)reserved2;
    return 0;
  }
};

}  // namespace tarvelo
