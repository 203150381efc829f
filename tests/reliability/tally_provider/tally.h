#pragma once
// TallyNextProvider.dll sits between the provider and FakeNextProvider.dll and forwards every
// slot to the fake. On the way it counts each datagram that reaches the next provider by the
// tag at the head of its data, so a test sees every arrival (not only the fake's last call),
// and it can make sends hang for a while, as a next provider stuck in a call would.
//
// A tagged datagram begins with kTallyMagic and a 32-bit id (little-endian, in the first
// buffer). Arrivals are counted into an array the test owns and attaches:
//
//   Tally tally;                          // loads the DLL and keeps it loaded
//   std::vector<LONG> counts(n);
//   tally.Attach(counts.data(), n);       // counts[id] += 1 for each arrival of id < n
//   ... traffic ...
//   TallyFigures f = tally.Figures();     // arrivals, untagged ones, ids out of range
//   tally.Attach(nullptr, 0);
//
// The test holds its own reference on the DLL, so the provider's unloading of its next
// provider at the last clean-up keeps the DLL and its counts in place.

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstring>

namespace tarvelo::reliability {

inline constexpr char kTallyProviderName[] = "TallyNextProvider.dll";
inline constexpr uint32_t kTallyMagic = 0x594C4154;  // "TALY"
inline constexpr uint32_t kTagBytes = 8;

struct TallyFigures {
  LONG sends;        // every WSPSendTo that reached the tally
  LONG overlapped;   // of those, with an overlapped structure
  LONG untagged;     // without the tag (or shorter than it)
  LONG outOfRange;   // tagged with an id beyond the attached array
  LONG hung;         // sends that were held by HangSends
};

// The exports, undecorated.
using TallyAttachFunction = void(WINAPI*)(volatile LONG* counts, uint32_t capacity);
using TallyHangSendsFunction = void(WINAPI*)(DWORD milliseconds, LONG count);
using TallyFiguresFunction = void(WINAPI*)(TallyFigures* out);

inline void WriteTag(char* data, uint32_t id) {
  std::memcpy(data, &kTallyMagic, 4);
  std::memcpy(data + 4, &id, 4);
}

class Tally {
 public:
  Tally();   // LoadLibrary from beside the executable
  ~Tally();  // detaches and drops the reference
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;

  bool Loaded() const { return module_ != nullptr; }
  void Attach(volatile LONG* counts, uint32_t capacity);
  // The next `count` sends each wait `milliseconds` before they go on to the fake.
  void HangSends(DWORD milliseconds, LONG count);
  TallyFigures Figures() const;

 private:
  HMODULE module_ = nullptr;
  TallyAttachFunction attach_ = nullptr;
  TallyHangSendsFunction hang_ = nullptr;
  TallyFiguresFunction figures_ = nullptr;
};

}  // namespace tarvelo::reliability
