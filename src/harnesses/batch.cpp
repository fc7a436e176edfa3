/*
 * Turns a start that names a .bat or .cmd file into a start of cmd.exe carrying one raw command
 * line. configureBatchCommand checks the path, passes it with the tool's arguments to
 * buildBatchCmdLine, and that escapes each argument through quoteBatchArg. The description is
 * rewritten only after the whole line has been built, so a refusal sets pendingErr and leaves path
 * and args as they were. The interpreter comes from the environment unless the caller supplies it.
 */
#include "harnesses/batch.h"

#include <cstdlib>

#include "base/strings.h"

namespace velmora::harnesses {

namespace {

bool IsWindowsAbs(std::string_view p) {
  if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
      (p[2] == '\\' || p[2] == '/')) {
    return true;
  }
  // Two leading separators, as in \\server\share, count as absolute too.
  return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

// The cast to char loses nothing because NeedsQuote passes only values below 0x80.
bool Unquoted(char32_t c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("#$*+-./:?@\\_").find(static_cast<char>(c)) != std::string_view::npos;
}

bool NeedsQuote(std::string_view arg) {
  // An empty argument would vanish from the line without quotes.
  if (arg.empty() || arg.back() == '\\') return true;
  for (size_t i = 0; i < arg.size();) {
    auto [r, n] = base::DecodeRune(arg, i);
    i += n;
    if (r < 0x80) {
      if (!Unquoted(r)) return true;
    } else if (r >= 0x80 && r <= 0x9F && n > 1) {
      return true;  // a C1 control character (a lone invalid byte decodes to U+FFFD, never here)
    }
  }
  return false;
}

}  // namespace

std::string windowsExt(std::string_view path) {
  auto sep = path.find_last_of("\\/");
  std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  auto dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  return std::string(last.substr(dot));
}

void quoteBatchArg(std::string& b, std::string_view arg) {
  const bool quote = NeedsQuote(arg);
  if (quote) b.push_back('"');
  size_t slashes = 0;
  for (size_t i = 0; i < arg.size();) {
    auto [r, n] = base::DecodeRune(arg, i);
    bool invalid = r == 0xFFFD && n == 1;
    i += n;
    if (r == '\\') {
      b.push_back('\\');
      ++slashes;
      continue;
    }
    if (r == '"') {
      // The backslashes before a quote are doubled and the quote itself is written twice: a\"b
      // becomes "a\\""b".
      b.append(slashes, '\\');
      b.append("\"\"");
    } else if (r == '%') {
      // %cd:~,% expands to nothing, which breaks up any %NAME% reference inside the argument.
      b.append("%%cd:~,");
      b.push_back('%');
    } else if (invalid) {
      base::AppendRune(b, 0xFFFD);
    } else {
      base::AppendRune(b, r);
    }
    // Any other character ends the run, so slashes counts only the backslashes directly before the
    // current position.
    slashes = 0;
  }
  if (quote) {
    b.append(slashes, '\\');
    b.push_back('"');
  }
}

BatchCmdLine buildBatchCmdLine(const std::string& batchPath, const std::vector<std::string>& args) {
  BatchCmdLine r;
  // /s makes cmd.exe strip just the outermost quotes, so the extra one opened here pairs with the
  // one appended after the arguments. /e:ON is needed for the %cd:~,% form that quoteBatchArg
  // writes, and /v:OFF keeps "!" literal.
  std::string b = "/d /e:ON /v:OFF /s /c \"\"" + batchPath + "\"";
  for (const auto& a : args) {
    // The explicit length 3 keeps the NUL in the set; without it the set would end at that NUL.
    if (a.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      r.err = kBatchRefusal;
      return r;
    }
    b.push_back(' ');
    quoteBatchArg(b, a);
  }
  b.push_back('"');
  r.text = std::move(b);
  return r;
}

std::string comSpecPathFrom(const std::string& comSpec, const std::string& systemRoot) {
  if (IsWindowsAbs(comSpec)) {
    auto sep = comSpec.find_last_of("\\/");
    if (base::EqualFold(comSpec.substr(sep + 1), "cmd.exe")) return comSpec;
  }
  std::string root = systemRoot.empty() ? std::string("C:\\Windows") : systemRoot;
  while (!root.empty() && (root.back() == '\\' || root.back() == '/')) root.pop_back();
  return root + "\\System32\\cmd.exe";
}

std::string comSpecPath() {
  const char* c = std::getenv("ComSpec");
  const char* s = std::getenv("SystemRoot");
  return comSpecPathFrom(c ? c : "", s ? s : "");
}

void configureBatchCommand(StartDescription& d) {
  if (d.pendingErr || d.path.empty()) return;
  configureBatchCommand(d, comSpecPath());
}

void configureBatchCommand(StartDescription& d, const std::string& interpreter) {
  if (d.pendingErr || d.path.empty()) return;
  std::string ext = base::AsciiLower(windowsExt(d.path));
  if (ext != ".bat" && ext != ".cmd") return;
  if (d.path.find_first_of("\"\r\n") != std::string::npos) {
    d.pendingErr = kBatchRefusal;
    return;
  }
  std::vector<std::string> toolArgs;
  if (d.args.size() > 1) toolArgs.assign(d.args.begin() + 1, d.args.end());
  BatchCmdLine line = buildBatchCmdLine(d.path, toolArgs);
  if (line.err) {
    d.pendingErr = line.err;
    return;
  }
  d.rawCmdLine = "\"" + interpreter + "\" " + line.text;
  // args repeats the command in unescaped form beside rawCmdLine. It is built while d.path still
  // names the batch file, so path must be replaced last.
  std::vector<std::string> mirrored = {interpreter, "/d", "/e:ON", "/v:OFF", "/s", "/c", d.path};
  mirrored.insert(mirrored.end(), toolArgs.begin(), toolArgs.end());
  d.args = std::move(mirrored);
  d.path = interpreter;
}

}  // namespace velmora::harnesses
