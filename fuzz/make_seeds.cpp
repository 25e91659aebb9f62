// Usage: make_fuzz_seeds CORPUS_DIR
// Writes the seed inputs of every fuzz target into CORPUS_DIR/<target>/.
#include <cstdio>
#include <filesystem>

#include "fuzz/targets.h"
#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path corpus(argv[1]);
  for (const FuzzTarget& target : FuzzTargets()) {
    const std::filesystem::path folder = corpus / target.name;
    // Makes CORPUS_DIR too when it is absent and accepts folders that already exist, so a second
    // run over the same corpus does not fail here.
    std::filesystem::create_directories(folder);
    const std::vector<Seed> seeds = MakeSeeds(target.name);
    for (const Seed& seed : seeds) {
      // A seed named "x" of target "settings" lands in CORPUS_DIR/settings/seed-x.
      WriteBytes(folder / ("seed-" + seed.name), seed.bytes);
    }
    std::printf("%s: %zu seeds\n", target.name, seeds.size());
  }
  return 0;
}
