#include "telemetry/scrub.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "appdir/appdir.h"
#include "base/strings.h"
#include "netutil/url.h"
#include "secrets/secrets.h"

#ifndef VELMORA_SOURCE_ROOT
#define VELMORA_SOURCE_ROOT ""
#endif

namespace velmora::telemetry {

namespace {

// Compiled once; RE2 objects are safe to share between threads.
struct Patterns {
  RE2 bearer{R"((?i)(bearer\s+)[A-Za-z0-9._~+/=-]{8,})"};
  RE2 tokens{
      R"(\b(?:vmc_[0-9a-fA-F]{8,}|sk-[A-Za-z0-9_-]{8,}|(?:ghp|gho|ghu)_[A-Za-z0-9]{12,}|github_pat_[A-Za-z0-9_]{12,})"
      R"(|eyJ[A-Za-z0-9_-]{12,}\.[A-Za-z0-9_-]{12,}\.[A-Za-z0-9_-]{6,})"
      // Google API keys, AWS access key ids, Slack tokens.
      R"(|AIza[0-9A-Za-z_-]{35}|(?:AKIA|ASIA)[0-9A-Z]{16}|xox[abposr]-[0-9A-Za-z-]{10,})\b)"};
  // The word of a key, a separator (perhaps around one more word) and a run of key characters.
  RE2 keyed{R"((?i)(?:key|token|secret|password|passwd|authorization)s?(?:[^a-z0-9\n]{1,4}[a-z]{1,12})??)"
            R"([^a-z0-9\n]{1,4}([a-z0-9+/_=-]{16,}))"};
  // The value given to a key word: "password=…", "token: …", "\"secret\": \"…\"".
  RE2 assigned{R"((?i)(?:key|token|secret|password|passwd|pwd|authorization|credential)s?["']?[ \t]*([:=])[ \t]*(["']?))"
               R"(([^\s"'&,;<>]+))"};
  RE2 query{R"(\?[^\s"']*)"};
  RE2 userFolder{R"(/(Users|home|Volumes)/[^/\s"']+)"};
  RE2 email{R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})"};
  RE2 phone{R"(\b1[3-9][0-9]{9}\b)"};
  RE2 uuidWord{R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)"};
  RE2 longNumberWord{R"(\b[0-9]{5,}\b)"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

bool IsNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Replaces every occurrence of the folder path `root` that stands as a whole path (not as the start
// of a longer folder name) by `mask`.
void MaskFolder(std::string& s, const std::string& root, std::string_view mask) {
  size_t pos = 0;
  while ((pos = s.find(root, pos)) != std::string::npos) {
    size_t end = pos + root.size();
    bool startOK = pos == 0 || !IsNameByte(s[pos - 1]);
    bool endOK = end == s.size() || !IsNameByte(s[end]);
    if (startOK && endOK) {
      s.replace(pos, root.size(), mask);
      pos += mask.size();
    } else {
      pos = end;
    }
  }
}

std::mutex g_secrets_mu;
std::function<std::vector<std::string>()> g_process_secrets;

// Shorter values would mask ordinary words.
constexpr size_t kMinSecretBytes = 8;

void MaskKnownSecrets(std::string& s) {
  std::vector<std::string> values = secrets::KnownValues();
  std::function<std::vector<std::string>()> own;
  {
    std::lock_guard<std::mutex> lock(g_secrets_mu);
    own = g_process_secrets;
  }
  if (own) {
    for (auto& v : own()) values.push_back(std::move(v));
  }
  // The longest first: a value that contains another is masked whole.
  std::sort(values.begin(), values.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& v : values) {
    if (v.size() < kMinSecretBytes) continue;
    s = base::ReplaceAll(s, v, "<REDACTED>");
  }
}

// Key-shaped runs after a key word. A run without a digit is taken for a word.
void MaskKeyedRuns(std::string& s) {
  std::string out;
  re2::StringPiece in(s);
  re2::StringPiece run;
  size_t last = 0;
  while (RE2::FindAndConsume(&in, P().keyed, &run)) {
    size_t start = static_cast<size_t>(run.data() - s.data());
    if (std::none_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    out.append(s, last, start - last);
    out += "<REDACTED>";
    last = start + run.size();
  }
  if (last == 0) return;
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

// Any value assigned to a key word, whatever its length: after "=" or in quotes always; after an
// unquoted ":" (prose as much as a header) when it has a digit, so "key: NotFound" stays. The
// scheme word of an authorization value stays (its credentials are masked by the bearer rule).
void MaskAssignedValues(std::string& s) {
  std::string out;
  re2::StringPiece in(s);
  re2::StringPiece sep, quote, value;
  size_t last = 0;
  while (RE2::FindAndConsume(&in, P().assigned, &sep, &quote, &value)) {
    bool digit = std::any_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::string word = base::AsciiLower(std::string_view(value.data(), value.size()));
    if (word == "bearer" || word == "basic") continue;
    if (sep == ":" && quote.empty() && !digit) continue;
    size_t start = static_cast<size_t>(value.data() - s.data());
    out.append(s, last, start - last);
    out += "<REDACTED>";
    last = start + value.size();
  }
  if (last == 0) return;
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

std::string ExeName() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "velmora";
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  return name.empty() ? std::string("velmora") : name;
}

}  // namespace

std::string DataRootForScrub() { return appdir::Root(); }

void SetProcessSecrets(std::function<std::vector<std::string>()> source) {
  std::lock_guard<std::mutex> lock(g_secrets_mu);
  g_process_secrets = std::move(source);
}

std::string SanitizeErrorText(std::string_view text) {
  std::string s(base::TrimSpace(text));
  if (s.empty()) return {};
  s = base::ToValidUTF8(base::ReplaceAll(s, "\r\n", "\n"));
  const Patterns& p = P();
  MaskKnownSecrets(s);
  RE2::GlobalReplace(&s, p.bearer, R"(\1<REDACTED>)");
  RE2::GlobalReplace(&s, p.tokens, "<REDACTED>");
  MaskKeyedRuns(s);
  MaskAssignedValues(s);
  RE2::GlobalReplace(&s, p.query, "?<REDACTED>");
  // The data root before the user folders: it usually lies inside one, and its own name (also
  // when VELMORA_HOME puts it elsewhere) may carry the user's name.
  std::string root = DataRootForScrub();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root.size() > 1 && root.front() == '/') MaskFolder(s, root, "<DATA_ROOT>");
  RE2::GlobalReplace(&s, p.userFolder, R"(/\1/<USER>)");
  RE2::GlobalReplace(&s, p.email, "<EMAIL>");
  RE2::GlobalReplace(&s, p.phone, "<PHONE>");
  return base::Join(base::Fields(s), " ");
}

const StackKeys& OwnStackKeys() {
  static const StackKeys keys = [] {
    StackKeys k;
    k.exe_name = ExeName();
    k.source_root = VELMORA_SOURCE_ROOT;
    while (!k.source_root.empty() && k.source_root.back() == '/') k.source_root.pop_back();
    return k;
  }();
  return keys;
}

std::string SanitizeStack(std::string_view stack, const StackKeys& keys) {
  std::string s(base::TrimSpace(base::ReplaceAll(stack, "\r\n", "\n")));
  if (s.empty()) return {};
  const std::string srcMark = keys.source_root.empty() ? std::string() : keys.source_root + "/";
  const std::string exeMark = keys.exe_name.empty() ? std::string() : keys.exe_name + "(";
  std::vector<std::string> kept;
  for (const std::string& raw : base::Split(s, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    // Everything before the program's own source path or executable name is where it happens
    // to be installed or built, which may name the user.
    if (size_t at; !srcMark.empty() && (at = line.find(srcMark)) != std::string_view::npos) {
      line = line.substr(at + srcMark.size());
    } else if (!exeMark.empty()) {
      if (size_t at = line.find("/" + exeMark); at != std::string_view::npos) line = line.substr(at + 1);
    }
    std::string clean = SanitizeErrorText(line);
    if (clean.empty()) continue;
    kept.push_back(std::move(clean));
    if (kept.size() == 8) break;
  }
  return base::TruncateRunes(base::Join(kept, "\n"), 600);
}

std::string NormalizeRoute(std::string_view method, std::string_view path) {
  std::string_view p = base::TrimSpace(path);
  p = p.substr(0, p.find('?'));
  if (p.empty()) return {};
  const Patterns& pat = P();
  std::vector<std::string> segs = base::Split(p, "/");
  for (std::string& seg : segs) {
    if (seg.empty()) continue;
    bool id = RE2::PartialMatch(seg, pat.uuidWord) || RE2::PartialMatch(seg, pat.longNumberWord);
    for (std::string_view prefix : {"run_", "img_", "insp_", "rcp_"}) {
      if (seg.rfind(prefix, 0) == 0) id = true;
    }
    if (id) seg = ":id";
  }
  std::string joined = base::Join(segs, "/");
  std::string m = base::ToUpper(base::TrimSpace(method));
  return m.empty() ? joined : m + " " + joined;
}

std::string SanitizeDomain(std::string_view addr) {
  std::string s(base::TrimSpace(addr));
  if (s.empty()) return {};
  if (s.find("://") == std::string::npos) {
    s = s.substr(0, s.find_first_of("/?#"));
    if (size_t at = s.rfind('@'); at != std::string::npos) s = s.substr(at + 1);
    s = s.substr(0, s.find(':'));
  } else if (auto u = netutil::ParseURL(s); u && !u->host.empty()) {
    s = u->host;
  }
  s = base::ToLower(base::TrimSpace(s));
  if (s == "127.0.0.1" || s == "::1" || s == "[::1]") return "localhost";
  if (s.size() > 80) {
    size_t cut = 80;
    // Never leave half a character behind.
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s.resize(cut);
  }
  return s;
}

std::string NormalizeSeverity(std::string_view severity, std::string_view category) {
  std::string sev = base::ToLower(base::TrimSpace(severity));
  if (sev == "warn" || sev == "error" || sev == "critical") return sev;
  std::string cat = base::ToLower(base::TrimSpace(category));
  if (cat == kCrashCategory || cat == "http_panic") return "critical";
  for (std::string_view w : {"clipper_fail", "media_broken", "clip_image_fail", "media_proxy_err", "api_protocol_4xx"}) {
    if (cat == w) return "warn";
  }
  return "error";
}

}  // namespace velmora::telemetry
