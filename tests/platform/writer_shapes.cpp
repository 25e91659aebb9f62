/*
 * Builds compound files of chosen layouts in memory, as input for tests that read them back. A
 * table built once pairs a name and a sector size with a fill function, which adds storages and
 * streams to the writer it is given. WrittenShape puts a fresh writer over a MemorySink, runs the
 * fill function, then calls Finish and hands out the sink's bytes. The helpers check the writer's
 * result as they go, so a refused element shows up as a test failure at that point.
 */
#include "tests/platform/writer_shapes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/temp_dir.h"

namespace {

using platform::CompoundFileWriter;
using SectorSize = CompoundFileWriter::SectorSize;

// Widens one char to one unit, which is right for ASCII alone: a byte of 0x80 or above would not
// become the character it stands for.
std::u16string Utf16OfAscii(const std::string& text) { return {text.begin(), text.end()}; }

void AddStream(CompoundFileWriter& writer, CompoundFileWriter::StorageId storage,
               const std::u16string& name, std::size_t size, unsigned seed) {
  const std::vector<std::uint8_t> content = PatternBytes(size, seed);
  // ASSERT_EQ needs a function returning void and leaves this helper alone, so after a refusal the
  // fill function goes on with its next element.
  ASSERT_EQ(writer.AddStream(storage, name.c_str(), content.data(), content.size()), S_OK);
}

CompoundFileWriter::StorageId AddStorage(CompoundFileWriter& writer,
                                         CompoundFileWriter::StorageId parent,
                                         const std::u16string& name) {
  CompoundFileWriter::StorageId created = 0;
  // EXPECT_EQ, since ASSERT_EQ cannot be used in a function that returns a value.
  EXPECT_EQ(writer.AddStorage(parent, name.c_str(), created), S_OK);
  return created;
}

void SizesAboutTheCutoff(CompoundFileWriter& writer, CompoundFileWriter::StorageId storage) {
  // Sizes on both sides of 64, the small sector's size, and of 4096, from which a stream is kept
  // in ordinary sectors. The storage's id goes into the seed so that equal sizes in two storages
  // get different seeds.
  for (const std::size_t size : {0u, 1u, 63u, 64u, 65u, 4095u, 4096u, 4097u, 9000u})
    AddStream(writer, storage, Utf16OfAscii("s" + std::to_string(size) + ".bin"), size,
              static_cast<unsigned>(size + storage));
}

// Names of every length from 2 to 6 units, so that the order by length
// and the order by units both matter.
void ManyStreams(CompoundFileWriter& writer, CompoundFileWriter::StorageId storage,
                 std::size_t count) {
  // Sizes run from 0 to 96 and start again at i = 97, so empty streams recur. The two letters
  // differ in case: by raw units Q (0x51) precedes p (0x70), in upper case P precedes Q.
  for (std::size_t i = 0; i < count; ++i)
    AddStream(writer, storage, Utf16OfAscii((i % 2 == 0 ? "p" : "Q") + std::to_string(i)), i % 97,
              static_cast<unsigned>(i));
}

void DeepStorages(CompoundFileWriter& writer) {
  CompoundFileWriter::StorageId storage = CompoundFileWriter::kRootStorage;
  for (unsigned level = 0; level < 120; ++level) {
    AddStream(writer, storage, u"page.htm", 100 + level, level);
    // Levels 0, 10 and so on to 110 get a picture, 12 in all, each past the 4096-byte cutoff while
    // the pages stay below it.
    if (level % 10 == 0) AddStream(writer, storage, u"picture.png", 5000 + level, level);
    // The next level goes inside this one, so the last of the 120 storages made stays empty.
    storage = AddStorage(writer, storage, level % 2 == 0 ? u"inner" : u"Inner storage");
  }
}

}  // namespace

HRESULT MemorySink::WriteAt(std::uint64_t offset, const void* from, std::size_t size) {
  // Grows but never shrinks, so a write may return to an earlier offset. A first write of 512
  // bytes at offset 512 gives 1024 bytes, the first 512 of them zero.
  if (bytes.size() < offset + size) bytes.resize(offset + size);
  if (size != 0) std::memcpy(bytes.data() + offset, from, size);
  return S_OK;
}

const std::vector<WriterShape>& WriterShapes() {
  static const std::vector<WriterShape> shapes = {
      {"empty", SectorSize::k512, [](CompoundFileWriter&) {}},
      {"one-stream", SectorSize::k512,
       [](CompoundFileWriter& writer) {
         AddStream(writer, CompoundFileWriter::kRootStorage, u"index.htm", 20, 1);
       }},
      {"about-the-cutoff", SectorSize::k512,
       [](CompoundFileWriter& writer) {
         SizesAboutTheCutoff(writer, CompoundFileWriter::kRootStorage);
         SizesAboutTheCutoff(writer, AddStorage(writer, CompoundFileWriter::kRootStorage, u"sub"));
       }},
      {"deep-storages", SectorSize::k512, DeepStorages},
      {"10000-in-one-storage", SectorSize::k512,
       [](CompoundFileWriter& writer) {
         ManyStreams(writer, CompoundFileWriter::kRootStorage, 10'000);
       }},
      {"30-MB-stream", SectorSize::k512,
       [](CompoundFileWriter& writer) {
         AddStream(writer, CompoundFileWriter::kRootStorage, u"small.htm", 300, 2);
         // 31,457,280 bytes are 61,440 sectors of 512. At 128 entries a sector their table takes
         // 480 sectors, more than the 109 the header can list.
         AddStream(writer, CompoundFileWriter::kRootStorage, u"large.bin", 30u << 20, 3);
       }},
      {"4096-byte-sectors", SectorSize::k4096,
       [](CompoundFileWriter& writer) {
         SizesAboutTheCutoff(writer, CompoundFileWriter::kRootStorage);
         const auto sub = AddStorage(writer, CompoundFileWriter::kRootStorage, u"sub");
         ManyStreams(writer, sub, 300);
         AddStream(writer, sub, u"large.bin", 3u << 20, 4);
         SizesAboutTheCutoff(writer, AddStorage(writer, sub, u"deeper"));
       }},
      {"4096-byte-sectors-10000", SectorSize::k4096,
       [](CompoundFileWriter& writer) {
         ManyStreams(writer, CompoundFileWriter::kRootStorage, 10'000);
       }},
  };
  return shapes;
}

std::vector<std::uint8_t> WrittenShape(const WriterShape& shape) {
  MemorySink sink;
  // Declared after the sink, so the writer is destroyed before the sink it was given.
  CompoundFileWriter writer(sink, shape.sectorSize);
  shape.fill(writer);
  EXPECT_EQ(writer.Finish(), S_OK) << shape.name;
  // A member of a local is not moved by a plain return, so without std::move the whole file would
  // be copied.
  return std::move(sink.bytes);
}
