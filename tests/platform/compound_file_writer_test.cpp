// Our compound-file writer on its own: streams go to the file as they come,
// a failed write ends the file, and, under Wine, the system's own reader
// reads every shape the writer makes exactly as our reader does.
#include "platform/common/compound_file_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/common/compound_file.h"
#include "tests/platform/writer_shapes.h"
#include "tests/support/fnv_hash.h"
#include "tests/support/temp_dir.h"

namespace {

using platform::CompoundFileWriter;

// Turns a result into text such as 0x80004005, so that a failed comparison prints the familiar
// hexadecimal code. The cast matters because HRESULT is signed, while %X takes an unsigned value;
// ten characters and the terminator fit in the 16.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

// A sink that fails every write from the `failFrom`th on.
class CountingSink final : public platform::SectorSink {
 public:
  // The count starts at zero: 0 fails the very first write, 2 lets two through. The default lies
  // far beyond what these tests write, so it means no failure.
  explicit CountingSink(int failFrom = 1 << 30) : failFrom_(failFrom) {}
  HRESULT WriteAt(std::uint64_t offset, const void* bytes, std::size_t size) override {
    // A refused write is counted too, because the counter moves before the comparison. An
    // unchanged Writes() therefore shows that the writer did not even try.
    if (writes_++ >= failFrom_) return STG_E_MEDIUMFULL;
    return kept.WriteAt(offset, bytes, size);
  }
  int Writes() const { return writes_; }
  MemorySink kept;

 private:
  int failFrom_;
  int writes_ = 0;
};

TEST(CompoundFileWriterTest, AStreamGoesToTheFileWhenItIsGiven) {
  CountingSink sink;
  CompoundFileWriter writer(sink);
  // Above 4096 bytes, the size below which the format keeps a stream in the small-stream area, and
  // not a multiple of 512.
  const std::vector<std::uint8_t> big = PatternBytes(10'000, 5);
  ASSERT_EQ(
      Hex(writer.AddStream(CompoundFileWriter::kRootStorage, u"big.bin", big.data(), big.size())),
      Hex(S_OK));
  // In the sectors after the header, before anything is finished.
  ASSERT_EQ(sink.Writes(), 1);
  // 10,512 bytes exactly: the 512 of the header and the stream without padding, since 10,000 fills
  // 19 sectors and part of a twentieth. The total becomes a multiple of 512 only by the end of
  // Finish, as checked below.
  ASSERT_EQ(sink.kept.bytes.size(), 512 + big.size());
  EXPECT_TRUE(std::equal(big.begin(), big.end(), sink.kept.bytes.begin() + 512));
  // A small stream waits in the small-stream area.
  EXPECT_EQ(Hex(writer.AddStream(CompoundFileWriter::kRootStorage, u"small.htm", "x", 1)),
            Hex(S_OK));
  EXPECT_EQ(sink.Writes(), 1);
  EXPECT_EQ(Hex(writer.Finish()), Hex(S_OK));
  EXPECT_EQ(sink.kept.bytes.size() % 512, 0u);
  // A finished file takes nothing more, and a second Finish is refused as well instead of
  // repeating the first one's success.
  EXPECT_EQ(Hex(writer.AddStream(CompoundFileWriter::kRootStorage, u"late", "x", 1)),
            Hex(E_UNEXPECTED));
  EXPECT_EQ(Hex(writer.Finish()), Hex(E_UNEXPECTED));
}

TEST(CompoundFileWriterTest, RefusesWhatNoFileHolds) {
  CountingSink sink;
  CompoundFileWriter writer(sink);
  CompoundFileWriter::StorageId sub = 0;
  ASSERT_EQ(Hex(writer.AddStorage(CompoundFileWriter::kRootStorage, u"Sub", sub)), Hex(S_OK));
  // Only one storage has been added, so the id after it was never handed out.
  EXPECT_EQ(Hex(writer.AddStream(sub + 1, u"a", "x", 1)), Hex(E_INVALIDARG));
  // The format does not allow a colon in an element's name.
  EXPECT_EQ(Hex(writer.AddStream(sub, u"a:b", "x", 1)), Hex(STG_E_INVALIDNAME));
  EXPECT_EQ(Hex(writer.AddStream(sub, u"a", nullptr, 1)), Hex(STG_E_INVALIDPOINTER));
  // The name refused for its pointer is still free.
  EXPECT_EQ(Hex(writer.AddStream(sub, u"a", "x", 1)), Hex(S_OK));
  // Names are compared without regard to case, but only within one storage: the same "A" is
  // accepted in the root on the next line.
  EXPECT_EQ(Hex(writer.AddStream(sub, u"A", "x", 1)), Hex(STG_E_FILEALREADYEXISTS));
  EXPECT_EQ(Hex(writer.AddStream(CompoundFileWriter::kRootStorage, u"A", "x", 1)), Hex(S_OK));
  // Refused arguments, unlike failed writes, do not end the file: it can still be finished.
  EXPECT_EQ(Hex(writer.Finish()), Hex(S_OK));
}

// A stream given in pieces holds the file open until it ends, and one that
// would outgrow what the file's sectors can hold ends the file, refused
// before a byte of the piece is read.
TEST(CompoundFileWriterTest, AStreamInPiecesEndsBeforeTheFileDoes) {
  CountingSink sink;
  CompoundFileWriter writer(sink);
  CompoundFileWriter::StreamId stream = 0;
  ASSERT_EQ(Hex(writer.BeginStream(CompoundFileWriter::kRootStorage, u"big.bin", stream)),
            Hex(S_OK));
  // The name is taken from BeginStream on, before the stream has ended or any of its bytes have
  // reached the sink.
  EXPECT_EQ(Hex(writer.AddStream(CompoundFileWriter::kRootStorage, u"BIG.BIN", "x", 1)),
            Hex(STG_E_FILEALREADYEXISTS));
  const std::vector<std::uint8_t> piece = PatternBytes(3000, 7);
  ASSERT_EQ(Hex(writer.AppendToStream(stream, piece.data(), piece.size())), Hex(S_OK));
  EXPECT_EQ(sink.Writes(), 0);  // held: it may yet be a small stream
  // The second piece makes 6,000 bytes, past the 4096 limit for small streams, so the writer no
  // longer has to wait and the first write happens here.
  ASSERT_EQ(Hex(writer.AppendToStream(stream, piece.data(), piece.size())), Hex(S_OK));
  EXPECT_EQ(sink.Writes(), 1);
  // Refused because a stream is still open. This refusal is not final: EndStream succeeds right
  // after it.
  EXPECT_EQ(Hex(writer.Finish()), Hex(E_UNEXPECTED));
  ASSERT_EQ(Hex(writer.EndStream(stream)), Hex(S_OK));
  // An id is good for one EndStream; after that it names no open stream.
  EXPECT_EQ(Hex(writer.EndStream(stream)), Hex(E_INVALIDARG));

  ASSERT_EQ(Hex(writer.BeginStream(CompoundFileWriter::kRootStorage, u"huge.bin", stream)),
            Hex(S_OK));
  ASSERT_EQ(Hex(writer.AppendToStream(stream, piece.data(), 10)), Hex(S_OK));
  // With the 10 bytes already given this makes 0xFFFFFFF6 + 10 = 0x100000000, one more than 32
  // bits can count. The buffer holds just 3,000 bytes, so the size has to be judged before the
  // data is touched.
  const std::size_t beyond = std::size_t{0xFFFFFFFFu} - 9;
  EXPECT_EQ(Hex(writer.AppendToStream(stream, piece.data(), beyond)), Hex(STG_E_MEDIUMFULL));
  // Running out of room is final, unlike the refusals above: ending the stream and finishing the
  // file both give the same result again.
  EXPECT_EQ(Hex(writer.EndStream(stream)), Hex(STG_E_MEDIUMFULL));
  EXPECT_EQ(Hex(writer.Finish()), Hex(STG_E_MEDIUMFULL));
}

// A write that fails leaves the file unfinished: every later call gives its
// result, and nothing more is written.
TEST(CompoundFileWriterTest, AFailedWriteEndsTheFile) {
  // Over 4096 bytes, so that each stream is written when it is added instead of waiting for
  // Finish.
  const std::vector<std::uint8_t> big = PatternBytes(5000, 6);
  // 0 fails the first stream's write; 1 and 2 let that one through and fail a later one. Which
  // call meets the failure does not matter to the checks below.
  for (const int failFrom : {0, 1, 2}) {
    SCOPED_TRACE(failFrom);
    CountingSink sink(failFrom);
    CompoundFileWriter writer(sink);
    HRESULT last = S_OK;
    for (const char16_t* name : {u"one.bin", u"two.bin"}) {
      last = writer.AddStream(CompoundFileWriter::kRootStorage, name, big.data(), big.size());
      if (FAILED(last)) break;
    }
    // Finish is called only if both streams went in, so `last` holds the first failure wherever it
    // came up.
    if (SUCCEEDED(last)) last = writer.Finish();
    EXPECT_EQ(Hex(last), Hex(STG_E_MEDIUMFULL));
    const int writes = sink.Writes();
    CompoundFileWriter::StorageId sub = 0;
    EXPECT_EQ(Hex(writer.AddStorage(CompoundFileWriter::kRootStorage, u"sub", sub)),
              Hex(STG_E_MEDIUMFULL));
    EXPECT_EQ(Hex(writer.AddStream(CompoundFileWriter::kRootStorage, u"s", "x", 1)),
              Hex(STG_E_MEDIUMFULL));
    EXPECT_EQ(Hex(writer.Finish()), Hex(STG_E_MEDIUMFULL));
    EXPECT_EQ(sink.Writes(), writes);
  }
}

#ifdef _WIN32

// --- the system's own reader against ours, on every shape

std::string PathOf(const std::string& prefix, std::u16string_view name) {
  // Each UTF-16 unit becomes four hexadecimal digits, so control characters and letter case
  // survive in plain text: "a.b" in the root gives "/0061002E0062".
  std::string path = prefix + "/";
  for (const char16_t unit : name) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(unit));
    path += text;
  }
  return path;
}

// Size and hash stand in for the content, which keeps a mismatch readable as one differing line.
std::string StreamLine(const std::string& path, std::uint64_t size, const FnvHash& hash) {
  char text[64];
  std::snprintf(text, sizeof text, " stream %llu %016llx", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(hash.Value()));
  return path + text;
}

template <typename T>
struct ComRelease {
  // No null check is needed: unique_ptr calls its deleter only for a pointer that is not null.
  void operator()(T* object) const { object->Release(); }
};
template <typename T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

// The system opens the elements inside a storage only with exclusive sharing, so the root and
// everything below it use this one mode.
constexpr DWORD kReadAlone = STGM_READ | STGM_SHARE_EXCLUSIVE;

// Each element as the system lists it, every stream opened by its name
// (a search of the storage's tree) and read to its end.
void WalkWithTheSystem(IStorage& storage, const std::string& prefix,
                       std::vector<std::string>& lines) {
  IEnumSTATSTG* listing = nullptr;
  // Failures become lines of the listing instead of stopping the walk, so the final comparison
  // shows where they happened.
  if (FAILED(storage.EnumElements(0, nullptr, 0, &listing))) {
    lines.push_back(prefix + " list error");
    return;
  }
  const ComPtr<IEnumSTATSTG> held(listing);
  STATSTG element{};
  while (listing->Next(1, &element, nullptr) == S_OK) {
    // The enumerator allocates the name and leaves it to the caller to free, so it is copied into
    // a string first.
    const std::u16string name = platform::AsText16(element.pwcsName);
    CoTaskMemFree(element.pwcsName);
    const std::string path = PathOf(prefix, name);
    if (element.type == STGTY_STORAGE) {
      IStorage* child = nullptr;
      if (FAILED(storage.OpenStorage(platform::AsWide(name.c_str()), nullptr, kReadAlone, nullptr,
                                     0, &child))) {
        lines.push_back(path + " storage error");
        continue;
      }
      const ComPtr<IStorage> heldChild(child);
      lines.push_back(path + " storage");
      // `heldChild` keeps the storage open until the whole branch below it has been walked.
      WalkWithTheSystem(*child, path, lines);
      continue;
    }
    IStream* stream = nullptr;
    if (FAILED(
            storage.OpenStream(platform::AsWide(name.c_str()), nullptr, kReadAlone, 0, &stream))) {
      lines.push_back(path + " stream error");
      continue;
    }
    const ComPtr<IStream> heldStream(stream);
    FnvHash hash;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> chunk(1 << 16);
    // `got` is added in the loop's step, after its bytes have been hashed. A stream of 70,000
    // bytes takes a full chunk of 65,536, then 4,464, and then a read of nothing that ends the
    // loop.
    for (ULONG got = 0;; size += got) {
      if (FAILED(stream->Read(chunk.data(), static_cast<ULONG>(chunk.size()), &got)) || got == 0)
        break;
      hash.Add(chunk.data(), got);
    }
    lines.push_back(StreamLine(path, size, hash));
  }
}

// Serves a file from bytes it only refers to, so the vector must outlive it. In the test below
// `bytes` is declared before `opened` and is therefore destroyed after it.
class MemoryFile final : public platform::PositionalFile {
 public:
  explicit MemoryFile(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  HRESULT Size(std::uint64_t& size) const override {
    size = bytes_.size();
    return S_OK;
  }
  HRESULT ReadAt(std::uint64_t offset, void* buffer, std::size_t count,
                 std::size_t& delivered) const override {
    // A read across the end is cut short and still succeeds: 512 bytes asked for at offset 900 of
    // 1,000 deliver 100.
    delivered = offset < bytes_.size()
                    ? std::min<std::size_t>(count, bytes_.size() - static_cast<std::size_t>(offset))
                    : 0;
    std::memcpy(buffer, bytes_.data() + offset, delivered);
    return S_OK;
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
};

// Builds its lines in the same wording as WalkWithTheSystem, since the two listings are compared
// as text; a change to one needs the same change in the other.
void WalkWithOurReader(platform::CompoundFile& file, const platform::DirectoryEntry& storage,
                       const std::string& prefix, std::vector<std::string>& lines) {
  std::vector<platform::ChildEntry> children;
  if (FAILED(file.ListChildren(storage, children))) {
    lines.push_back(prefix + " list error");
    return;
  }
  for (const platform::ChildEntry& child : children) {
    const std::string path = PathOf(prefix, child.entry.Name());
    if (child.entry.IsStorage()) {
      lines.push_back(path + " storage");
      WalkWithOurReader(file, child.entry, path, lines);
      continue;
    }
    // The cursor carries the position from one ReadStream to the next, so each stream needs a
    // fresh one.
    platform::StreamCursor cursor = platform::StreamCursor::AtStartOf(child.entry);
    FnvHash hash;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> chunk(1 << 16);
    for (std::size_t got = 0;; size += got) {
      if (FAILED(file.ReadStream(child.entry, cursor, chunk.data(), chunk.size(), got)) || got == 0)
        break;
      hash.Add(chunk.data(), got);
    }
    lines.push_back(StreamLine(path, size, hash));
  }
}

// Sorts its own copy. The comparison must not depend on the order in which either reader lists the
// elements of a storage.
std::vector<std::string> Sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Every shape, the 10,000 elements of one storage and 4096-byte sectors
// among them, opens with the system's reader, lists the same elements and
// reads the same bytes as with ours.
TEST(CompoundFileWriterTest, TheSystemsReaderReadsEveryShapeAsOursDoes) {
  // SUCCEEDED also accepts S_FALSE, which says that COM was already initialized on this thread and
  // needs its CoUninitialize all the same.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  TempDir dir;
  for (const WriterShape& shape : WriterShapes()) {
    SCOPED_TRACE(shape.name);
    const std::vector<std::uint8_t> bytes = WrittenShape(shape);
    const std::filesystem::path file = dir / (shape.name + ".amb");
    WriteBytes(file, bytes);

    std::vector<std::string> ours;
    std::shared_ptr<platform::CompoundFile> opened;
    ASSERT_EQ(Hex(platform::CompoundFile::Open(std::make_unique<MemoryFile>(bytes), opened)),
              Hex(S_OK));
    WalkWithOurReader(*opened, opened->Root(), "", ours);

    std::vector<std::string> theirs;
    IStorage* root = nullptr;
    ASSERT_EQ(Hex(StgOpenStorage(file.wstring().c_str(), nullptr, kReadAlone, nullptr, 0, &root)),
              Hex(S_OK));
    {
      // The block releases the root as soon as the walk is over, before the results are compared.
      const ComPtr<IStorage> held(root);
      WalkWithTheSystem(*root, "", theirs);
    }
    EXPECT_EQ(Sorted(theirs), Sorted(ours));
    // An element that both readers fail on would give equal lines, so errors are counted
    // separately. Only error lines can end in this word: the others end in "storage" or in a hash.
    EXPECT_EQ(std::count_if(ours.begin(), ours.end(),
                            [](const std::string& line) { return line.ends_with("error"); }),
              0);
  }
  CoUninitialize();
}

#endif  // _WIN32

}  // namespace
