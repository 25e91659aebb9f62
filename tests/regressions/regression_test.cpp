#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "fuzz/targets/request_packages.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Kept inputs that the Windows build does not replay, as "<target>/<file>",
// each with its reason.
const std::set<std::string> kSkippedOnWindows = {
    // Directory entries whose sibling and child links point past the end of
    // the file: Wine's own storage code follows them forever (a loop inside
    // its directory search), so the replay would hang there rather than test
    // this code. Natively it is read as far as it goes.
    "storage_file/damaged-directory-links",
};

struct Input {
  std::string target;
  std::string name;
  fs::path file;
};

// The build passes its paths as Unix paths; Wine shows the Unix root as Z:.
fs::path HostPath(const std::string& path) {
#ifdef _WIN32
  if (path.starts_with('/')) return fs::path("Z:" + path);
#endif
  return fs::path(path);
}

// AMBREL_FUZZ_REPLAY_DIR names another folder of <target>/ folders to replay
// instead, e.g. a working corpus or the artifacts of a fuzz run.
fs::path RegressionsFolder() {
  const char* other = std::getenv("AMBREL_FUZZ_REPLAY_DIR");
  return HostPath(other != nullptr && *other != '\0' ? other : AMBREL_REGRESSIONS_DIR);
}

bool SkippedHere(const std::string& target, const std::string& name) {
#ifdef _WIN32
  return kSkippedOnWindows.contains(target + "/" + name);
#else
  (void)target;
  (void)name;
  return false;
#endif
}

std::vector<Input> KeptInputs() {
  std::vector<Input> inputs;
  for (const FuzzTarget& target : FuzzTargets()) {
    const fs::path folder = RegressionsFolder() / target.name;
    std::error_code error;
    if (!fs::is_directory(folder, error)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename().string();
      if (!SkippedHere(target.name, name)) inputs.push_back({target.name, name, entry.path()});
    }
  }
  std::sort(inputs.begin(), inputs.end(),
            [](const Input& a, const Input& b) { return a.target + a.name < b.target + b.name; });
  return inputs;
}

std::string TestNameOf(const testing::TestParamInfo<Input>& info) {
  std::string name = info.param.target + "_" + info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

class KeptInput : public testing::TestWithParam<Input> {};

TEST_P(KeptInput, RunsThroughItsTarget) {
  const Input& input = GetParam();
  const FuzzTarget* target = FindFuzzTarget(input.target);
  ASSERT_NE(target, nullptr);
  const std::vector<std::uint8_t> bytes = ReadBytes(input.file);
  EXPECT_EQ(target->run(bytes.data(), bytes.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Fuzz, KeptInput, testing::ValuesIn(KeptInputs()), TestNameOf);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(KeptInput);

// The seeds go through every target too, so the replay is never empty and
// the targets themselves keep working on both builds.
class Seeds : public testing::TestWithParam<FuzzTarget> {};

TEST_P(Seeds, RunThroughTheirTarget) {
  const FuzzTarget& target = GetParam();
  const std::vector<Seed> seeds = MakeSeeds(target.name);
  ASSERT_FALSE(seeds.empty());
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.name);
    EXPECT_EQ(target.run(seed.bytes.data(), seed.bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Fuzz, Seeds, testing::ValuesIn(FuzzTargets().begin(), FuzzTargets().end()),
                         [](const testing::TestParamInfo<FuzzTarget>& info) {
                           return std::string(info.param.name);
                         });

// The URL target's folder really serves, on each build: without that the
// target would only ever fuzz the error paths.
struct Served {
  std::uint8_t form;  // the target's first byte
  const char* request;
  std::uint32_t errorPage;
  std::size_t bodyBytes;  // 0: only that there is a body
};

class RequestFolder : public testing::TestWithParam<Served> {};

TEST_P(RequestFolder, AnswersAsItsPackagesSay) {
  const Served& served = GetParam();
  std::vector<std::uint8_t> input{served.form};
  input.insert(input.end(), served.request, served.request + std::strlen(served.request));
  const Fetched answer = AnswerRequestUrl(input.data(), input.size());
  EXPECT_EQ(answer.startResult, S_OK);
  EXPECT_EQ(answer.errorPage, served.errorPage);
  EXPECT_FALSE(answer.message);
  if (served.bodyBytes != 0) {
    EXPECT_EQ(answer.body.size(), served.bodyBytes);
  } else {
    EXPECT_GT(answer.body.size(), 0u);
  }
}

constexpr std::size_t kPageBytes = 31;  // "<html><body>start</body></html>"

INSTANTIATE_TEST_SUITE_P(
    Fuzz, RequestFolder,
    testing::Values(Served{0, "v13.amb/index.htm", 0, kPageBytes},
                    Served{0, "v13.amb", 0, kPageBytes},
                    Served{0, "v14.amb/pages/deep/b.png", 0, 3000},
                    Served{0, "v14.amb/big.bin", 0, kBigStreamBytes},
                    Served{0, "v13.amb/big.bin", 0, kBigStreamBytes}, Served{0, "v19.qzv/", 0, 0},
                    Served{0, "locked.amb/index.htm?ambpswd=secret", 0, kPageBytes},
                    Served{4, "locked.amb/index.htm", 0, kPageBytes},
                    Served{0, "locked.amb/index.htm", 205, 0},
                    Served{0, "v14.amb/missing.htm", 210, 0}, Served{0, "nostart.wlr", 204, 0},
                    Served{0, "missing.amb/x.htm", 216, 0}, Served{0, "readme.txt", 0, 0},
                    Served{0, "sub/inner.htm", 0, 0}));

}  // namespace
