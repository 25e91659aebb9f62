// The COM types, result codes and stream interfaces that the portable code
// uses, declared for native builds with the layout and slot order of the
// Windows ABI (minus the calling convention, which is the native one here).
#pragma once

#include <cstdint>
#include <cstring>

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using BYTE = std::uint8_t;
using BOOL = int;
using WCHAR = char16_t;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using LPCWSTR = const WCHAR*;
using LPWSTR = WCHAR*;

#define STDMETHODCALLTYPE
// The macro supplies only the head of a declaration, and the parameter list and "= 0" follow at
// the use. STDMETHODCALLTYPE expands to nothing here, so STDMETHOD(Revert)() = 0 becomes virtual
// HRESULT Revert() = 0.
#define STDMETHOD(name) virtual HRESULT STDMETHODCALLTYPE name
#define STDMETHOD_(type, name) virtual type STDMETHODCALLTYPE name

// The sign bit alone decides, so S_FALSE (1) counts as success. The cast matters when a code
// arrives unsigned: 0x80004005u >= 0 would otherwise hold and turn a failure into a success.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)

// Failure codes have the top bit set and do not fit a signed 32-bit value, so the cast wraps them:
// 0x80004005 becomes -2147467259, which FAILED sees as negative.
constexpr HRESULT MakeResult(std::uint32_t code) { return static_cast<HRESULT>(code); }

inline constexpr HRESULT S_OK = 0;
// Passes SUCCEEDED just as S_OK does; a caller that must tell the two apart has to compare with
// S_OK itself.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = MakeResult(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = MakeResult(0x80004002u);
inline constexpr HRESULT E_POINTER = MakeResult(0x80004003u);
inline constexpr HRESULT E_ABORT = MakeResult(0x80004004u);
inline constexpr HRESULT E_FAIL = MakeResult(0x80004005u);
inline constexpr HRESULT E_UNEXPECTED = MakeResult(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = MakeResult(0x80070005u);
inline constexpr HRESULT E_OUTOFMEMORY = MakeResult(0x8007000Eu);
inline constexpr HRESULT E_INVALIDARG = MakeResult(0x80070057u);
// Storage codes carry 0x8003 in the upper half, the general Win32 ones 0x8007. STG_E_ACCESSDENIED
// (0x80030005) and E_ACCESSDENIED (0x80070005) are therefore different values, and a test for one
// misses the other.
inline constexpr HRESULT STG_E_INVALIDFUNCTION = MakeResult(0x80030001u);
inline constexpr HRESULT STG_E_FILENOTFOUND = MakeResult(0x80030002u);
inline constexpr HRESULT STG_E_PATHNOTFOUND = MakeResult(0x80030003u);
inline constexpr HRESULT STG_E_TOOMANYOPENFILES = MakeResult(0x80030004u);
inline constexpr HRESULT STG_E_ACCESSDENIED = MakeResult(0x80030005u);
inline constexpr HRESULT STG_E_INVALIDHANDLE = MakeResult(0x80030006u);
inline constexpr HRESULT STG_E_INSUFFICIENTMEMORY = MakeResult(0x80030008u);
inline constexpr HRESULT STG_E_INVALIDPOINTER = MakeResult(0x80030009u);
inline constexpr HRESULT STG_E_WRITEFAULT = MakeResult(0x8003001Du);
inline constexpr HRESULT STG_E_READFAULT = MakeResult(0x8003001Eu);
inline constexpr HRESULT STG_E_SHAREVIOLATION = MakeResult(0x80030020u);
inline constexpr HRESULT STG_E_LOCKVIOLATION = MakeResult(0x80030021u);
inline constexpr HRESULT STG_E_FILEALREADYEXISTS = MakeResult(0x80030050u);
inline constexpr HRESULT STG_E_INVALIDPARAMETER = MakeResult(0x80030057u);
inline constexpr HRESULT STG_E_MEDIUMFULL = MakeResult(0x80030070u);
inline constexpr HRESULT STG_E_INVALIDHEADER = MakeResult(0x800300FBu);
inline constexpr HRESULT STG_E_INVALIDNAME = MakeResult(0x800300FCu);
inline constexpr HRESULT STG_E_UNKNOWN = MakeResult(0x800300FDu);
inline constexpr HRESULT STG_E_UNIMPLEMENTEDFUNCTION = MakeResult(0x800300FEu);
inline constexpr HRESULT STG_E_INVALIDFLAG = MakeResult(0x800300FFu);
inline constexpr HRESULT STG_E_DOCFILECORRUPT = MakeResult(0x80030109u);

// The fields take 4 + 2 + 2 + 8 = 16 bytes with no padding between them, which the bytewise
// comparison below depends on.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

// Comparing raw memory is sound only while GUID has no padding, since padding bytes could differ
// between equal values.
inline bool operator==(const GUID& a, const GUID& b) {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }

// Interface ids are part of the binary contract: QueryInterface compares all 16 bytes, so one
// wrong digit makes an interface impossible to find. This one and IID_IStream differ in Data1
// alone.
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_ISequentialStream = {
    0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
inline constexpr IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The halves overlay QuadPart in little-endian order: 0x100000002 reads as LowPart 2 and HighPart
// 1. HighPart is signed, so that a backward move works: -1 gives HighPart -1 and LowPart
// 0xFFFFFFFF.
union LARGE_INTEGER {
  struct {
    std::uint32_t LowPart;
    std::int32_t HighPart;
  } u;
  std::int64_t QuadPart;
};
// The unsigned counterpart, used for sizes and absolute positions, which cannot be negative.
union ULARGE_INTEGER {
  struct {
    std::uint32_t LowPart;
    std::uint32_t HighPart;
  } u;
  std::uint64_t QuadPart;
};

// Two 32-bit halves rather than one 64-bit number, so the struct needs only 4-byte alignment. The
// full value is the high half shifted left by 32, combined with the low half.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct STATSTG {
  // Under the COM rules the callee allocates this name and the caller frees it; a Stat call with
  // STATFLAG_NONAME asks for no name, so there is then nothing to free.
  LPOLESTR pwcsName;
  DWORD type;
  ULARGE_INTEGER cbSize;
  FILETIME mtime;
  FILETIME ctime;
  FILETIME atime;
  DWORD grfMode;
  DWORD grfLocksSupported;
  CLSID clsid;
  DWORD grfStateBits;
  DWORD reserved;
};

// The fixed DWORD base keeps these enumerators the width of the type, origin and flag values that
// cross the interface, to which they convert without a cast.
enum STGTY : DWORD { STGTY_STORAGE = 1, STGTY_STREAM = 2, STGTY_LOCKBYTES = 3, STGTY_PROPERTY = 4 };
enum STREAM_SEEK : DWORD { STREAM_SEEK_SET = 0, STREAM_SEEK_CUR = 1, STREAM_SEEK_END = 2 };
enum STATFLAG : DWORD { STATFLAG_DEFAULT = 0, STATFLAG_NONAME = 1, STATFLAG_NOOPEN = 2 };

// Zero, so it cannot be found with a bit test: reading is what remains when the two lowest bits of
// the mode are both clear.
inline constexpr DWORD STGM_READ = 0x00000000;
inline constexpr DWORD STGM_WRITE = 0x00000001;
inline constexpr DWORD STGM_READWRITE = 0x00000002;
// The share modes are values of one field, not separate bits: DENY_READ (0x30) contains the bits
// of both EXCLUSIVE (0x10) and DENY_WRITE (0x20). Mask the mode with 0x70 and compare for
// equality.
inline constexpr DWORD STGM_SHARE_DENY_NONE = 0x00000040;
inline constexpr DWORD STGM_SHARE_DENY_READ = 0x00000030;
inline constexpr DWORD STGM_SHARE_DENY_WRITE = 0x00000020;
inline constexpr DWORD STGM_SHARE_EXCLUSIVE = 0x00000010;
inline constexpr DWORD STGM_CREATE = 0x00001000;
inline constexpr DWORD STGM_TRANSACTED = 0x00010000;
inline constexpr DWORD STGM_SIMPLE = 0x08000000;
inline constexpr DWORD STGM_PRIORITY = 0x00040000;
inline constexpr DWORD STGM_CONVERT = 0x00020000;
inline constexpr DWORD STGM_DELETEONRELEASE = 0x04000000;

// Declaration order fixes the vtable slots: these three take 0 to 2 in every interface derived
// from here. Reordering or inserting a method would make binary callers reach the wrong function.
struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) = 0;
  STDMETHOD_(ULONG, AddRef)() = 0;
  STDMETHOD_(ULONG, Release)() = 0;

 protected:
  // Not virtual, so it takes no vtable slot, and protected, so that deleting through an interface
  // pointer does not compile. Lifetime ends through Release.
  ~IUnknown() = default;
};

// Read and Write take slots 3 and 4, straight after the inherited three.
struct ISequentialStream : IUnknown {
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) = 0;
  STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;

 protected:
  ~ISequentialStream() = default;
};

// Adds slots 5 (Seek) to 13 (Clone), so an implementation fills 14 in all, including the methods
// it answers with E_NOTIMPL.
struct IStream : ISequentialStream {
  // Moving by 0 from STREAM_SEEK_CUR changes nothing and reports the current position.
  STDMETHOD(Seek)(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) = 0;
  STDMETHOD(SetSize)(ULARGE_INTEGER libNewSize) = 0;
  STDMETHOD(CopyTo)
  (IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) = 0;
  STDMETHOD(Commit)(DWORD grfCommitFlags) = 0;
  STDMETHOD(Revert)() = 0;
  STDMETHOD(LockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) = 0;
  STDMETHOD(Stat)(STATSTG* pstatstg, DWORD grfStatFlag) = 0;
  // The clone sees the same bytes but has a seek position of its own.
  STDMETHOD(Clone)(IStream** ppstm) = 0;

 protected:
  ~IStream() = default;
};

inline constexpr HRESULT CLASS_E_NOAGGREGATION = MakeResult(0x80040110u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeResult(0x80040111u);

// Win32 error codes that GetLastError reports to the request path.
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
// Win32 codes are plain positive numbers, not HRESULTs: FAILED(122) is false, so they must not be
// returned as results unconverted.
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;

// Automation value types: the type code of a VARIANT, with the flag bits that
// turn a base type into a vector, an array or a reference.
using VARTYPE = std::uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_NULL = 1;
inline constexpr VARTYPE VT_I2 = 2;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_R4 = 4;
inline constexpr VARTYPE VT_R8 = 5;
inline constexpr VARTYPE VT_CY = 6;
inline constexpr VARTYPE VT_DATE = 7;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_ERROR = 10;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_VARIANT = 12;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_DECIMAL = 14;
inline constexpr VARTYPE VT_I1 = 16;
inline constexpr VARTYPE VT_UI1 = 17;
inline constexpr VARTYPE VT_UI2 = 18;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI8 = 21;
inline constexpr VARTYPE VT_INT = 22;
inline constexpr VARTYPE VT_UINT = 23;
inline constexpr VARTYPE VT_VOID = 24;
inline constexpr VARTYPE VT_HRESULT = 25;
inline constexpr VARTYPE VT_RECORD = 36;
// The flags are combined with a base type: VT_ARRAY | VT_UI1 is 0x2011. Compare base types only
// after masking with VT_TYPEMASK, which gives 0x11, that is 17, again.
inline constexpr VARTYPE VT_VECTOR = 0x1000;
inline constexpr VARTYPE VT_ARRAY = 0x2000;
inline constexpr VARTYPE VT_BYREF = 0x4000;
inline constexpr VARTYPE VT_RESERVED = 0x8000;
inline constexpr VARTYPE VT_TYPEMASK = 0x0FFF;

// Results of the automation conversions, and of a registration script that
// fails.
inline constexpr HRESULT DISP_E_TYPEMISMATCH = MakeResult(0x80020005u);
inline constexpr HRESULT DISP_E_BADVARTYPE = MakeResult(0x80020008u);
inline constexpr HRESULT DISP_E_EXCEPTION = MakeResult(0x80020009u);
inline constexpr HRESULT DISP_E_OVERFLOW = MakeResult(0x8002000Au);
