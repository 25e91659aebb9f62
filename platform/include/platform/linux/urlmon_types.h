// Declarations of the protocol interfaces for native builds, with the slot
// order of the Windows ABI, and the status numbers the handler reports.
#pragma once

#include <cstdint>

#include "platform/linux/com_types.h"

using HANDLE_PTR = std::uintptr_t;

// A sink receives this through Switch and hands it back through the protocol's Continue, which
// lets a worker thread pass work to the thread that owns the binding.
struct PROTOCOLDATA {
  DWORD grfFlags;
  DWORD dwState;
  void* pData;
  ULONG cbData;
};

// Bind information is passed through but never looked at.
struct BINDINFO;

// Only some of the system's numbers are listed, hence the gaps; each value must stay explicit.
enum BINDSTATUS : ULONG {
  BINDSTATUS_FINDINGRESOURCE = 1,
  BINDSTATUS_CONNECTING = 2,
  BINDSTATUS_SENDINGREQUEST = 11,
  BINDSTATUS_MIMETYPEAVAILABLE = 13,
  BINDSTATUS_VERIFIEDMIMETYPEAVAILABLE = 22,
};

// Bits to be combined for ReportData: data that arrives complete in one notification is FIRST |
// LAST | DATAFULLYAVAILABLE, 0x01 + 0x04 + 0x08 = 0x0D.
enum BSCF : DWORD {
  BSCF_FIRSTDATANOTIFICATION = 0x01,
  BSCF_INTERMEDIATEDATANOTIFICATION = 0x02,
  BSCF_LASTDATANOTIFICATION = 0x04,
  BSCF_DATAFULLYAVAILABLE = 0x08,
  BSCF_AVAILABLEDATASIZEUNKNOWN = 0x10,
};

// These five ids differ only in the last byte of Data1 (E1, E3, E4, E5, EC), so a slip in copying
// one yields another valid interface.
inline constexpr IID IID_IInternetBindInfo = {
    0x79EAC9E1, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IInternetProtocolRoot = {
    0x79EAC9E3, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IInternetProtocol = {
    0x79EAC9E4, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IInternetProtocolSink = {
    0x79EAC9E5, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr IID IID_IInternetProtocolInfo = {
    0x79EAC9EC, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};

struct IInternetBindInfo : IUnknown {
  // Takes BINDINFO by pointer, so the incomplete type is enough here.
  STDMETHOD(GetBindInfo)(DWORD* grfBINDF, BINDINFO* pbindinfo) = 0;
  // The caller's array has room for cEl strings, and pcElFetched tells how many were filled in.
  STDMETHOD(GetBindString)
  (ULONG ulStringType, LPOLESTR* ppwzStr, ULONG cEl, ULONG* pcElFetched) = 0;

 protected:
  ~IInternetBindInfo() = default;
};

struct IInternetProtocolSink : IUnknown {
  STDMETHOD(Switch)(PROTOCOLDATA* pProtocolData) = 0;
  STDMETHOD(ReportProgress)(ULONG ulStatusCode, LPCWSTR szStatusText) = 0;
  STDMETHOD(ReportData)(DWORD grfBSCF, ULONG ulProgress, ULONG ulProgressMax) = 0;
  STDMETHOD(ReportResult)(HRESULT hrResult, DWORD dwError, LPCWSTR szResult) = 0;

 protected:
  ~IInternetProtocolSink() = default;
};

// Takes slots 3 (Start) to 8 (Resume); a method added here would shift all those of
// IInternetProtocol.
struct IInternetProtocolRoot : IUnknown {
  STDMETHOD(Start)
  (LPCWSTR szUrl, IInternetProtocolSink* pOIProtSink, IInternetBindInfo* pOIBindInfo, DWORD grfPI,
   HANDLE_PTR dwReserved) = 0;
  STDMETHOD(Continue)(PROTOCOLDATA* pProtocolData) = 0;
  STDMETHOD(Abort)(HRESULT hrReason, DWORD dwOptions) = 0;
  STDMETHOD(Terminate)(DWORD dwOptions) = 0;
  STDMETHOD(Suspend)() = 0;
  STDMETHOD(Resume)() = 0;

 protected:
  ~IInternetProtocolRoot() = default;
};

// Read has the signature of ISequentialStream's but sits in slot 9, not 3, and the types are
// unrelated, so a protocol pointer cannot stand in for a stream.
struct IInternetProtocol : IInternetProtocolRoot {
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  STDMETHOD(Seek)(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;
  STDMETHOD(LockRequest)(DWORD dwOptions) = 0;
  STDMETHOD(UnlockRequest)() = 0;

 protected:
  ~IInternetProtocol() = default;
};
