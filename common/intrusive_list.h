#pragma once
// Circular doubly linked list through links embedded in the records; the list head is a
// ListLinks of its own, so an empty list is a head that points at itself.

namespace tarvelo {

struct ListLinks {
  ListLinks* next;
  ListLinks* previous;

  void InitEmpty() { next = previous = this; }
  bool IsEmpty() const { return next == this; }
  // For links that are in no list: Unlink on them does nothing.
  void InitUnlinked() { next = previous = nullptr; }
  bool IsLinked() const { return next != nullptr; }

  void InsertAfter(ListLinks* head) {
    next = head->next;
    previous = head;
    head->next->previous = this;
    head->next = this;
  }
  void InsertBefore(ListLinks* head) {
    next = head;
    previous = head->previous;
    head->previous->next = this;
    head->previous = this;
  }
  void Unlink() {
    if (next == nullptr) return;
    previous->next = next;
    next->previous = previous;
    next = previous = nullptr;
  }
};

// The record whose first member is these links.
template <typename T>
T* RecordOf(ListLinks* links) {
  return reinterpret_cast<T*>(links);
}

}  // namespace tarvelo
