// Every input a fuzz target once failed on (fuzz/regressions/<target>/) and every seed of its
// corpus (fuzz/corpus/<target>/) goes through the target function again: a fault the fuzzer
// found stays fixed in every build, without the fuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "fuzz/fuzz_targets.h"
#include "fuzz_target_list.h"
#include "support/tempdir.h"

// An allocation sized by an input alone is a finding here too, as under the fuzzer's limit.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=512"; }

namespace velmora::fuzz {
namespace {

namespace fs = std::filesystem;
using testing::ReadAll;
using testing::ScopedEnv;
using testing::SourceDir;
using testing::TempDir;

struct Target {
  const char* name;
  int (*fn)(const uint8_t*, size_t);
};
const Target kTargets[] = {
#define VELMORA_FUZZ_TARGET(name, fn) {#name, fn},
    VELMORA_FUZZ_TARGET_LIST
#undef VELMORA_FUZZ_TARGET
};

std::vector<fs::path> inputsOf(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class FuzzInputs : public ::testing::TestWithParam<Target> {
 protected:
  // The targets keep their scratch folder for the whole process: one temporary HOME and TMPDIR
  // for the suite, removed after it.
  static void SetUpTestSuite() {
    tmp_ = std::make_unique<TempDir>();
    home_ = std::make_unique<ScopedEnv>("HOME", (tmp_->path() / "home").string());
    tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", tmp_->path().string());
    fs::create_directories(tmp_->path() / "home");
  }
  static void TearDownTestSuite() {
    tmpdir_.reset();
    home_.reset();
    tmp_.reset();
  }
  static inline std::unique_ptr<TempDir> tmp_;
  static inline std::unique_ptr<ScopedEnv> home_, tmpdir_;
};

TEST_P(FuzzInputs, RunCleanly) {
  const Target& t = GetParam();
  const fs::path root = SourceDir() / "fuzz";
  auto regressions = inputsOf(root / "regressions" / t.name);
  auto seeds = inputsOf(root / "corpus" / t.name);
  EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << t.name;
  for (const auto* list : {&regressions, &seeds}) {
    for (const auto& p : *list) {
      SCOPED_TRACE(p.string());
      std::string bytes = ReadAll(p);
      EXPECT_EQ(t.fn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    }
  }
}

// A folder of inputs whose target is missing from VELMORA_FUZZ_TARGETS (fuzz/CMakeLists.txt) would
// be fuzzed by nobody: neither scripts/fuzz nor these tests know a target the list lacks.
TEST(FuzzTargets, EveryInputFolderBelongsToAListedTarget) {
  const fs::path root = SourceDir() / "fuzz";
  for (const char* kind : {"corpus", "regressions"}) {
    for (auto& e : fs::directory_iterator(root / kind)) {
      if (!e.is_directory()) continue;
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(std::any_of(std::begin(kTargets), std::end(kTargets), [&](const Target& t) { return name == t.name; }))
          << kind << "/" << name << " has no target in VELMORA_FUZZ_TARGETS";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace velmora::fuzz
