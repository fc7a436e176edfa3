/*
 * Writes an article and its picture slots as one file in the "articles" folder, either an HTML
 * fragment or a zip. articleExport prepares the folder, splits the text into paragraphs, puts
 * cover pictures first and then the other pictures after the paragraphs that hold their anchors.
 * Both outputs take pictures through readPicture, and one that gives no bytes is left out without
 * failing the export. The HTML path turns vault links into words and then escapes them, while the
 * Markdown path keeps paragraphs as splitParagraphs gave them.
 */
#include "article/export.h"

#include <filesystem>

#include <fmt/format.h>

#include "article/plan_contract.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "media/media.h"
#include "vault/write.h"
#include "ziputil/writer.h"

namespace velmora::article {

namespace fs = std::filesystem;
using base::Json;

const base::FieldTable<ExportSlot>& JsonTable(const ExportSlot*) {
  using R = ExportSlot;
  static const base::FieldTable<R> t("article.exportSlot", {
      base::Field("role", &R::role),
      base::Field("anchor", &R::anchor),
      base::Field("title", &R::title),
      base::Field("imagePath", &R::imagePath).PathText(),
  });
  return t;
}

const base::FieldTable<ExportRequest>& JsonTable(const ExportRequest*) {
  using R = ExportRequest;
  static const base::FieldTable<R> t("article.exportRequest", {
      base::Field("title", &R::title),
      base::Field("content", &R::content),
      base::Field("format", &R::format),
      base::Field("slots", &R::slots),
  });
  return t;
}

namespace {

constexpr const char* kSectionStyle =
    "font-family:-apple-system,BlinkMacSystemFont,'PingFang SC','Microsoft YaHei',sans-serif;line-height:1.8;color:#222;font-size:16px;";
constexpr const char* kH1Style = "font-size:22px;font-weight:700;margin:0 0 18px;";
constexpr const char* kH2Style = "font-size:18px;font-weight:700;margin:22px 0 10px;";
constexpr const char* kPStyle = "margin:0 0 14px;";

// Inner text is inserted as it is, so callers must pass it through escapeHTML first; the tag fills
// both the opening and the closing mark.
std::string element(std::string_view tag, std::string_view style, std::string_view inner) {
  return fmt::format("<{0} style=\"{1}\">{2}</{0}>", tag, style, inner);
}

// One picture of a slot: its bytes when the path lies in an allowed folder and holds a picture.
std::optional<std::string> readPicture(const std::vector<std::string>& roots, const std::string& path) {
  if (base::TrimSpace(path).empty()) return std::nullopt;
  fs::path p(path);
  if (!p.is_absolute() || base::HasControlBytes(path)) return std::nullopt;
  // Links are resolved before the folder test, and the resolved path is also the one read, so a
  // link inside an allowed folder that leads elsewhere is judged by where it ends.
  fs::path resolved = base::Resolve(p);
  if (!base::InAllowedRoots(roots, resolved)) return std::nullopt;
  auto bytes = base::ReadFileLimited(resolved, kMaxExportPictureBytes);
  if (!bytes || media::SniffDecodable(*bytes).empty()) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

// Works byte by byte, which leaves UTF-8 intact because the bytes of multi-byte characters are all
// 0x80 or above. Quotes are covered because imageTagHTML puts the result into a double-quoted alt
// attribute.
std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string imageTagHTML(std::string_view bytes, std::string_view alt) {
  std::string ext = media::sniffImageExt(bytes);
  const char* mime = ext == ".jpg" ? "image/jpeg" : ext == ".webp" ? "image/webp" : "image/png";
  return fmt::format("<p style=\"margin:18px 0;text-align:center;\"><img src=\"data:{};base64,{}\" alt=\"{}\" "
                     "style=\"max-width:100%;border-radius:8px;\" /></p>",
                     mime, base::Base64Encode(bytes), escapeHTML(alt));
}

std::string exportBaseName(std::string_view title) {
  std::string t(base::TrimSpace(title));
  if (t.empty()) t = "article";
  std::string out;
  for (char c : t) {
    // Separators become "-" and so keep words apart, while quotes, angle brackets and control
    // bytes vanish: A/B: "C" gives A-B- C. The unsigned cast matters because bytes of Chinese
    // characters are negative in a signed char and would otherwise be dropped as control bytes.
    if (std::string_view("/\\:*?|").find(c) != std::string_view::npos) out += '-';
    else if (c != '"' && c != '<' && c != '>' && static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out;
}

std::string wikiLinksAsText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  // The next "]]" is looked for once per stretch of text, so that many "[[" before one "]]" stay linear.
  size_t close = 0;
  bool closeKnown = false;
  while (i < text.size()) {
    size_t open = text.find("[[", i);
    if (open == std::string_view::npos) break;
    // A remembered "]]" still serves while it lies at or after the start of the new inner text;
    // once the scan has passed it, the next one is searched. In "[[a [[b]]" the same "]]" is
    // tested for both openings and the result is "[[a b".
    if (!closeKnown || close < open + 2) {
      close = text.find("]]", open + 2);
      closeKnown = true;
    }
    if (close == std::string_view::npos) break;
    std::string_view inner = text.substr(open + 2, close - open - 2);
    // A link has no line break or nested brackets: anything else is kept as typed.
    if (inner.empty() || inner.find_first_of("\n[") != std::string_view::npos) {
      // Only the text up to and including the two brackets is passed over, so a valid link that
      // begins further inside is still found on the next round.
      out.append(text.substr(i, open + 2 - i));
      i = open + 2;
      continue;
    }
    size_t start = open;
    if (start > i && text[start - 1] == '!') --start;  // an embed reads as its name too
    out.append(text.substr(i, start - i));
    std::string_view target = inner, alias;
    if (size_t bar = inner.find('|'); bar != std::string_view::npos) {
      alias = base::TrimSpace(inner.substr(bar + 1));
      target = inner.substr(0, bar);
    }
    if (!alias.empty()) {
      out.append(alias);
    } else {
      // No alias: the note's own name, without its folders and extension; a heading stays.
      std::string_view heading;
      // The heading is cut off first, so a slash inside it is not taken for a folder and the
      // extension stands at the end of the target.
      if (size_t hash = target.find('#'); hash != std::string_view::npos) {
        heading = target.substr(hash);
        target = target.substr(0, hash);
      }
      if (size_t slash = target.find_last_of('/'); slash != std::string_view::npos) target = target.substr(slash + 1);
      for (std::string_view ext : {std::string_view(".md"), std::string_view(".markdown")}) {
        // The name must be longer than the extension, so a note called just ".md" keeps its name
        // instead of becoming empty.
        if (target.size() > ext.size() && base::EqualFold(target.substr(target.size() - ext.size()), ext)) {
          target = target.substr(0, target.size() - ext.size());
          break;
        }
      }
      out.append(target);
      out.append(heading);
    }
    i = close + 2;
  }
  out.append(text.substr(i));
  return out;
}

base::Result<Json> articleExport(const ArticleEnv& env, const ExportRequest& req) {
  std::string works = env.worksDir ? env.worksDir() : std::string();
  if (base::TrimSpace(works).empty()) return base::Fail(base::Error("作品目录未设置，无法导出文章"));
  fs::path dir = fs::path(works) / "articles";
  if (!base::MkdirAll(dir)) return base::Fail(base::Errorf("创建导出目录失败：{}", dir.string()));
  // The export folder is a link to somewhere outside the works folder: nothing is written.
  if (!base::IsStrictlyWithin(base::Resolve(works), base::Resolve(dir)))
    return base::Fail(base::Errorf("导出目录不在作品目录内：{}", dir.string()));
  std::string base = exportBaseName(req.title);
  std::vector<std::string> roots = env.imageRoots ? env.imageRoots() : std::vector<std::string>{};

  auto paragraphs = splitParagraphs(req.content);
  std::vector<const ExportSlot*> covers;
  for (const auto& s : req.slots)
    if (s.role == "cover") covers.push_back(&s);
  // An anchor has to lie whole within one paragraph, compared with the raw text before links are
  // converted. One that occurs in two paragraphs puts the picture after both, and one that matches
  // none leaves it out.
  auto following = [&](const std::string& para) {
    std::vector<const ExportSlot*> out;
    for (const auto& s : req.slots)
      if (s.role != "cover" && !s.anchor.empty() && para.find(s.anchor) != std::string::npos) out.push_back(&s);
    return out;
  };
  // The file to write: inside the export folder, never through a link out of it.
  auto target = [&](const std::string& name) -> base::Result<fs::path> {
    fs::path p = dir / name;
    if (!base::IsStrictlyWithin(base::Resolve(dir), base::Resolve(p))) return base::Fail(base::InvalidArgument("导出文件名无效"));
    return p;
  };

  if (req.format == "wechat_html") {
    std::string html = fmt::format("<section style=\"{}\">", kSectionStyle);
    if (!req.title.empty()) html += element("h1", kH1Style, escapeHTML(req.title));
    auto place = [&](const ExportSlot* s) {
      if (auto bytes = readPicture(roots, s->imagePath)) html += imageTagHTML(*bytes, s->title);
    };
    for (const auto* s : covers) place(s);
    for (const auto& para : paragraphs) {
      // Reading para[0] relies on splitParagraphs giving no empty paragraph. Every heading level
      // becomes h2, as h1 is used for the title alone: "### Part" loses its marks and spaces and
      // gives "Part".
      if (para[0] == '#') {
        size_t i = 0;
        while (i < para.size() && (para[i] == '#' || para[i] == ' ')) ++i;
        html += element("h2", kH2Style, escapeHTML(wikiLinksAsText(std::string_view(para).substr(i))));
      } else {
        html += element("p", kPStyle, escapeHTML(wikiLinksAsText(para)));
      }
      for (const auto* s : following(para)) place(s);
    }
    html += "</section>";
    fs::path path = VTRY(target(base + ".wechat.html"));
    // A temporary sibling renamed into place (no backup copy left beside it, no link followed).
    if (auto st = vault::WriteVaultFile(dir, path, html); !st) return base::Fail(base::Errorf("写入导出文件失败：{}", st.error().message()));
    return Json{{"ok", true}, {"html", html}, {"path", path.string()}};
  }

  std::string md;
  if (!req.title.empty()) md += "# " + req.title + "\n\n";
  std::vector<ziputil::ZipEntry> entries;
  auto place = [&](const ExportSlot* s, std::string_view alt) {
    auto bytes = readPicture(roots, s->imagePath);
    if (!bytes) return;
    // Until the text is added at the end, the list holds only pictures, so its size gives the next
    // number. A skipped picture leaves no gap: if the second of three cannot be read, the others
    // become images/01 and images/02.
    std::string name = fmt::format("images/{:02d}{}", entries.size() + 1, media::sniffImageExt(*bytes));
    md += fmt::format("![{}]({})\n\n", alt, name);
    entries.push_back({name, std::move(*bytes), false});
  };
  for (const auto* s : covers) place(s, base::TrimSpace(s->title).empty() ? std::string_view("封面") : std::string_view(s->title));
  for (const auto& para : paragraphs) {
    md += para + "\n\n";
    for (const auto* s : following(para)) place(s, s->title);
  }
  // The Markdown file is left out of "images_zip" alone; the answer below returns the text for
  // both kinds of archive.
  if (req.format != "images_zip") entries.push_back({base + ".md", md, false});
  fs::path path = VTRY(target(base + ".zip"));
  VTRY(ziputil::WriteZip(path, entries));
  return Json{{"ok", true}, {"path", path.string()}, {"markdown", md}};
}

}  // namespace velmora::article
