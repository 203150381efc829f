#pragma once
// currentProviderSlot: while a call that may block is inside the next provider, the thread's
// slot names that provider, so WSPCancelBlockingCall on the thread can reach it.

#include "provider/provider_state.h"

namespace tarvelo {

struct LowerProvider;

inline LowerProvider* CurrentBlockingProvider() {
  const DWORD index = Provider().slotIndex;
  if (index == TLS_OUT_OF_INDEXES) return nullptr;
  return static_cast<LowerProvider*>(TlsGetValue(index));
}

// Sets the slot for its lifetime and clears it after, whatever the call's result.
class BlockingCallScope {
 public:
  explicit BlockingCallScope(LowerProvider* provider) : index_(Provider().slotIndex) {
    if (index_ != TLS_OUT_OF_INDEXES) TlsSetValue(index_, provider);
  }
  ~BlockingCallScope() {
    if (index_ != TLS_OUT_OF_INDEXES) TlsSetValue(index_, nullptr);
  }
  BlockingCallScope(const BlockingCallScope&) = delete;
  BlockingCallScope& operator=(const BlockingCallScope&) = delete;

 private:
  DWORD index_;
};

}  // namespace tarvelo
