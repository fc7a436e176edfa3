/*
 * Runs one chat request through a locally installed command-line tool and turns its output into a
 * ChatResult. Chat checks the harness, flattens the messages with ComposePrompt, resolves images,
 * model and folder, and starts the deadline that both routes share. From there an "agy" request
 * with a session key and no images goes to the warm session, and everything else goes to
 * RunColdTurn. The cold route prepares temporary files first, because BuildArgsWithImages needs
 * their paths, then runs the child and judges its result. The prompt reaches the tool by stdin,
 * file or argument, depending on the driver.
 */
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "harnesses/warm.h"
#include "harnesses/harnesses.h"
#include "platform/process.h"

namespace velmora::harnesses {

namespace fs = std::filesystem;

namespace {

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Matches both spellings of an option: for "--model" it accepts "--model" and "--model=x", but not
// "--models", since the character after the flag has to be '='. The size test runs first, so that
// character exists.
bool FlagWithEq(const std::string& a, std::string_view flag) {
  if (a == flag) return true;
  return a.size() > flag.size() && a.compare(0, flag.size(), flag) == 0 && a[flag.size()] == '=';
}

bool AnyFlag(const std::vector<std::string>& args, std::initializer_list<std::string_view> flags) {
  for (const auto& a : args) {
    for (auto f : flags) {
      if (FlagWithEq(a, f)) return true;
    }
  }
  return false;
}

// A prompt handed over as an argument must never be read as an option of the tool: one that
// begins with "-" gets a leading blank, which no option parser takes for a flag.
std::string PromptArg(const std::string& prompt) {
  if (!prompt.empty() && prompt[0] == '-') return " " + prompt;
  return prompt;
}

// Replaces every {{prompt}} in the arguments; reports whether any held it.
bool Substitute(const std::vector<std::string>& in, const std::string& prompt, std::vector<std::string>& out) {
  bool used = false;
  for (const auto& a : in) {
    if (a.find("{{prompt}}") == std::string::npos) {
      out.push_back(a);
      continue;
    }
    used = true;
    std::string v = base::ReplaceAll(a, "{{prompt}}", prompt);
    // The blank is added only when the dash came from the prompt. With the prompt "-x", the
    // argument "{{prompt}}" becomes " -x", while "--ask={{prompt}}" already starts with a dash of
    // its own and must stay an option. Reading a[0] is fine because the argument holds the
    // placeholder and so is not empty.
    if (!v.empty() && v[0] == '-' && a[0] != '-') v.insert(v.begin(), ' ');
    out.push_back(std::move(v));
  }
  return used;
}

std::vector<std::string> ImageDirs(const std::vector<std::string>& images) {
  std::vector<std::string> dirs;
  std::set<std::string> seen;
  for (const auto& img : images) {
    std::string d = fs::path(img).parent_path().string();
    if (seen.insert(d).second) dirs.push_back(d);
  }
  return dirs;
}

// Temporary folder or file removed when the turn ends.
struct TempPath {
  // An empty path means there is nothing to remove, which is also the state after a failed
  // creation. When dir is true, removal takes the whole tree. Removal errors are swallowed through
  // the error_code, so the destructor does not throw on them.
  std::string path;
  bool dir = false;
  ~TempPath() {
    if (path.empty()) return;
    std::error_code ec;
    if (dir) fs::remove_all(path, ec);
    else fs::remove(path, ec);
  }
};

std::string TempBase() {
  std::error_code ec;
  auto t = fs::temp_directory_path(ec);
  return ec ? std::string("/tmp") : t.string();
}

std::string MakeTempDir(const char* prefix) {
  std::string tmpl = (fs::path(TempBase()) / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real folder name afterwards. An empty
  // return tells the caller that no folder was made.
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// Creates an empty file named prefix*suffix; "" when that fails.
std::string MakeTempFile(const char* prefix, const char* suffix, std::string_view content) {
  std::string tmpl = (fs::path(TempBase()) / (std::string(prefix) + "XXXXXX" + suffix)).string();
  // mkostemps must be told the suffix length to find the XXXXXX in front of it, 4 for ".txt".
  // O_CLOEXEC keeps the descriptor from leaking into a child process started meanwhile.
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(std::string_view(suffix).size()), O_CLOEXEC);
  if (fd < 0) return {};
  size_t off = 0;
  // write may accept only part of the data, so the loop continues from off until all of it is
  // stored.
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n <= 0) break;  // a failed prompt write is not reported; the turn goes on
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return tmpl;
}

// Steps after the warm hand-off: files, command line, the child process and the verdict.
base::Result<ChatResult> RunColdTurn(const base::Context& turnCtx, const HarnessStatus& h, std::string prompt,
                                     const std::string& model, std::string workDir,
                                     const std::vector<std::string>& images, const std::string& driver,
                                     int timeoutSec) {
  // Only codex and opencode receive image files as arguments of their own; for the other drivers
  // the paths are listed in the prompt text. This has to happen before the prompt file is written
  // and the arguments are built, since both take the final prompt.
  if (!images.empty() && driver != "codex" && driver != "opencode") {
    std::string pre = "请先读取并仔细观察以下本地参考图文件，再严格按要求作答：\n";
    for (const auto& img : images) pre += "- " + img + "\n";
    prompt = pre + "\n" + prompt;
  }

  // Only a folder created here is stored in tmpDir, so a work folder supplied by the caller is
  // never deleted. Both TempPath objects live until the function returns, after the child has run
  // and its answer file has been read.
  TempPath tmpDir;
  if (workDir.empty()) {
    tmpDir.path = MakeTempDir("velmora-harness-");
    tmpDir.dir = true;
    workDir = tmpDir.path;
  }
  TempPath file;
  // For grok and goose the file carries the prompt in; for codex it starts empty and receives the
  // answer. If creation fails the path stays empty, and BuildArgsWithImages passes the prompt as
  // an argument for grok and goose, or leaves out "-o" for codex.
  if (driver == "grok" || driver == "goose") {
    file.path = MakeTempFile("velmora-prompt-", ".txt", prompt);
  } else if (driver == "codex") {
    file.path = MakeTempFile("velmora-codex-out-", ".txt", "");
  }

  BuiltArgs built = BuildArgsWithImages(driver, model, h.extraArgs, prompt, file.path, images);

  platform::ProcessOptions po;
  po.program = h.resolvedPath;
  po.args = built.args;
  // A work folder that is not an existing directory is skipped, leaving po.dir unset.
  if (!workDir.empty() && fs::is_directory(workDir)) po.dir = workDir;
  po.env = {{"NO_COLOR", "1"}, {"FORCE_COLOR", "0"}, {"CLICOLOR", "0"}, {"PYTHONIOENCODING", "utf-8"}};
  // Drivers that take the prompt from an argument or a file leave stdinText empty, and stdin_mode
  // then keeps its default.
  if (!built.stdinText.empty()) {
    po.stdin_mode = platform::Stdio::kPipe;
    po.stdin_data = built.stdinText;
  }
  po.stdout_limit = kTurnOutputLimit;
  po.stderr_limit = kTurnOutputLimit;
  po.kill_group_on_exit = true;  // nothing a tool started may outlive its turn
  po.kill_grace = std::chrono::milliseconds(500);

  auto start = std::chrono::steady_clock::now();
  auto run = platform::Run(turnCtx, po);
  // When the run yields no result there is no elapsed value to read, so the time is measured from
  // start instead.
  int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                        run ? run->elapsed : std::chrono::steady_clock::now() - start)
                        .count();

  // Checked before any output is looked at, so a turn that timed out or was cancelled fails even
  // if the tool had already printed something. Only the deadline gets the message with the waiting
  // time; other context errors pass through unchanged.
  if (auto err = turnCtx.Err()) {
    if (err->Is(base::ErrorKind::kDeadlineExceeded)) {
      return base::Fail(base::Errorf(
          "{} 响应超时（已等待 {} 秒），可在「设置 → 本地 Harness」中调大超时或换其他引擎", h.name, timeoutSec));
    }
    return base::Fail(*err);
  }

  std::string out = run ? run->stdout_data : std::string();
  std::string errText = Trimmed(StripEscapes(run ? run->stderr_data : std::string()));

  ChatResult res;
  res.HarnessID = h.id;
  res.Driver = h.driver;
  res.Model = model;
  res.ElapsedMs = elapsed;

  // A non-blank answer file wins over both stdout and the exit status, so codex can end with an
  // error code and still yield a result. A missing or blank file falls through to the parsing of
  // stdout below.
  if (driver == "codex" && !file.path.empty()) {
    std::ifstream f(file.path, std::ios::binary);
    if (f) {
      std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      std::string answer = Trimmed(StripEscapes(content));
      if (!answer.empty()) {
        res.Text = answer;
        return res;
      }
    }
  }

  ParseResult parsed = ParseOutput(driver, out);
  bool failed = !run || !run->Success();
  // Picks the most specific explanation at hand: the error found in the parsed output, then
  // stderr, then shortened stdout, then the process error itself.
  if (failed) {
    if (parsed.error) return base::Fail(base::Errorf("{} 执行失败：{}", h.name, *parsed.error));
    std::string detail = errText;
    if (detail.empty()) detail = truncateErr(StripEscapes(out));
    if (detail.empty()) detail = run ? run->ErrorText() : run.error().message();
    return base::Fail(base::Errorf("{} 执行失败：{}", h.name, detail));
  }
  // A tool may exit with success and still report an error in its output, so this is tested before
  // the text is accepted.
  if (parsed.error) return base::Fail(base::Errorf("{} 返回错误：{}", h.name, *parsed.error));
  std::string text = Trimmed(parsed.text);
  if (!text.empty()) {
    res.Text = text;
    return res;
  }
  // Success without any text still counts as a failure; stderr, if there is any, only serves to
  // explain it.
  if (errText.empty()) return base::Fail(base::Errorf("{} 返回内容为空", h.name));
  return base::Fail(base::Errorf("{} 未返回正文：{}", h.name, truncateErr(errText)));
}

}  // namespace

// Keeps the first limit_ bytes and drops the rest; a limit of zero or less means unbounded. With
// limit 10 and 8 bytes stored, a write of 5 keeps 2. It returns the full input size even then, so
// a caller does not see a short write.
size_t limitedBuffer::Write(std::string_view p) {
  if (limit_ <= 0) {
    buf_.append(p);
  } else if (static_cast<int64_t>(buf_.size()) < limit_) {
    size_t room = static_cast<size_t>(limit_) - buf_.size();
    buf_.append(p.substr(0, std::min(room, p.size())));
  }
  return p.size();
}

// Counts runes rather than bytes, so Chinese text is not cut inside a character. Text of 360 runes
// passes whole; 361 runes become 360 plus the ellipsis.
std::string truncateErr(std::string_view s) {
  std::string_view t = base::TrimSpace(s);
  if (base::RuneCount(t) <= 360) return std::string(t);
  return base::TruncateRunes(t, 360) + "…";
}

// Accepts the shapes content can take: a plain string, or an array of parts whose non-blank "text"
// strings are joined by newlines. Parts without such text are skipped, so an array of only those
// gives "" and ComposePrompt drops the message. Other JSON values are passed on in serialized
// form.
std::string extractMessageText(std::string_view /*role*/, const base::Json& content) {
  if (content.is_null()) return {};
  if (content.is_string()) return Trimmed(content.get_ref<const std::string&>());
  if (content.is_array()) {
    std::string out;
    bool first = true;
    for (const auto& el : content) {
      if (!el.is_object()) continue;
      auto it = el.find("text");
      if (it == el.end() || !it->is_string()) continue;
      std::string t = Trimmed(it->get_ref<const std::string&>());
      if (t.empty()) continue;
      if (!first) out += "\n";
      out += t;
      first = false;
    }
    return out;
  }
  return Trimmed(base::Marshal(content));
}

std::string ComposePrompt(const std::vector<Message>& messages, bool jsonOnly) {
  std::vector<std::string> system;
  std::vector<std::pair<std::string, std::string>> convo;
  for (const auto& m : messages) {
    std::string role = base::ToLower(base::TrimSpace(m.role));
    std::string text = extractMessageText(role, m.content);
    if (text.empty()) continue;
    if (role == "system") system.push_back(std::move(text));
    else convo.emplace_back(std::move(role), std::move(text));
  }
  // Returns before the JSON instruction is appended; otherwise that instruction alone would make a
  // non-empty prompt and get past the empty check in Chat.
  if (system.empty() && convo.empty()) return {};
  std::string b;
  if (!system.empty()) b += "【系统指令】\n" + base::Join(system, "\n\n") + "\n\n";
  // A lone user message is sent as it is, with a heading only when system text precedes it.
  // Several messages, or a single one from another role, take the transcript form, where every
  // role except "assistant" is labelled as the user.
  if (convo.size() == 1 && convo[0].first == "user") {
    if (!system.empty()) b += "【用户输入】\n";
    b += convo[0].second;
  } else if (!convo.empty()) {
    b += "【对话上下文】\n";
    for (const auto& [role, text] : convo) {
      b += (role == "assistant" ? "助手" : "用户");
      b += "：\n" + text + "\n\n";
    }
    b += "请直接给出助手对最后一条用户消息的回复。";
  }
  if (jsonOnly) b += "\n\n请严格仅输出合法的 JSON 对象，不要包含额外解释或多余前后缀。";
  return Trimmed(b);
}

BuiltArgs BuildArgsWithImages(std::string_view rawDriver, const std::string& model,
                              const std::vector<std::string>& extra, const std::string& prompt,
                              const std::string& file, const std::vector<std::string>& images) {
  const std::string driver = NormalizeDriver(rawDriver);
  BuiltArgs r;
  auto& a = r.args;
  auto add = [&](std::initializer_list<std::string> xs) { a.insert(a.end(), xs.begin(), xs.end()); };
  // An empty model adds no flag at all, leaving the choice to the tool.
  auto modelAs = [&](const char* flag) {
    if (!model.empty()) add({flag, model});
  };
  auto addExtra = [&] { a.insert(a.end(), extra.begin(), extra.end()); };
  auto addDirs = [&] {
    for (const auto& d : ImageDirs(images)) add({"--add-dir", d});
  };

  if (driver == "agy") {
    add({"--input-format=stream-json", "--output-format=stream-json", "--mode=plan", "--disable-slash-commands"});
    modelAs("--model");
    addExtra();
    base::Json line = base::Json::object();
    line["event"] = "user";
    line["message"] = base::Json::object({{"content", prompt}});
    // The input is a stream of JSON lines, so the newline is needed to end the message.
    r.stdinText = base::Marshal(line) + "\n";
  } else if (driver == "claude") {
    add({"-p", "--output-format", "json", "--permission-mode", "plan", "--no-session-persistence",
         "--disable-slash-commands"});
    // The defaults for tools and MCP are added only if the configured extra arguments don't set
    // them. Without images the tool list is empty; with images it is "Read", which the tool needs
    // to open the paths named in the prompt.
    if (!AnyFlag(extra, {"--tools"})) add({"--tools", images.empty() ? std::string() : std::string("Read")});
    addDirs();
    if (!AnyFlag(extra, {"--mcp-config", "--strict-mcp-config"})) add({"--strict-mcp-config"});
    modelAs("--model");
    addExtra();
    r.stdinText = prompt;
  } else if (driver == "codex") {
    add({"exec", "--skip-git-repo-check", "--sandbox", "read-only", "--ephemeral", "--color", "never"});
    modelAs("-m");
    if (!file.empty()) add({"-o", file});
    for (const auto& img : images) add({"-i", img});
    addExtra();
    // The "-" makes codex read the prompt from stdin, and it comes after the extra arguments so
    // that options stay ahead of it.
    add({"-"});
    r.stdinText = prompt;
  } else if (driver == "opencode") {
    add({"run", "--format", "json"});
    modelAs("-m");
    for (const auto& img : images) add({"-f", img});
    addExtra();
    r.stdinText = prompt;
  } else if (driver == "gemini") {
    // The "-p" value is left empty because the prompt itself travels through stdin.
    add({"-p", "", "--approval-mode", "plan", "--output-format", "json"});
    modelAs("-m");
    addExtra();
    r.stdinText = prompt;
  } else if (driver == "dsh") {
    add({"--profile", "headless", "--approval-policy", "never"});
    addDirs();
    // The extra arguments may place the prompt themselves through {{prompt}}. Only if none does
    // are "-" and stdin used, so the prompt is not sent twice.
    bool used = Substitute(extra, prompt, a);
    if (!used) {
      add({"-"});
      r.stdinText = prompt;
    }
  } else if (driver == "kimi") {
    add({"-p", PromptArg(prompt), "--output-format", "text", "--plan"});
    modelAs("-m");
    addExtra();
  } else if (driver == "qwen") {
    add({"-p", "", "-o", "json"});
    modelAs("-m");
    addExtra();
    r.stdinText = prompt;
  } else if (driver == "hermes") {
    add({"chat", "-Q", "-q", PromptArg(prompt)});
    modelAs("-m");
    addExtra();
  } else if (driver == "grok") {
    add({"--output-format", "json", "--permission-mode", "plan"});
    modelAs("-m");
    if (!file.empty()) add({"--prompt-file", file});
    else add({"-p", PromptArg(prompt)});
    addExtra();
  } else if (driver == "omp" || driver == "pi") {
    add({"-p", "--mode", "text"});
    modelAs("--model");
    addExtra();
    r.stdinText = prompt;
  } else if (driver == "cursor" || driver == "codebuddy" || driver == "qoder") {
    add({"-p", "--output-format", "json"});
    modelAs("--model");
    addExtra();
    r.stdinText = prompt;
  } else if (driver == "copilot") {
    add({"-p", PromptArg(prompt), "--silent"});
    modelAs("--model");
    addExtra();
  } else if (driver == "goose") {
    add({"run", "--no-session"});
    if (!file.empty()) add({"-i", file});
    else add({"-t", PromptArg(prompt)});
    addExtra();
  } else if (driver == "cline") {
    // No "-y": it approves every action of the tool, and the prompt may carry clipped web text.
    modelAs("--model");
    addExtra();
    r.stdinText = prompt;
  } else if (driver == "droid") {
    add({"exec", "--output-format", "json"});
    modelAs("-m");
    addExtra();
    r.stdinText = prompt;
  } else if (driver == "crush") {
    add({"run"});
    modelAs("-m");
    addExtra();
    r.stdinText = prompt;
  } else if (driver == "kiro") {
    add({"chat", "--no-interactive"});
    modelAs("--model");
    addExtra();
    r.stdinText = prompt;
  } else {
    // For an unlisted driver the configured arguments are the whole command line. A model is
    // appended only if they don't already name one, and stdin carries the prompt only if no
    // placeholder took it.
    bool used = Substitute(extra, prompt, a);
    if (!model.empty() && !AnyFlag(a, {"--model", "-m"})) add({"--model", model});
    if (!used) r.stdinText = prompt;
  }
  return r;
}

base::Result<ChatResult> Chat(const base::Context& ctx, const ChatRequest& req) {
  const HarnessStatus& h = req.Harness;
  if (!h.available || h.resolvedPath.empty()) {
    if (h.detected) return base::Fail(base::Errorf("{} 当前未启用，请在「设置 → 本地 Harness」中开启", h.name));
    return base::Fail(
        base::Errorf("未在本机检测到 {}，请先安装或在「设置 → 本地 Harness」中指定可执行路径", h.name));
  }
  std::string prompt = ComposePrompt(req.Messages, req.JSONOnly);
  if (base::TrimSpace(prompt).empty()) return base::Fail("消息内容不能为空");

  std::vector<std::string> images;
  for (const auto& raw : req.Images) {
    std::string p = Trimmed(raw);
    if (p.empty()) continue;
    std::error_code ec;
    auto abs = fs::absolute(p, ec);
    // Paths are made absolute because the child may run in another folder, where a relative path
    // would point elsewhere. Entries that are missing or are directories are dropped without an
    // error.
    if (!ec) p = abs.lexically_normal().string();
    if (fs::exists(p, ec) && !fs::is_directory(p, ec)) images.push_back(p);
  }

  // The request's own model and work folder take precedence over those configured for the harness;
  // blanks count as not set.
  std::string model = Trimmed(req.Model);
  if (model.empty()) model = Trimmed(h.model);
  std::string workDir = Trimmed(req.WorkDir);
  if (workDir.empty()) workDir = Trimmed(h.workDir);
  const std::string driver = NormalizeDriver(h.driver);

  const int timeoutSec = EffectiveTimeout(h.timeoutSec);
  auto [turnCtx, release] = base::WithTimeout(ctx, std::chrono::seconds(timeoutSec));
  // Calls the cancel function on every way out of Chat, after the turn has finished, so the
  // timeout context is released on errors as well.
  struct Release {
    base::CancelFunc f;
    ~Release() { f(); }
  } releaseOnReturn{release};

  std::string sessionKey = Trimmed(req.SessionKey);
  // Images force the cold route, because the warm call has no parameter to carry them.
  if (driver == "agy" && !sessionKey.empty() && images.empty()) {
    return chatViaAgyWarmSession(turnCtx, model, workDir, prompt, h, sessionKey);
  }
  return RunColdTurn(turnCtx, h, prompt, model, workDir, images, driver, timeoutSec);
}

base::Result<ChatResult> chatViaAgyWarmSession(const base::Context& ctx, const std::string& model,
                                               const std::string& workDir, const std::string& prompt,
                                               const HarnessStatus& harness, const std::string& sessionKey) {
  return warmAgyTurn(ctx, model, workDir, prompt, harness, sessionKey);
}

}  // namespace velmora::harnesses
