// The libFuzzer entry points of one target, chosen by AMBREL_FUZZ_TARGET.
#include <cstdio>
#include <cstdlib>

#include "fuzz/targets.h"

namespace {

FuzzFunction target = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const FuzzTarget* found = FindFuzzTarget(AMBREL_FUZZ_TARGET);
  if (found == nullptr) {
    std::fprintf(stderr, "no fuzz target named %s\n", AMBREL_FUZZ_TARGET);
    std::abort();
  }
  target = found->run;
  // Whatever a target makes once (its folder of packages) is made here, so
  // that the first input runs as fast as the others.
  static const std::uint8_t empty = 0;
  target(&empty, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return target(data, size);
}
