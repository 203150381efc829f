// The test side of TallyNextProvider.dll.

#include "tests/reliability/tally_provider/tally.h"

#include "winsock_host/module_paths.h"

namespace tarvelo::reliability {

// The result is null when the module has no such export. The step through void* avoids a compiler
// warning about casting between unlike function types.
template <typename Function>
Function Export(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

Tally::Tally() {
  module_ = LoadLibraryA(testhost::BuiltFile(kTallyProviderName).c_str());
  if (module_ == nullptr) return;
  attach_ = Export<TallyAttachFunction>(module_, "TallyAttach");
  hang_ = Export<TallyHangSendsFunction>(module_, "TallyHangSends");
  figures_ = Export<TallyFiguresFunction>(module_, "TallyFigures");
  if (attach_ == nullptr || hang_ == nullptr || figures_ == nullptr) {
    FreeLibrary(module_);
    module_ = nullptr;
  }
}

Tally::~Tally() {
  if (module_ == nullptr) return;
  // The provider may still hold the DLL after this reference is dropped, so the pointer to the
  // test's array and any hangs left over are cleared first.
  attach_(nullptr, 0);
  hang_(0, 0);
  FreeLibrary(module_);
}

void Tally::Attach(volatile LONG* counts, uint32_t capacity) {
  if (attach_ != nullptr) attach_(counts, capacity);
}

void Tally::HangSends(DWORD milliseconds, LONG count) {
  if (hang_ != nullptr) hang_(milliseconds, count);
}

TallyFigures Tally::Figures() const {
  // Without a loaded DLL the figures are all zero.
  TallyFigures figures = {};
  if (figures_ != nullptr) figures_(&figures);
  return figures;
}

}  // namespace tarvelo::reliability
