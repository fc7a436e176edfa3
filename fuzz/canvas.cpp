// Canvas boards: the input is a board file as another editor may have written it. Reading it and
// writing back what was read keeps everything the board holds (every node, edge and unknown key,
// numbers and texts unchanged), and writing it once more changes no byte.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "fuzz/fuzz_targets.h"
#include "fuzz/support.h"
#include "vault/canvas.h"
#include "vault/roots.h"

namespace velmora::fuzz {

namespace fs = std::filesystem;

namespace {
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
std::string canonical(const base::Json& j) { return base::Marshal(base::SortedKeys(j, true)); }
}  // namespace

int FuzzCanvas(const uint8_t* data, size_t size) {
  fs::path root = Fresh("canvas");
  {
    std::ofstream f(root / "board.canvas", std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  vault::VaultConfig cfg;
  cfg.activeDir = root.string();
  cfg.dirs = {cfg.activeDir};
  vault::VaultEnv env;
  env.config = [cfg] { return cfg; };
  env.updateConfig = [](const std::function<void(vault::VaultConfig&)>&) -> base::Status { return {}; };

  auto read = vault::ReadCanvas(env, "board.canvas", "");
  if (!read) return 0;
  const base::Json held = (*read)["data"];
  FUZZ_CHECK(held.is_object() && held.contains("nodes") && held.contains("edges"), held.dump());
  // What the file held is all still there.
  auto original = base::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (original && original->is_object()) {
    for (auto it = original->begin(); it != original->end(); ++it) {
      FUZZ_CHECK(held.contains(it.key()) && canonical(held[it.key()]) == canonical(it.value()), it.key());
    }
  }

  FUZZ_CHECK(vault::WriteCanvas(env, "board.canvas", "", held).has_value(), "write");
  std::string first = readFile(root / "board.canvas");
  auto back = vault::ReadCanvas(env, "board.canvas", "");
  FUZZ_CHECK(back.has_value(), "read back");
  FUZZ_CHECK(canonical((*back)["data"]) == canonical(held), canonical(held) + "\n" + canonical((*back)["data"]));
  FUZZ_CHECK(vault::WriteCanvas(env, "board.canvas", "", (*back)["data"]).has_value(), "write again");
  FUZZ_CHECK(readFile(root / "board.canvas") == first, "second write differs");
  return 0;
}

}  // namespace velmora::fuzz
