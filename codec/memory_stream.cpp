#include "codec/memory_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "platform/virtual_memory.h"

__attribute__((init_priority(1003))) platform::ProcessMutex streamRefMutex;

namespace {

// Positions are 64-bit as IStream wants, but the content is one block of a
// 32-bit address space: nothing may be written at or past 4 GiB.
constexpr std::uint64_t kAddressLimit = 0xFFFFFFFFull;

std::uint64_t PagesFor(std::uint64_t bytes, std::uint32_t pageSize) {
  return (bytes + pageSize - 1) / pageSize;
}

}  // namespace

MemoryStream::MemoryStream(std::uint32_t initialReserve, std::uint32_t growthStep, IUnknown* outer,
                           std::shared_ptr<MemoryAccount> account)
    : pageSize(platform::PageSize()),
      growthStep(growthStep),
      outer(outer),
      account(std::move(account)) {
  // A zero step would make every reservation empty; steps of one page do what
  // the caller can have meant.
  if (this->growthStep == 0) this->growthStep = pageSize;
  if (initialReserve == 0) return;
  const std::uint64_t step = this->growthStep;
  const std::uint64_t reserveBytes =
      initialReserve <= step ? step : (initialReserve / step + 1) * step;
  const std::uint32_t pages =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(reserveBytes / pageSize, MaxPages()));
  data = static_cast<std::uint8_t*>(
      platform::ReserveAddressSpace(static_cast<std::size_t>(pages) * pageSize));
  if (data != nullptr) reservedPages = pages;
}

MemoryStream::~MemoryStream() { ReleaseMemory(); }

HRESULT STDMETHODCALLTYPE MemoryStream::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (IsEqualIID(riid, IID_IStream)) {
    AddRef();
    *ppv = static_cast<IStream*>(this);
    return S_OK;
  }
  return outer != nullptr ? outer->QueryInterface(riid, ppv) : E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE MemoryStream::AddRef() {
  platform::MutexLock lock(streamRefMutex);
  return static_cast<ULONG>(++refCount);
}

ULONG STDMETHODCALLTYPE MemoryStream::Release() {
  platform::MutexLock lock(streamRefMutex);
  const LONG remaining = --refCount;
  if (remaining == 0) delete this;
  return static_cast<ULONG>(remaining);
}

HRESULT STDMETHODCALLTYPE MemoryStream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
  if (pcbRead != nullptr) *pcbRead = 0;
  if (pv == nullptr) return STG_E_INVALIDPOINTER;
  const std::uint64_t left = position < size ? size - position : 0;
  const ULONG n = static_cast<ULONG>(std::min<std::uint64_t>(cb, left));
  if (n == 0) return S_FALSE;
  std::memcpy(pv, data + position, n);
  position += n;
  if (pcbRead != nullptr) *pcbRead = n;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE MemoryStream::Write(const void* pv, ULONG cb, ULONG* pcbWritten) {
  if (pv == nullptr) return STG_E_INVALIDPOINTER;
  if (position > kAddressLimit || cb > kAddressLimit - position) return STG_E_MEDIUMFULL;
  const std::uint64_t end = position + cb;
  if (end > committedBytes) {
    const HRESULT hr = Grow(end);
    if (FAILED(hr)) return hr;
  }
  if (cb != 0) std::memcpy(data + position, pv, cb);
  if (pcbWritten != nullptr) *pcbWritten = cb;
  position = end;
  if (position > size) size = position;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE MemoryStream::Seek(LARGE_INTEGER dlibMove, DWORD dwOrigin,
                                             ULARGE_INTEGER* plibNewPosition) {
  const auto clampAtZero = [](std::uint64_t base, std::int64_t move) {
    const std::uint64_t moved = base + static_cast<std::uint64_t>(move);
    return static_cast<std::int64_t>(moved) < 0 ? 0 : moved;
  };
  switch (dwOrigin) {
    case STREAM_SEEK_SET:
      position = static_cast<std::uint64_t>(dlibMove.QuadPart);
      break;
    case STREAM_SEEK_CUR:
      position = clampAtZero(position, dlibMove.QuadPart);
      break;
    case STREAM_SEEK_END:
      position = clampAtZero(size, dlibMove.QuadPart);
      break;
    default:
      return STG_E_INVALIDFUNCTION;
  }
  if (plibNewPosition != nullptr) plibNewPosition->QuadPart = position;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE MemoryStream::SetSize(ULARGE_INTEGER libNewSize) {
  const std::uint64_t n = libNewSize.QuadPart;
  const std::uint64_t pages = PagesFor(n, pageSize);
  if (pages == committedPages) return S_OK;
  if (n < committedBytes) {
    const std::uint64_t keep = pages * pageSize;
    if (!platform::DecommitPages(data + keep, static_cast<std::size_t>(committedBytes - keep))) {
      return E_FAIL;
    }
    Uncharge(committedBytes - keep);
    committedPages = static_cast<std::uint32_t>(pages);
    committedBytes = keep;
    if (size > n) size = n;
    return S_OK;
  }
  if (n == committedBytes) return S_OK;
  return Grow(n);
}

HRESULT MemoryStream::Grow(std::uint64_t newSize) {
  if (newSize > static_cast<std::uint64_t>(MaxPages()) * pageSize) return STG_E_MEDIUMFULL;
  const auto pages = static_cast<std::uint32_t>(PagesFor(newSize, pageSize));
  if (pages > reservedPages) {
    const HRESULT hr = MoveToLargerReservation(pages);
    if (FAILED(hr)) return hr;
  }
  const std::uint64_t need = static_cast<std::uint64_t>(pages) * pageSize;
  // Charged before the commit, so that the account's bound holds even while
  // several streams grow at once.
  if (!Charge(need - committedBytes)) return STG_E_MEDIUMFULL;
  if (!platform::CommitPages(data + committedBytes,
                             static_cast<std::size_t>(need - committedBytes))) {
    Uncharge(need - committedBytes);
    return STG_E_MEDIUMFULL;
  }
  committedBytes = need;
  committedPages = pages;
  return S_OK;
}

HRESULT MemoryStream::MoveToLargerReservation(std::uint32_t pagesNeeded) {
  // One growth step past the pages needed, or twice the present reservation
  // when that is more: doubling keeps the moves of a growing body few.
  const std::uint32_t stepwise = ReservationFor(static_cast<std::uint64_t>(pagesNeeded) * pageSize);
  const std::uint32_t doubled =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(2ull * reservedPages, MaxPages()));
  const auto bytesOf = [this](std::uint32_t pages) {
    return static_cast<std::size_t>(pages) * pageSize;
  };
  const auto contentBytes = static_cast<std::size_t>(std::min(size, committedBytes));
  std::uint32_t newPages = std::max(stepwise, doubled);
  void* region = platform::MoveToLargerReservation(data, bytesOf(reservedPages),
                                                   static_cast<std::size_t>(committedBytes),
                                                   contentBytes, bytesOf(newPages));
  if (region == nullptr && newPages > stepwise) {
    newPages = stepwise;
    region = platform::MoveToLargerReservation(data, bytesOf(reservedPages),
                                               static_cast<std::size_t>(committedBytes),
                                               contentBytes, bytesOf(newPages));
  }
  if (region == nullptr) return STG_E_MEDIUMFULL;
  data = static_cast<std::uint8_t*>(region);
  reservedPages = newPages;
  return S_OK;
}

bool MemoryStream::Charge(std::uint64_t bytes) {
  return account == nullptr || account->TryCharge(bytes);
}

void MemoryStream::Uncharge(std::uint64_t bytes) {
  if (account != nullptr && bytes != 0) account->Release(bytes);
}

std::uint32_t MemoryStream::ReservationFor(std::uint64_t bytes) const {
  const std::uint64_t pages = ((bytes / growthStep + 1) * growthStep) / pageSize;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(pages, MaxPages()));
}

std::uint32_t MemoryStream::MaxPages() const {
  return static_cast<std::uint32_t>(kAddressLimit / pageSize);
}

HRESULT STDMETHODCALLTYPE MemoryStream::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*,
                                               ULARGE_INTEGER*) {
  return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE MemoryStream::Commit(DWORD) { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE MemoryStream::Revert() { return E_NOTIMPL; }
HRESULT STDMETHODCALLTYPE MemoryStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
  return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE MemoryStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) {
  return E_NOTIMPL;
}
HRESULT STDMETHODCALLTYPE MemoryStream::Clone(IStream**) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE MemoryStream::Stat(STATSTG* pstatstg, DWORD) {
  if (pstatstg == nullptr) return STG_E_INVALIDPOINTER;
  const FILETIME now = platform::FileTimeNow();
  pstatstg->pwcsName = nullptr;
  pstatstg->type = STGTY_STREAM;
  pstatstg->cbSize.QuadPart = size;
  pstatstg->mtime = now;
  pstatstg->ctime = now;
  pstatstg->atime = now;
  pstatstg->grfMode = STGM_SIMPLE;
  pstatstg->clsid = IID_IStream;
  return S_OK;
}

void MemoryStream::Reset() {
  ReleaseMemory();
  position = 0;
  size = 0;
}

void MemoryStream::ReleaseMemory() {
  platform::ReleaseAddressSpace(data, static_cast<std::size_t>(reservedPages) * pageSize);
  Uncharge(committedBytes);
  data = nullptr;
  committedBytes = 0;
  committedPages = 0;
  reservedPages = 0;
}
