#include "codec/memory_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr std::uint32_t kPage = 4096;

ULARGE_INTEGER Unsigned(std::uint64_t value) {
  ULARGE_INTEGER result;
  result.QuadPart = value;
  return result;
}

LARGE_INTEGER Signed(std::int64_t value) {
  LARGE_INTEGER result;
  result.QuadPart = value;
  return result;
}

std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>((i * 131 + seed) >> 3);
  return bytes;
}

std::vector<std::uint8_t> Content(const MemoryStream& stream) {
  return {stream.Data(), stream.Data() + stream.Size()};
}

class MemoryStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(stream.PageBytes(), kPage); }

  HRESULT WriteBytes(const std::vector<std::uint8_t>& bytes) {
    return stream.Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
  }

  MemoryStream stream{0, 4096, nullptr};
};

TEST_F(MemoryStreamTest, ReadsThatFindNothingReturnFalseAndZero) {
  std::uint8_t buffer[16];
  ULONG count = 99;
  EXPECT_EQ(stream.Read(buffer, sizeof buffer, &count), S_FALSE);
  EXPECT_EQ(count, 0u);

  ASSERT_EQ(WriteBytes(Pattern(10, 1)), S_OK);
  count = 99;
  EXPECT_EQ(stream.Read(buffer, sizeof buffer, &count), S_FALSE) << "at the end";
  EXPECT_EQ(count, 0u);

  stream.Rewind();
  count = 99;
  EXPECT_EQ(stream.Read(buffer, 0, &count), S_FALSE) << "zero count";
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(stream.Position(), 0u);
}

TEST_F(MemoryStreamTest, ShortReadReturnsOkWithWhatIsLeft) {
  const auto bytes = Pattern(10, 2);
  ASSERT_EQ(WriteBytes(bytes), S_OK);
  stream.SetPosition(4);
  std::uint8_t buffer[16] = {};
  ULONG count = 0;
  EXPECT_EQ(stream.Read(buffer, sizeof buffer, &count), S_OK);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(std::memcmp(buffer, bytes.data() + 4, 6), 0);
  EXPECT_EQ(stream.Position(), 10u);
}

TEST_F(MemoryStreamTest, NullBuffersAreRefused) {
  ULONG count = 7;
  EXPECT_EQ(stream.Read(nullptr, 4, &count), STG_E_INVALIDPOINTER);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(stream.Write(nullptr, 4, nullptr), STG_E_INVALIDPOINTER);
  EXPECT_EQ(stream.Size(), 0u);
}

TEST_F(MemoryStreamTest, FirstWriteReservesOneStepPastTheCommittedPages) {
  ULONG written = 0;
  const auto bytes = Pattern(5000, 3);
  ASSERT_EQ(stream.Write(bytes.data(), 5000, &written), S_OK);
  EXPECT_EQ(written, 5000u);
  EXPECT_EQ(stream.ReservedPages(), 3u);
  EXPECT_EQ(stream.CommittedPages(), 2u);
  EXPECT_EQ(stream.CommittedBytes(), 2u * kPage);
  EXPECT_EQ(stream.Position(), 5000u);
  EXPECT_EQ(stream.Size(), 5000u);
  EXPECT_EQ(Content(stream), bytes);
}

TEST(MemoryStreamReserve, ConstructorReservesWholeSteps) {
  struct Case {
    std::uint32_t initialReserve, growthStep, reservedPages;
  };
  for (const Case c : {Case{0, 4096, 0}, Case{2000, 4096, 1}, Case{4096, 4096, 1},
                       Case{4097, 4096, 2}, Case{5 * 3000, 4096, 4}, Case{100, 8192, 2}}) {
    MemoryStream stream(c.initialReserve, c.growthStep, nullptr);
    EXPECT_EQ(stream.ReservedPages(), c.reservedPages) << c.initialReserve << "/" << c.growthStep;
    EXPECT_EQ(stream.CommittedPages(), 0u);
    EXPECT_EQ(stream.Data() == nullptr, c.reservedPages == 0);
  }
}

TEST_F(MemoryStreamTest, ZeroByteWriteInsideTheContentChangesNothing) {
  const auto bytes = Pattern(100, 4);
  ASSERT_EQ(WriteBytes(bytes), S_OK);
  stream.SetPosition(50);
  ULONG written = 9;
  EXPECT_EQ(stream.Write(bytes.data(), 0, &written), S_OK);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(stream.Position(), 50u);
  EXPECT_EQ(Content(stream), bytes);
}

TEST_F(MemoryStreamTest, SetSizeChangesCapacityNotContent) {
  const auto bytes = Pattern(3 * kPage, 5);
  ASSERT_EQ(WriteBytes(bytes), S_OK);

  ASSERT_EQ(stream.SetSize(Unsigned(10 * kPage + 1)), S_OK);
  EXPECT_EQ(stream.CommittedPages(), 11u);
  EXPECT_EQ(stream.Size(), bytes.size()) << "growing only provides room";
  STATSTG stat{};
  ASSERT_EQ(stream.Stat(&stat, STATFLAG_DEFAULT), S_OK);
  EXPECT_EQ(stat.cbSize.QuadPart, bytes.size());
  EXPECT_EQ(Content(stream), bytes);

  ASSERT_EQ(stream.SetSize(Unsigned(kPage + 10)), S_OK);
  EXPECT_EQ(stream.CommittedPages(), 2u);
  EXPECT_EQ(stream.Size(), kPage + 10);
  EXPECT_EQ(stream.Position(), bytes.size()) << "the position is left alone";
  std::uint8_t buffer[4];
  ULONG count = 1;
  EXPECT_EQ(stream.Read(buffer, sizeof buffer, &count), S_FALSE);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Content(stream), std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + kPage + 10));
}

TEST_F(MemoryStreamTest, SeekClampsBelowZeroButNotPastTheEnd) {
  ASSERT_EQ(WriteBytes(Pattern(20, 6)), S_OK);
  ULARGE_INTEGER now{};

  stream.SetPosition(5);
  EXPECT_EQ(stream.Seek(Signed(-10), STREAM_SEEK_CUR, &now), S_OK);
  EXPECT_EQ(now.QuadPart, 0u);
  EXPECT_EQ(stream.Seek(Signed(-30), STREAM_SEEK_END, &now), S_OK);
  EXPECT_EQ(now.QuadPart, 0u);
  EXPECT_EQ(stream.Seek(Signed(-5), STREAM_SEEK_END, &now), S_OK);
  EXPECT_EQ(now.QuadPart, 15u);
  EXPECT_EQ(stream.Seek(Signed(3), STREAM_SEEK_CUR, nullptr), S_OK);
  EXPECT_EQ(stream.Position(), 18u);

  EXPECT_EQ(stream.Seek(Signed(7), 3, &now), STG_E_INVALIDFUNCTION);
  EXPECT_EQ(stream.Position(), 18u);

  ASSERT_EQ(stream.Seek(Signed(100), STREAM_SEEK_SET, &now), S_OK);
  EXPECT_EQ(now.QuadPart, 100u);
  EXPECT_EQ(stream.Size(), 20u);
  ASSERT_EQ(WriteBytes(Pattern(8, 7)), S_OK);
  EXPECT_EQ(stream.Size(), 108u);
}

TEST_F(MemoryStreamTest, ResetReturnsTheMemoryAndTheStreamStaysUsable) {
  ASSERT_EQ(WriteBytes(Pattern(9000, 8)), S_OK);
  stream.Reset();
  EXPECT_EQ(stream.Data(), nullptr);
  EXPECT_EQ(stream.Size(), 0u);
  EXPECT_EQ(stream.Position(), 0u);
  EXPECT_EQ(stream.ReservedPages(), 0u);
  EXPECT_EQ(stream.CommittedBytes(), 0u);

  const auto bytes = Pattern(5000, 9);
  ASSERT_EQ(WriteBytes(bytes), S_OK);
  EXPECT_EQ(stream.ReservedPages(), 3u);
  EXPECT_EQ(Content(stream), bytes);
}

TEST_F(MemoryStreamTest, PutByteGrowsLikeWrite) {
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(stream.PutByte(static_cast<std::uint8_t>(i)), S_OK);
  EXPECT_EQ(stream.Size(), 5000u);
  EXPECT_EQ(stream.ReservedPages(), 2u) << "the first byte reserved one step past one page";
  EXPECT_EQ(stream.CommittedPages(), 2u);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(stream.Data()[i], static_cast<std::uint8_t>(i));
}

TEST_F(MemoryStreamTest, LongBodyKeepsItsBytesAcrossReservationMoves) {
  // 10 MB in chunks of 2000 bytes: the reservation moves many times and must
  // keep the content intact; doubling keeps it within twice what is needed.
  constexpr std::size_t kTotal = 10u << 20;
  std::vector<std::uint8_t> expected;
  expected.reserve(kTotal);
  std::uint32_t seed = 10;
  while (expected.size() < kTotal) {
    const auto chunk = Pattern(2000, seed++);
    ASSERT_EQ(WriteBytes(chunk), S_OK);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
  }
  EXPECT_EQ(Content(stream), expected);
  EXPECT_LE(stream.ReservedPages(), 2 * stream.CommittedPages() + 2);
}

TEST_F(MemoryStreamTest, WritesThatWouldPassFourGibibytesFailAndChangeNothing) {
  const auto bytes = Pattern(100, 11);
  ASSERT_EQ(WriteBytes(bytes), S_OK);
  const std::uint32_t reserved = stream.ReservedPages();

  for (const std::uint64_t at : {0xFFFFFFFFull - 10, 0x100000000ull, 1ull << 40, ~0ull - 5}) {
    stream.SetPosition(at);
    ULONG written = 77;
    EXPECT_EQ(stream.Write(bytes.data(), 100, &written), STG_E_MEDIUMFULL) << at;
    EXPECT_EQ(written, 77u);
    EXPECT_EQ(stream.PutByte(1), STG_E_MEDIUMFULL) << at;
    EXPECT_EQ(stream.Position(), at);
  }
  EXPECT_EQ(stream.SetSize(Unsigned(5ull << 30)), STG_E_MEDIUMFULL);
  EXPECT_EQ(stream.ReservedPages(), reserved);
  EXPECT_EQ(Content(stream), bytes);

  ULARGE_INTEGER now{};
  EXPECT_EQ(stream.Seek(Signed(1ll << 40), STREAM_SEEK_SET, &now), S_OK)
      << "seeking far past the end stays allowed";
  EXPECT_EQ(now.QuadPart, 1ull << 40);
}

TEST_F(MemoryStreamTest, AnswersOnlyIStreamUnlessItHasAnOuterObject) {
  void* out = &out;
  EXPECT_EQ(stream.QueryInterface(IID_IUnknown, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(stream.QueryInterface(IID_ISequentialStream, &out), E_NOINTERFACE);

  auto* heap = new MemoryStream(0, 4096, nullptr);
  IStream* ref = nullptr;
  ASSERT_EQ(heap->QueryInterface(IID_IStream, reinterpret_cast<void**>(&ref)), S_OK);
  EXPECT_EQ(ref, static_cast<IStream*>(heap));
  EXPECT_EQ(ref->AddRef(), 2u);
  EXPECT_EQ(ref->Release(), 1u);
  EXPECT_EQ(ref->Release(), 0u) << "the last release frees it";
}

TEST(MemoryStreamOuter, ForwardsOtherInterfacesToTheOuterObject) {
  struct Outer : IUnknown {
    STDMETHOD(QueryInterface)(REFIID, void** ppv) override {
      *ppv = this;
      ++asked;
      return S_OK;
    }
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
    int asked = 0;
  } outer;
  MemoryStream stream(0, 4096, &outer);
  void* out = nullptr;
  EXPECT_EQ(stream.QueryInterface(IID_IUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<IUnknown*>(&outer));
  EXPECT_EQ(outer.asked, 1);
}

TEST_F(MemoryStreamTest, StatDescribesAStreamAndOtherMethodsAreNotImplemented) {
  ASSERT_EQ(WriteBytes(Pattern(42, 12)), S_OK);
  STATSTG stat;
  std::memset(&stat, 0xAB, sizeof stat);
  ASSERT_EQ(stream.Stat(&stat, STATFLAG_NONAME), S_OK);
  EXPECT_EQ(stat.type, static_cast<DWORD>(STGTY_STREAM));
  EXPECT_EQ(stat.cbSize.QuadPart, 42u);
  EXPECT_EQ(stat.grfMode, static_cast<DWORD>(STGM_SIMPLE));
  EXPECT_TRUE(IsEqualGUID(stat.clsid, IID_IStream));
  EXPECT_EQ(std::memcmp(&stat.mtime, &stat.atime, sizeof stat.mtime), 0);
  EXPECT_NE(stat.mtime.dwHighDateTime, 0u);

  const ULARGE_INTEGER any = Unsigned(1);
  IStream* clone = nullptr;
  EXPECT_EQ(stream.CopyTo(nullptr, any, nullptr, nullptr), E_NOTIMPL);
  EXPECT_EQ(stream.Commit(0), E_NOTIMPL);
  EXPECT_EQ(stream.Revert(), E_NOTIMPL);
  EXPECT_EQ(stream.LockRegion(any, any, 0), E_NOTIMPL);
  EXPECT_EQ(stream.UnlockRegion(any, any, 0), E_NOTIMPL);
  EXPECT_EQ(stream.Clone(&clone), E_NOTIMPL);
  EXPECT_EQ(stream.Size(), 42u);
}

// An account of a fixed number of bytes that counts what is taken.
class LimitedAccount final : public MemoryAccount {
 public:
  explicit LimitedAccount(std::uint64_t limit) : limit_(limit) {}
  bool TryCharge(std::uint64_t bytes) override {
    if (charged > limit_ || bytes > limit_ - charged) return false;
    charged += bytes;
    return true;
  }
  void Release(std::uint64_t bytes) noexcept override { charged -= bytes; }
  std::uint64_t charged = 0;

 private:
  std::uint64_t limit_;
};

TEST(MemoryStreamAccount, GrowthPastTheAccountFailsAndEveryPageGivenBackIsReleased) {
  const auto account = std::make_shared<LimitedAccount>(3 * kPage);
  {
    MemoryStream stream(0, 4096, nullptr, account);
    const auto bytes = Pattern(2 * kPage + 10, 13);
    ASSERT_EQ(stream.Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr), S_OK);
    EXPECT_EQ(account->charged, 3 * kPage) << "charged by the page, as committed";

    // One page more than the account holds: refused as an address space that
    // runs out is, and the stream keeps what it had.
    const auto more = Pattern(kPage, 14);
    ULONG written = 77;
    EXPECT_EQ(stream.Write(more.data(), kPage, &written), STG_E_MEDIUMFULL);
    EXPECT_EQ(written, 77u);
    EXPECT_EQ(stream.PutByte(1), S_OK) << "room left in the last page";
    stream.SetPosition(3 * kPage);
    EXPECT_EQ(stream.PutByte(1), STG_E_MEDIUMFULL);
    EXPECT_EQ(stream.SetSize(Unsigned(4 * kPage)), STG_E_MEDIUMFULL);
    EXPECT_EQ(stream.CommittedBytes(), 3 * kPage);
    EXPECT_EQ(account->charged, 3 * kPage);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), stream.Data()));

    ASSERT_EQ(stream.SetSize(Unsigned(kPage)), S_OK);
    EXPECT_EQ(account->charged, kPage) << "decommitted pages are released";
    stream.Reset();
    EXPECT_EQ(account->charged, 0u);
    ASSERT_EQ(stream.Write(more.data(), kPage, nullptr), S_OK) << "and can be charged again";
    EXPECT_EQ(account->charged, kPage);
  }
  EXPECT_EQ(account->charged, 0u) << "a stream that goes releases what it held";
}

}  // namespace
