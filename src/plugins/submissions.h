// Extension submissions: reading a repository or link that the user wants listed in the web
// service's extension market, so that the submission form arrives prefilled (name, description,
// author, version, tags, channel), optionally refined by the host AI chat; and the body of a
// submission as the service takes it. Creating and listing go through the web-service client in
// the handlers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_codec.h"
#include "netutil/http.h"

namespace velmora::plugins {

// The code hosts read during inspection. Web hosts are names (addresses are built as
// https://<host>/owner/repo); the raw-file and API bases are full addresses.
struct SubmissionHosts {
  std::string githubHost = "github.com";
  std::string giteeHost = "gitee.com";
  std::string githubRaw = "https://raw.githubusercontent.com";
  std::string githubAPI = "https://api.github.com";
  std::string giteeWeb = "https://gitee.com";  // raw files: <web>/owner/repo/raw/<ref>/<file>
  std::string giteeAPI = "https://gitee.com/api/v5";
  // Client for every read (links come from outside). Empty: a guarded client.
  std::shared_ptr<netutil::Client> http;
};

struct SubmissionRepo {
  std::string url;
  std::string kind;  // "github", "gitee", "direct"
  std::string owner, repo, ref, subPath;
};
base::Result<SubmissionRepo> NormalizeSubmissionRepoURL(std::string_view raw, const SubmissionHosts& hosts = {});

struct InspectedInfo {
  std::string channel, name, slug, repoUrl, homepageUrl, description, authorName, version;
  std::vector<std::string> tags;
};
const base::FieldTable<InspectedInfo>& JsonTable(const InspectedInfo*);

struct InspectResult {
  bool ok = true;
  std::string parsedBy;  // "ai" or "manifest"
  std::vector<std::string> detectedFiles;
  InspectedInfo info;
};
const base::FieldTable<InspectResult>& JsonTable(const InspectResult*);

// One host AI chat call: the answer text, or an error (treated as "no refinement").
using AskAI = std::function<base::Result<std::string>(const base::Context&, const std::string& system,
                                                      const std::string& user)>;

base::Result<InspectResult> InspectSubmission(const base::Context& ctx, const SubmissionHosts& hosts,
                                              const std::string& repoUrl, const std::string& channel,
                                              const AskAI& ask);

// The pieces of the inspection, for tests and reuse.
std::pair<std::string, std::string> ParseSkillFrontmatterBasic(std::string_view text);
std::string FirstNonEmptyReadmeSummary(std::string_view text);
std::string NormalizeValidChannel(std::string_view first, std::string_view second);
// At most 5 trimmed tags of 1..20 characters, case-insensitively unique, in order.
std::vector<std::string> FilterTags(const std::vector<std::string>& tags);
// The system prompt of the AI refinement.
const std::string& SubmissionSystemPrompt();

struct SubmissionRequest {
  std::string channel, name, slug, repoUrl, homepageUrl, description, authorName, version, category;
  std::optional<std::vector<std::string>> tags;
  std::string contact, notes;
};
const base::FieldTable<SubmissionRequest>& JsonTable(const SubmissionRequest*);
// The 13 keys the service takes (texts trimmed, tags unchanged, sourceClient "desktop").
base::Json SubmissionBody(const SubmissionRequest& r);

}  // namespace velmora::plugins
