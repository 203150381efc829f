// A stand-in provider DLL for the installer's tests: a 32-bit DLL whose one export is
// WSPStartup, undecorated, as the real provider's. It is only inspected, never started.

#include <winsock2.h>
#include <ws2spi.h>

extern "C" int WSPAPI WSPStartup(WORD, LPWSPDATA, LPWSAPROTOCOL_INFOW, WSPUPCALLTABLE,
                                 LPWSPPROC_TABLE) {
  return WSAEPROVIDERFAILEDINIT;
}
