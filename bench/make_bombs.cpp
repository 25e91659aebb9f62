// Usage: make_bombs FOLDER
// Writes the hostile packages that scripts/bench-bombs runs every command on:
//   loop-64m.amb  a 64 MiB sparse file whose 200 streams of 60 MiB each all
//                 start on one sector chain that loops back on itself;
//   loop-4g.amb   the same with streams of 4 GiB in a sparse file of 4 GiB;
//   deep-run.amb  a sound package whose one stream of 24 MiB decodes to
//                 192 MiB (a run of one byte: the most the coder gives).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "package/package_writer.h"
#include "tests/support/hostile_packages.h"
#include "tests/support/package_settings.h"

namespace fs = std::filesystem;

namespace {

bool WriteDeepRun(const fs::path& path) {
  PackageWriter writer(path.u16string().c_str(), TestPackageSettings(u"index.htm"));
  const std::string text = "<html><head><title>Index</title></head><body>index</body></html>";
  const std::vector<std::uint8_t> page(text.begin(), text.end());
  if (FAILED(writer.AddStream(u"index.htm", page, StreamEncoding::Both))) return false;
  const std::vector<std::uint8_t> run(std::size_t{192} << 20, 'a');
  if (FAILED(writer.AddStream(u"run.htm", run, StreamEncoding::Compress))) return false;
  return SUCCEEDED(writer.Commit());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_bombs FOLDER\n");
    return 2;
  }
  const fs::path folder = argv[1];
  fs::create_directories(folder);
  const bool made =
      MakeLoopingPackage(folder / "loop-64m.amb", 200, 60u << 20, std::uint64_t{64} << 20) &&
      MakeLoopingPackage(folder / "loop-4g.amb", 200, 0xFFFFF000u, std::uint64_t{4} << 30) &&
      WriteDeepRun(folder / "deep-run.amb");
  if (!made) {
    std::fprintf(stderr, "make_bombs: cannot write the packages in %s\n", folder.c_str());
    return 1;
  }
  return 0;
}
