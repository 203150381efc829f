// The host's table of invented socket handles.

#include "winsock_host/upper_handle_table.h"

namespace tarvelo::testhost {

// Issues invented socket handles and keeps a record of each one for good. Create appends a record
// and indexes its position, and the lookups go from handle to position to record. Close only
// clears the open flag, so positions in the index stay valid. Changes take the lock exclusively,
// lookups share it.
SOCKET UpperHandleTable::Create(DWORD catalogEntryId, DWORD_PTR context, int* error) {
  Exclusive guard(lock_);
  if (failCreation_ != 0) {
    if (error != nullptr) *error = failCreation_;
    return INVALID_SOCKET;
  }
  // The list never shrinks, so its size gives a fresh value: the first handle is 0x51000000, the
  // third 0x51000008.
  const SOCKET handle = kFirstHandle + 4 * static_cast<SOCKET>(handles_.size());
  // Must come before the append, while the size still equals the new record's position.
  index_[handle] = handles_.size();
  handles_.push_back(UpperHandle{handle, catalogEntryId, context, true});
  return handle;
}

int UpperHandleTable::Query(SOCKET s, DWORD_PTR* context, int* error) const {
  Shared guard(lock_);
  auto found = index_.find(s);
  if (found == index_.end() || !handles_[found->second].open) {
    if (error != nullptr) *error = WSAENOTSOCK;
    return SOCKET_ERROR;
  }
  if (context != nullptr) *context = handles_[found->second].context;
  return 0;
}

int UpperHandleTable::Close(SOCKET s, int* error) {
  Exclusive guard(lock_);
  auto found = index_.find(s);
  if (found == index_.end() || !handles_[found->second].open) {
    if (error != nullptr) *error = WSAENOTSOCK;
    return SOCKET_ERROR;
  }
  handles_[found->second].open = false;
  return 0;
}

void UpperHandleTable::FailCreation(int error) {
  Exclusive guard(lock_);
  failCreation_ = error;
}

std::vector<UpperHandle> UpperHandleTable::All() const {
  Shared guard(lock_);
  return handles_;
}

// Closed handles are found too, so check the open flag; only an unknown value gives nullopt. The
// result is a copy that later changes don't reach.
std::optional<UpperHandle> UpperHandleTable::Find(SOCKET s) const {
  Shared guard(lock_);
  auto found = index_.find(s);
  if (found == index_.end()) return std::nullopt;
  return handles_[found->second];
}

size_t UpperHandleTable::OpenCount() const {
  Shared guard(lock_);
  size_t open = 0;
  for (const UpperHandle& handle : handles_) open += handle.open ? 1 : 0;
  return open;
}

bool UpperHandleTable::IsOpen(SOCKET s) const {
  Shared guard(lock_);
  auto found = index_.find(s);
  return found != index_.end() && handles_[found->second].open;
}

}  // namespace tarvelo::testhost
