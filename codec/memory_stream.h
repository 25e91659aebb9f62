// The byte container of every request: an IStream over one contiguous block
// of address space, reserved in steps and committed page by page, so that the
// whole content can always be handed out as one pointer and length. A
// stream given a memory account charges every page it commits to it, so that
// a host can bound what all its streams hold together.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/memory_account.h"
#include "platform/com.h"
#include "platform/mutex.h"

// Serialises the reference counts of all memory streams of the process.
extern platform::ProcessMutex streamRefMutex;

class MemoryStream : public IStream {
 public:
  // `account`, when given, is charged for each page before it is committed
  // and released as pages are given back; growth it refuses fails as growth
  // past the address space does (STG_E_MEDIUMFULL). Streams kept past the
  // request that made them keep the account alive with them.
  MemoryStream(std::uint32_t initialReserve, std::uint32_t growthStep, IUnknown* outer,
               std::shared_ptr<MemoryAccount> account = nullptr);
  virtual ~MemoryStream();
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  // IUnknown
  STDMETHOD(QueryInterface)(REFIID riid, void** ppv) override;
  STDMETHOD_(ULONG, AddRef)() override;
  STDMETHOD_(ULONG, Release)() override;

  // ISequentialStream
  STDMETHOD(Read)(void* pv, ULONG cb, ULONG* pcbRead) override;
  STDMETHOD(Write)(const void* pv, ULONG cb, ULONG* pcbWritten) override;

  // IStream
  STDMETHOD(Seek)(LARGE_INTEGER dlibMove, DWORD dwOrigin, ULARGE_INTEGER* plibNewPosition) override;
  STDMETHOD(SetSize)(ULARGE_INTEGER libNewSize) override;
  STDMETHOD(CopyTo)
  (IStream* pstm, ULARGE_INTEGER cb, ULARGE_INTEGER* pcbRead, ULARGE_INTEGER* pcbWritten) override;
  STDMETHOD(Commit)(DWORD grfCommitFlags) override;
  STDMETHOD(Revert)() override;
  STDMETHOD(LockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  STDMETHOD(UnlockRegion)(ULARGE_INTEGER libOffset, ULARGE_INTEGER cb, DWORD dwLockType) override;
  STDMETHOD(Stat)(STATSTG* pstatstg, DWORD grfStatFlag) override;
  STDMETHOD(Clone)(IStream** ppstm) override;

  // Direct operations for the code that walks the content in place.

  // Returns all memory to the system; the stream stays usable.
  void Reset();
  // Writes one byte at the position, exactly as a one-byte Write.
  HRESULT PutByte(std::uint8_t b) {
    if (position < committedBytes) {
      data[position++] = b;
      if (position > size) size = position;
      return S_OK;
    }
    return Write(&b, 1, nullptr);
  }
  void Rewind() { position = 0; }
  std::uint64_t Position() const { return position; }
  void SetPosition(std::uint64_t newPosition) { position = newPosition; }
  std::uint64_t Size() const { return size; }
  std::uint8_t* Data() { return data; }
  const std::uint8_t* Data() const { return data; }

  // Memory accounting, for callers that size their work and for tests.
  std::uint32_t ReservedPages() const { return reservedPages; }
  std::uint32_t CommittedPages() const { return committedPages; }
  std::uint64_t CommittedBytes() const { return committedBytes; }
  std::uint32_t PageBytes() const { return pageSize; }

 private:
  HRESULT Grow(std::uint64_t newSize);
  bool Charge(std::uint64_t bytes);
  void Uncharge(std::uint64_t bytes);
  HRESULT MoveToLargerReservation(std::uint32_t pagesNeeded);
  std::uint32_t ReservationFor(std::uint64_t bytes) const;
  std::uint32_t MaxPages() const;
  void ReleaseMemory();

  LONG refCount = 0;
  std::uint8_t* data = nullptr;
  std::uint64_t position = 0;
  std::uint64_t size = 0;
  std::uint64_t committedBytes = 0;
  std::uint32_t pageSize;
  std::uint32_t growthStep;
  std::uint32_t committedPages = 0;
  IUnknown* outer;
  std::uint32_t reservedPages = 0;
  std::shared_ptr<MemoryAccount> account;
};
