// Compound files written by our writer alone, in the shapes a package can
// take, for the readers that check them: ours and libgsf natively, the
// system's own under Wine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/common/compound_file_writer.h"

// The writer's output kept in memory.
class MemorySink final : public platform::SectorSink {
 public:
  HRESULT WriteAt(std::uint64_t offset, const void* bytes, std::size_t size) override;
  std::vector<std::uint8_t> bytes;
};

struct WriterShape {
  std::string name;
  platform::CompoundFileWriter::SectorSize sectorSize;
  // Adds the shape's elements; fails the test where the writer refuses one.
  void (*fill)(platform::CompoundFileWriter& writer);
};

// Empty, one stream, streams about the small-stream cutoff, deep storages,
// 10,000 elements of one storage, a stream of 30 MB (whose allocation table
// needs table-of-tables sectors), and 4096-byte sectors.
const std::vector<WriterShape>& WriterShapes();

// The file of `shape`, finished.
std::vector<std::uint8_t> WrittenShape(const WriterShape& shape);
