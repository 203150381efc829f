// A DLL that exports WSPStartup only under its stdcall-decorated name (what a build without a
// .def file gives): Winsock would not find it, so the installer must refuse it.

#include <winsock2.h>
#include <ws2spi.h>

extern "C" __declspec(dllexport) int WSPAPI WSPStartup(WORD, LPWSPDATA, LPWSAPROTOCOL_INFOW,
                                                       WSPUPCALLTABLE, LPWSPPROC_TABLE) {
  return WSAEPROVIDERFAILEDINIT;
}
