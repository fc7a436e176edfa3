// Agent command-line tools ("harnesses") used as text back ends: the built-in table of 21 tools,
// the merge of the user's per-tool settings with what is found on this machine (`Discover`), model
// references, and one question-and-answer turn run as a child process (`Chat`).
//
// Discovery never fails: what cannot be found shows as empty fields. A turn fails with Chinese
// messages that name the harness.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "harnesses/config.h"

namespace velmora::harnesses {

// One built-in tool, fixed in the program.
struct Spec {
  std::string ID;
  std::string Name;
  std::string Driver;
  bool Core = false;
  std::vector<std::string> Binaries;
  std::function<std::vector<std::string>()> ExtraDirs;  // may be empty
  std::vector<std::string> ConfigDirs;                  // relative to home, "/"-separated
  std::vector<std::string> ConfigEnvVars;
  bool ConfigShared = false;
  std::function<bool(const std::string&)> BinReject;  // may be empty
  std::string Description;
  std::string Homepage;
};

struct ModelOption {
  std::string id;
  std::string label;
  bool operator==(const ModelOption&) const = default;
};

// One harness as found on this machine; ToJson gives the answer form of the harness API.
struct HarnessStatus {
  std::string id;
  std::string name;
  std::string driver;
  std::string description;
  std::string homepage;
  bool builtin = false;
  bool core = false;
  bool custom = false;
  bool detected = false;
  bool enabled = false;
  bool available = false;
  std::string resolvedPath;
  std::string detectionSource;
  std::vector<std::string> candidates;
  bool configDetected = false;
  std::string configDir;
  std::string diagnosticHint;
  std::string command;
  std::string model;
  std::vector<ModelOption> models;
  std::vector<std::string> extraArgs;
  std::string workDir;
  int timeoutSec = 0;
  std::string defaultRef;
};

base::Json ToJson(const ModelOption& m);
base::Json ToJson(const HarnessStatus& s);

// A chat message: role and content (a string or a list of parts; null when absent).
struct Message {
  std::string role;
  base::Json content;
};

struct ChatRequest {
  HarnessStatus Harness;
  std::vector<Message> Messages;
  std::vector<std::string> Images;
  bool JSONOnly = false;
  std::string Model;
  std::string WorkDir;
  std::string SessionKey;
};

struct ChatResult {
  std::string Text;
  std::string HarnessID;
  std::string Driver;
  std::string Model;
  int64_t ElapsedMs = 0;
  bool WarmSession = false;
};

// ---- registry ----

std::vector<Spec> BuiltinSpecs();
std::string NormalizeDriver(std::string_view name);
std::vector<HarnessStatus> Discover(const std::vector<Config>& configs);
std::pair<HarnessStatus, bool> Find(const std::vector<Config>& configs, std::string_view id);

struct Ref {
  std::string id;
  std::string model;
  bool ok = false;
};
Ref ParseRef(std::string_view ref);

// 0 or less gives 180 s; otherwise clamped to 15..600 s.
int EffectiveTimeout(int64_t timeoutSec);

std::vector<std::string> cleanArgs(const std::vector<std::string>& args);
// The variable's trimmed value joined with parts, or "" when unset or blank.
std::string envJoin(const std::string& var, std::initializer_list<std::string_view> parts);
// The home folder ($HOME) joined with parts, or "" when no home folder is known.
std::string homeJoin(std::initializer_list<std::string_view> parts);
// "~" for the home folder, "~/rest" below it, anything else unchanged.
std::string shortenHomePath(const std::string& path);

// ---- model lists ----

// The models a probe cached for this harness and executable (reused for 15 minutes), else the
// preset list of its driver; the configured model is put first when missing.
std::vector<ModelOption> CachedOrPresetModels(const HarnessStatus& s);
// Records a probed list for CachedOrPresetModels (the write side of the model-list cache).
void StoreProbedModels(const std::string& harnessID, const std::string& resolvedPath,
                       std::vector<ModelOption> models);
std::vector<ModelOption> PresetModels(std::string_view driver);

// ---- turns ----

base::Result<ChatResult> Chat(const base::Context& ctx, const ChatRequest& req);
std::string ComposePrompt(const std::vector<Message>& messages, bool jsonOnly);
std::string extractMessageText(std::string_view role, const base::Json& content);

struct BuiltArgs {
  std::vector<std::string> args;
  std::string stdinText;  // empty: the tool gets no standard input
};
BuiltArgs BuildArgsWithImages(std::string_view driver, const std::string& model,
                              const std::vector<std::string>& extra, const std::string& prompt,
                              const std::string& file, const std::vector<std::string>& images);
std::string truncateErr(std::string_view s);

// Keeps the first `limit` bytes written (no limit when 0 or less) and reports every write whole.
class limitedBuffer {
 public:
  explicit limitedBuffer(int64_t limit) : limit_(limit) {}
  size_t Write(std::string_view p);
  const std::string& String() const { return buf_; }

 private:
  int64_t limit_;
  std::string buf_;
};

inline constexpr int64_t kTurnOutputLimit = 4 * 1024 * 1024;

// Runs the turn on the warm agy worker kept for the session key, harness and model (see warm.h).
base::Result<ChatResult> chatViaAgyWarmSession(const base::Context& ctx, const std::string& model,
                                               const std::string& workDir, const std::string& prompt,
                                               const HarnessStatus& harness, const std::string& sessionKey);

// ---- output parsing ----

struct ParseResult {
  std::string text;
  std::optional<std::string> error;  // the tool reported an error with this message
};
ParseResult ParseOutput(std::string_view driver, std::string_view out);
struct SingleObj {
  std::string text;
  bool isError = false;
  std::string errMsg;
  bool usable = false;
};
SingleObj parseSingleJSONObj(std::string_view data);
std::string extractMessageContent(const base::Json& obj);
std::string extractStringField(const base::Json& obj, std::initializer_list<std::string_view> keys);
// Removes terminal control sequences and operating-system commands.
std::string StripEscapes(std::string_view s);

}  // namespace velmora::harnesses
