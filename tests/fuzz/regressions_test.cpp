// Every input a fuzz target once failed on (fuzz/regressions/<target>/) and every seed of its
// corpus (fuzz/corpus/<target>/) goes through the target function again: a fault the fuzzer
// found stays fixed in every build, without the fuzzer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "fuzz/fuzz_targets.h"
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
    {"acceptor", FuzzAcceptor},       {"multipart", FuzzMultipart},   {"field_table", FuzzFieldTable},
    {"dsh_frames", FuzzDshFrames},    {"archive", FuzzArchive},       {"word_import", FuzzWordImport},
    {"text_import", FuzzTextImport},  {"html_meta", FuzzHtmlMeta},    {"clip_clean", FuzzClipClean},
    {"frontmatter", FuzzFrontmatter}, {"wikilinks", FuzzWikilinks},   {"canvas", FuzzCanvas},
    {"fetch_guard", FuzzFetchGuard},  {"scrub", FuzzScrub},           {"manifests", FuzzManifests},
    {"release_feed", FuzzReleaseFeed}, {"json_text", FuzzJsonText},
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

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace velmora::fuzz
