#pragma once
// The host's socket handles for a provider (WPUCreateSocketHandle and friends): values the host
// invents (kFirstHandle + 4n, never reused, far from the small values real socket handles
// have), each carrying the provider's context and the catalog entry id it was made for.
// Thread-safe; lookups share the lock, as many sending threads look up at once and a host's
// table does not make them take turns.
//
//   Create   a new open handle; or INVALID_SOCKET with the error set by FailCreation
//   Query    0 and the context of an open handle; SOCKET_ERROR with WSAENOTSOCK otherwise
//   Close    0 for an open handle (it is closed for good); SOCKET_ERROR with WSAENOTSOCK
//            for an unknown or closed one
//   All      every handle made, in order of creation, open or closed

#include <winsock2.h>

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include <windows.h>

namespace tarvelo::testhost {

struct UpperHandle {
  SOCKET handle;
  DWORD catalogEntryId;
  DWORD_PTR context;
  bool open;
};

class UpperHandleTable {
 public:
  static constexpr SOCKET kFirstHandle = 0x51000000;

  SOCKET Create(DWORD catalogEntryId, DWORD_PTR context, int* error);
  int Query(SOCKET s, DWORD_PTR* context, int* error) const;
  int Close(SOCKET s, int* error);

  // Every later Create fails with this error; 0 makes Create succeed again.
  void FailCreation(int error);

  std::vector<UpperHandle> All() const;
  std::optional<UpperHandle> Find(SOCKET s) const;
  size_t OpenCount() const;
  bool IsOpen(SOCKET s) const;

 private:
  // Shared by lookups, exclusive for changes.
  class Shared {
   public:
    explicit Shared(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockShared(&lock_); }
    ~Shared() { ReleaseSRWLockShared(&lock_); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    SRWLOCK& lock_;
  };
  class Exclusive {
   public:
    explicit Exclusive(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~Exclusive() { ReleaseSRWLockExclusive(&lock_); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    SRWLOCK& lock_;
  };
  mutable SRWLOCK lock_ = SRWLOCK_INIT;
  std::vector<UpperHandle> handles_;
  std::map<SOCKET, size_t> index_;  // handle -> position in handles_
  int failCreation_ = 0;
};

}  // namespace tarvelo::testhost
