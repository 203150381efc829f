#pragma once
// The Winsock catalog as the host shows it to a provider: the records behind WSCEnumProtocols
// and the ProviderId -> DLL path table behind WPUGetProviderPath. A test fills both before the
// provider starts. Thread-safe for the provider's calls; fill it while no call runs.
//
// WSCEnumProtocols follows the published two-call protocol: without a buffer, or with one too
// small, it answers SOCKET_ERROR, WSAENOBUFS and the length needed; with one large enough, the
// count of records (filtered by the zero-terminated protocol list when one is given).
// Switches act on calls that would copy records: FailEnumeration(error) answers SOCKET_ERROR
// with that error, AnswerNoEntries() answers 0; ReportNeededLength(n) makes the size answer n
// (records are still only copied into a buffer that holds them all).
//
// WPUGetProviderPath copies the path registered for the ProviderId: unknown id WSAEINVAL,
// a capacity below the path's length + 1 WSAEFAULT (with the length needed), and
// FailProviderPath(error) answers that error for every id.

#include <winsock2.h>
#include <ws2spi.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/critical_section.h"

namespace tarvelo::testhost {

// Records as an installer writes them, for IPv4 UDP. A chain lists catalog entry ids, the
// layered provider's first; its ChainLen is the list's length (set ProtocolChain.ChainLen by
// hand for a malformed record).
WSAPROTOCOL_INFOW MakeLayeredEntry(const GUID& providerId, DWORD catalogEntryId,
                                   const wchar_t* name = L"Layered provider");
WSAPROTOCOL_INFOW MakeBaseEntry(const GUID& providerId, DWORD catalogEntryId,
                                const wchar_t* name = L"Base UDP/IP provider");
WSAPROTOCOL_INFOW MakeChainEntry(const GUID& providerId, DWORD catalogEntryId,
                                 std::initializer_list<DWORD> chain,
                                 const wchar_t* name = L"Layered over UDP/IP");
// The record made for another protocol, as the system's catalog describes it: TCP or UDP
// (by `type`) over IPv4 or IPv6 (by `family`), with that family's address sizes.
WSAPROTOCOL_INFOW ForProtocol(WSAPROTOCOL_INFOW record, int family, int type);

class SyntheticCatalog {
 public:
  std::vector<WSAPROTOCOL_INFOW>& Entries() { return entries_; }
  const WSAPROTOCOL_INFOW* FindEntry(DWORD catalogEntryId) const;
  void SetProviderPath(const GUID& providerId, const std::wstring& path);
  void Clear();  // entries, paths, switches and counts

  void FailEnumeration(int error) { failEnumeration_ = error; }  // 0: off
  void AnswerNoEntries(bool on) { answerNoEntries_ = on; }
  void ReportNeededLength(DWORD length) { reportedLength_ = length; }  // 0: off
  void FailProviderPath(int error) { failProviderPath_ = error; }   // 0: off

  int EnumerationCalls() const;
  int ProviderPathCalls() const;
  int LastProviderPathCapacity() const;  // the capacity passed to the last WPUGetProviderPath

  // The bodies of the hooked WSCEnumProtocols and of the upcall WPUGetProviderPath.
  int Enumerate(const INT* protocols, WSAPROTOCOL_INFOW* buffer, DWORD* length, INT* error);
  int GetProviderPath(const GUID* providerId, WCHAR* path, INT* capacity, INT* error);

 private:
  mutable CriticalSection lock_;
  std::vector<WSAPROTOCOL_INFOW> entries_;
  std::vector<std::pair<GUID, std::wstring>> paths_;
  int failEnumeration_ = 0;
  bool answerNoEntries_ = false;
  DWORD reportedLength_ = 0;
  int failProviderPath_ = 0;
  int enumerationCalls_ = 0;
  int providerPathCalls_ = 0;
  int lastCapacity_ = -1;
};

}  // namespace tarvelo::testhost
