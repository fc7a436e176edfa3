/*
 * Turns a skill folder into a Skill record and defines the text, id and meta.json forms that the
 * store uses. readSkillDir finds the skill file, normalizes its line ends, parses the front matter
 * and lays meta.json over it, deriving what the record lacks from the file itself.
 * ParseFrontmatterFull and SanitizeID also serve the installer and the discovery scan, so a change
 * to either alters which ids those compute. Nothing here takes a lock.
 */
#include "skills/format.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <utf8proc.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"

namespace velmora::skills {

namespace {

// Covers more than decimal digits: letter-like and other numbers, such as Roman numeral signs or a
// superscript two, are also allowed in ids.
bool isNumber(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
  return c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL || c == UTF8PROC_CATEGORY_NO;
}

bool idRune(char32_t r) { return base::IsLetter(r) || isNumber(r) || r == '_' || r == '-'; }

// Removes quotes from each end independently, without pairing them, so '"a"' becomes a. Quotes
// inside the value stay.
std::string_view trimQuotes(std::string_view v) {
  while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
  return v;
}

std::string cutDescription(std::string_view d) {
  // Counts code points, not bytes, so a multi-byte character is not split. 121 runes become 120
  // plus the ellipsis.
  if (base::RuneCount(d) <= kMaxDescriptionRunes) return std::string(d);
  return base::TruncateRunes(d, kMaxDescriptionRunes) + "…";
}

}  // namespace

std::string normalizeNewlines(std::string_view text) { return base::ReplaceAll(text, "\r\n", "\n"); }

// "\r\n a \r\n" becomes "a\n". Blank text still gives a single line feed.
std::string storedText(std::string_view text) {
  return std::string(base::TrimSpace(normalizeNewlines(text))) + "\n";
}

Frontmatter ParseFrontmatterFull(std::string_view raw) {
  std::string norm = normalizeNewlines(raw);
  // Trimming comes before the front matter test, so blank lines above the opening dashes do no
  // harm.
  std::string text(base::TrimSpace(norm));
  Frontmatter out;
  std::string fmName, fmDisplay, fmDesc;
  std::string body = text;
  if (text.rfind("---\n", 0) == 0) {
    // The closing line needs a line feed before it, so it is looked for after the opening one.
    size_t close = text.find("\n---", 4);
    // Without a closing line the whole text stays the body. In "---\nname: a\n---\nbody" close is
    // 11, the head is the 7 bytes from 4 on, and the body starts after 15.
    if (close != std::string::npos) {
      std::string_view head(text.data() + 4, close - 4);
      for (const auto& line0 : base::Split(head, "\n")) {
        std::string_view line = base::TrimSpace(line0);
        if (line.empty() || line.front() == '#') continue;
        // Only the first colon separates, so "description: a: b" keeps "a: b". A repeated key
        // keeps its last value.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = base::ToLower(base::TrimSpace(line.substr(0, colon)));
        std::string value(trimQuotes(base::TrimSpace(line.substr(colon + 1))));
        if (key == "name") fmName = value;
        else if (key == "display_name") fmDisplay = value;
        else if (key == "description") fmDesc = value;
        else if (key == "version") out.version = value;
      }
      body = std::string(base::TrimSpace(std::string_view(text).substr(close + 4)));
    }
  }
  out.body = body;
  // Lines are walked in place: a listing parses every skill, and bodies can be long.
  auto eachLine = [&body](auto&& fn) {
    // The callback returns true to stop. It runs before the end test, so a last line without a
    // line feed is visited too.
    std::string_view rest(body);
    while (true) {
      size_t nl = rest.find('\n');
      if (fn(base::TrimSpace(rest.substr(0, nl)))) return;
      if (nl == std::string_view::npos) return;
      rest.remove_prefix(nl + 1);
    }
  };
  // The name can stay empty when there is neither a key nor a heading; readSkillDir then uses the
  // id, and discovery the folder name.
  if (!fmDisplay.empty()) out.name = fmDisplay;
  else if (!fmName.empty()) out.name = fmName;
  else {
    eachLine([&](std::string_view t) {
      if (t.rfind("# ", 0) != 0) return false;
      out.name = std::string(base::TrimSpace(t.substr(2)));
      return true;
    });
  }
  if (!fmDesc.empty()) out.description = cutDescription(fmDesc);
  else {
    eachLine([&](std::string_view t) {
      if (t.empty() || t.front() == '#' || t.rfind("```", 0) == 0) return false;
      out.description = cutDescription(t);
      return true;
    });
  }
  return out;
}

std::string SanitizeID(std::string_view text) {
  // Works on code points so that letters of any script survive. "My Skill (v2)!" becomes
  // "my-skill-v2". Slashes and dots are never kept, so the id is a single folder name.
  std::u32string in = base::Runes(base::TrimSpace(base::ToLower(text)));
  std::u32string out;
  bool inRun = false;
  for (char32_t r : in) {
    // A hyphen from the input is kept and ends the run, so "a - b" becomes "a---b".
    if (idRune(r)) {
      out.push_back(r);
      inRun = false;
    } else if (!inRun) {
      out.push_back('-');
      inRun = true;
    }
  }
  size_t b = 0, e = out.size();
  while (b < e && (out[b] == '-' || out[b] == '_')) ++b;
  while (e > b && (out[e - 1] == '-' || out[e - 1] == '_')) --e;
  out = out.substr(b, e - b);
  if (out.size() > kMaxIDRunes) out.resize(kMaxIDRunes);
  return base::FromRunes(out);
}

std::string yamlQuote(std::string_view value) {
  std::string v = base::ReplaceAll(value, "\n", " ");
  if (v.find_first_of(":#\"'[]{}") == std::string::npos) return v;
  std::string out;
  // trimQuotes removes the outer quotes on reading: a: b is written as "a: b" and comes back
  // unchanged.
  base::AppendJSONString(out, v, true);
  return out;
}

fs::path findSkillMD(const fs::path& dir) {
  for (const char* n : {"SKILL.md", "skill.md", "Skill.md"}) {
    std::error_code ec;
    fs::path p = dir / n;
    // status follows links, so a link to a file counts and a dangling one does not.
    auto st = fs::status(p, ec);
    if (!ec && fs::exists(st) && !fs::is_directory(st)) return p;
  }
  return {};
}

const base::FieldTable<MetaFile>& JsonTable(const MetaFile*) {
  // Serves both writing and reading: renaming a key would leave the values in existing meta.json
  // files unread.
  static const base::FieldTable<MetaFile> t("skills.metaFile", {
      base::Field("id", &MetaFile::id).Lenient(),
      base::Field("enabled", &MetaFile::enabled).Lenient(),
      base::Field("builtin", &MetaFile::builtin).OmitEmpty().Lenient(),
      base::Field("version", &MetaFile::version).OmitEmpty().Lenient(),
      base::Field("latestVersion", &MetaFile::latestVersion).OmitEmpty().Lenient(),
      base::Field("updateAvailable", &MetaFile::updateAvailable).OmitEmpty().Lenient(),
      base::Field("source", &MetaFile::source).Lenient(),
      base::Field("installedAt", &MetaFile::installedAt).Lenient(),
      base::Field("updatedAt", &MetaFile::updatedAt).OmitEmpty().Lenient(),
      base::Field("contentSha", &MetaFile::contentSha).OmitEmpty().Lenient(),
      base::Field("customized", &MetaFile::customized).OmitEmpty().Lenient(),
      base::Field("fetchedSha", &MetaFile::fetchedSha).OmitEmpty().Lenient(),
  });
  return t;
}

// Replaces the whole record, so a caller that changes one field must start from readMeta or lose
// the others.
base::Status writeMeta(const fs::path& dir, const MetaFile& m) {
  return base::WriteFile(dir / "meta.json", base::MarshalIndent(base::EncodeJSON(m), "  "));
}

MetaFile readMeta(const fs::path& dir, std::string_view id) {
  MetaFile m;
  m.id = std::string(id);
  if (auto text = base::ReadFileLimited(dir / "meta.json", 1 << 20)) {
    if (auto j = base::ParseJSON(*text); j && j->is_object()) {
      // Decodes over a copy of the defaults, so keys absent from the file keep them; the status is
      // ignored on purpose.
      MetaFile got = m;
      (void)JsonTable(&got).Decode(*j, got);
      m = got;
    }
  }
  if (m.id.empty()) m.id = std::string(id);
  return m;
}

const base::FieldTable<Skill>& JsonTable(const Skill*) {
  static const base::FieldTable<Skill> t("skills.Skill", {
      base::Field("id", &Skill::id),
      base::Field("name", &Skill::name),
      base::Field("description", &Skill::description),
      base::Field("content", &Skill::content),
      base::Field("body", &Skill::body),
      base::Field("enabled", &Skill::enabled),
      base::Field("builtin", &Skill::builtin),
      base::Field("version", &Skill::version),
      base::Field("latestVersion", &Skill::latestVersion).OmitEmpty(),
      base::Field("updateAvailable", &Skill::updateAvailable),
      base::Field("updatable", &Skill::updatable),
      base::Field("source", &Skill::source),
      base::Field("dir", &Skill::dir),
      base::Field("installedAt", &Skill::installedAt),
      base::Field("updatedAt", &Skill::updatedAt).OmitEmpty(),
      base::Field("contentSha", &Skill::contentSha).OmitEmpty(),
  });
  return t;
}

base::Json ToJson(const Skill& s) { return base::EncodeJSON(s); }

// Wall-clock milliseconds since the epoch, the same unit as the file-time fallback in
// readSkillDir.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<Skill> readSkillDir(const fs::path& skillsDir, const std::string& id) {
  fs::path dir = skillsDir / id;
  fs::path file = findSkillMD(dir);
  if (file.empty()) return base::Fail(base::NotFound("未找到 Skill：" + id));
  auto raw = VTRY(base::ReadFile(file));
  Skill s;
  s.content = normalizeNewlines(raw);
  Frontmatter fm = ParseFrontmatterFull(s.content);
  MetaFile m = readMeta(dir, id);
  s.id = id;
  s.name = fm.name.empty() ? id : fm.name;
  s.description = fm.description;
  s.body = fm.body;
  s.enabled = m.enabled;
  // The id alone is enough, so the built-in skill is recognised even when its meta.json is gone.
  s.builtin = m.builtin || id == kBuiltinID;
  // The recorded version wins; a blank one gives way to the front matter.
  s.version = std::string(base::TrimSpace(base::TrimSpace(m.version).empty() ? fm.version : m.version));
  s.latestVersion = m.latestVersion;
  s.updateAvailable = m.updateAvailable;
  std::string_view src = base::TrimSpace(m.source);
  // Only a link, or the built-in skill, has a place to fetch a newer text from.
  s.updatable = s.builtin || src.rfind("http://", 0) == 0 || src.rfind("https://", 0) == 0;
  s.source = m.source;
  s.dir = dir.string();
  s.installedAt = m.installedAt;
  // Without a recorded time the skill file's modification time stands in: 5 s and 250000000 ns
  // give 5250.
  if (s.installedAt == 0) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0)
      s.installedAt = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  }
  s.updatedAt = m.updatedAt;
  // Archive installs record no digest. Hashing the stored form makes line ends and outer blanks
  // irrelevant to the result.
  s.contentSha = m.contentSha.empty() ? base::Sha256Hex(storedText(s.content)) : m.contentSha;
  return s;
}

}  // namespace velmora::skills
