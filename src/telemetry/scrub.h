// Scrubbers for everything an error or crash report carries off the machine: tokens, query
// strings, user and data folders, e-mail addresses and phone numbers are masked before a text is
// queued. Also the small normalisers that error reports share (routes, hosts, severities).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::telemetry {

// The category of a crash of the previous run.
inline constexpr std::string_view kCrashCategory = "process_crash";

// Masks personal data in one text and folds its white space to single blanks:
//   the process's secrets (SetProcessSecrets) and every value of the secret store this process
//   has handled (8 bytes or longer), wherever they stand -> "<REDACTED>"
//   "Bearer <token>"               -> "Bearer <REDACTED>"
//   vmc_…, sk-…, ghp_/gho_/ghu_/github_pat_…, JSON Web Tokens, Google API keys (AIza…), AWS
//   access key ids (AKIA…, ASIA…), Slack tokens (xoxb-…) -> "<REDACTED>"
//   a run of 16+ key characters with a digit after "key", "token", "secret", "password" or
//   "authorization" (and a separator, perhaps one word: "API key provided: …") -> "<REDACTED>"
//   any value given to such a word with "=" or in quotes, and one with a digit after ":",
//   whatever its length ("password=hunter2", "\"pwd\": \"x\"") -> "<REDACTED>"
//   "?query…" (up to white space or a quote) -> "?<REDACTED>"
//   the data root (see DataRootForScrub)     -> "<DATA_ROOT>"
//   /home/NAME, /Users/NAME, /Volumes/NAME   -> the NAME becomes "<USER>"
//   e-mail addresses -> "<EMAIL>"; mainland mobile numbers -> "<PHONE>"
// "/root" stays: the name of the superuser's home says nothing about the person.
std::string SanitizeErrorText(std::string_view text);

// The values of this process that must never leave it, asked on every scrub: the host token,
// the clip token. Set once at start-up.
void SetProcessSecrets(std::function<std::vector<std::string>()> source);

// What marks a stack line as this program's own: its executable's name as backtrace_symbols
// writes it ("<name>(" after a "/" or at the start of the line) and the source tree's root path.
struct StackKeys {
  std::string exe_name;     // e.g. "velmora"
  std::string source_root;  // absolute, without trailing "/"; empty when unknown
};
// The running executable's name (from /proc/self/exe) and the root of the tree it was built from.
const StackKeys& OwnStackKeys();

// Up to 8 non-blank lines of a stack, each cut to start at the program's own frame or source path
// when it has one and scrubbed with SanitizeErrorText; joined by LF, at most 600 characters.
std::string SanitizeStack(std::string_view stack, const StackKeys& keys = OwnStackKeys());

// "GET /api/works/:id": the method upper-cased, a blank and the path without its query, with
// segments that hold a UUID or a number of 5+ digits, or begin with run_/img_/insp_/rcp_, masked.
// Without a method the path alone; an empty path gives "".
std::string NormalizeRoute(std::string_view method, std::string_view path);

// The lower-case host of a URL or host text ("localhost" for the loopback forms), at most 80
// bytes; "" for an empty text.
std::string SanitizeDomain(std::string_view addr);

// "warn", "error" or "critical": the given severity when it is one of them, else one chosen by
// the category.
std::string NormalizeSeverity(std::string_view severity, std::string_view category);

// The data root that SanitizeErrorText masks (appdir's root, read once). Empty or "/" disables it.
std::string DataRootForScrub();

}  // namespace velmora::telemetry
