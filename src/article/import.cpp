#include "article/import.h"

#include <expat.h>
#include <re2/re2.h>

#include <cstdint>
#include <vector>

#include "article/plan_contract.h"
#include "base/strings.h"
#include "inspirations/fetch_guard.h"
#include "inspirations/html_meta.h"
#include "netutil/url.h"
#include "ziputil/ziputil.h"

namespace velmora::article {

using base::Json;

namespace {

base::Error badRequest(std::string msg) { return base::Error(std::move(msg), base::ErrorKind::kInvalidArgument); }

// Word's namespaces, transitional and strict, and the markup-compatibility one; expat hands
// element names over as "namespace" + kNsSep + "local name".
constexpr char kNsSep = '\x01';
constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kWordStrictNs = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr std::string_view kCompatNs = "http://schemas.openxmlformats.org/markup-compatibility/2006";

struct DocxReader {
  std::string text;
  bool refused = false;
  XML_Parser parser = nullptr;
  // What each open element is, so that text is only taken from runs.
  enum Kind : uint8_t { kOther, kRun, kText, kFallback };
  std::vector<Kind> open;
  int inFallback = 0;  // open mc:Fallback elements: a second copy of what the mc:Choice holds
  int inText = 0;      // open w:t elements of a run
};

struct QName {
  std::string_view ns, local;
};
QName splitName(const XML_Char* name) {
  std::string_view n(name);
  size_t sep = n.find(kNsSep);
  if (sep == std::string_view::npos) return {{}, n};
  return {n.substr(0, sep), n.substr(sep + 1)};
}
bool isWord(std::string_view ns) { return ns == kWordNs || ns == kWordStrictNs; }

// Text comes only from runs: w:t gives its characters, w:tab a tab, w:br and w:cr a line
// break. Everything else (picture offsets, alignment values, field codes, deleted text) is
// markup, not article text; a w:tab outside a run is a tab stop definition.
void onStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* r = static_cast<DocxReader*>(data);
  QName q = splitName(name);
  DocxReader::Kind kind = DocxReader::kOther;
  bool inRun = !r->open.empty() && r->open.back() == DocxReader::kRun;
  if (q.ns == kCompatNs && q.local == "Fallback") {
    kind = DocxReader::kFallback;
    r->inFallback++;
  } else if (isWord(q.ns)) {
    if (q.local == "r") {
      kind = DocxReader::kRun;
    } else if (inRun && q.local == "t") {
      kind = DocxReader::kText;
      r->inText++;
    } else if (inRun && r->inFallback == 0) {
      if (q.local == "tab") r->text += '\t';
      else if (q.local == "br" || q.local == "cr") r->text += '\n';
    }
  }
  r->open.push_back(kind);
}

void onEnd(void* data, const XML_Char* name) {
  auto* r = static_cast<DocxReader*>(data);
  if (!r->open.empty()) {
    if (r->open.back() == DocxReader::kFallback) r->inFallback--;
    if (r->open.back() == DocxReader::kText) r->inText--;
    r->open.pop_back();
  }
  QName q = splitName(name);
  if (r->inFallback == 0 && isWord(q.ns) && q.local == "p") r->text += "\n\n";
}

void onText(void* data, const XML_Char* s, int len) {
  auto* r = static_cast<DocxReader*>(data);
  if (r->inText > 0 && r->inFallback == 0) r->text.append(s, size_t(len));
}

// Word documents carry no DTD; one that does is refused before any entity could be declared.
void onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* r = static_cast<DocxReader*>(data);
  r->refused = true;
  XML_StopParser(r->parser, XML_FALSE);
}

void onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                  const XML_Char*, const XML_Char*) {
  auto* r = static_cast<DocxReader*>(data);
  r->refused = true;
  XML_StopParser(r->parser, XML_FALSE);
}

int onExternalEntity(XML_Parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
  return XML_STATUS_ERROR;
}

const RE2& titleRe() {
  static const RE2 re("(?is)<title[^>]*>(.*?)</title>");
  return re;
}
const RE2& scriptRe() {
  static const RE2 re("(?is)<(script|style)[^>]*>.*?</(script|style)>");
  return re;
}
const RE2& tagRe() {
  static const RE2 re("<[^>]+>");
  return re;
}

// The block-ending tags that become line breaks, in one left-to-right pass.
std::string breakBlocks(std::string_view s) {
  static const std::pair<std::string_view, std::string_view> kBreaks[] = {
      {"</p>", "\n\n"}, {"<br>", "\n"}, {"<br/>", "\n"}, {"</h1>", "\n\n"}, {"</h2>", "\n\n"}, {"</h3>", "\n\n"}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    bool hit = false;
    if (s[i] == '<') {
      for (const auto& [from, to] : kBreaks) {
        if (s.compare(i, from.size(), from) == 0) {
          out += to;
          i += from.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += s[i++];
  }
  return out;
}

std::string lowerExt(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return "";
  return base::AsciiLower(name.substr(dot));
}

}  // namespace

base::Result<std::string> extractDocxText(std::string_view docx) {
  auto src = ziputil::Source::Memory(docx);
  auto entries = ziputil::ListEntries(src);
  if (!entries) return base::Fail(entries.error());
  bool found = false;
  for (const auto& e : *entries)
    if (!e.Dir && e.Name == "word/document.xml") found = true;
  if (!found) return base::Fail(base::Error("未在压缩包中找到 word/document.xml"));
  auto xml = ziputil::ReadEntry(src, "word/document.xml", int64_t(kMaxDocxBytes));
  if (!xml) return base::Fail(xml.error());

  DocxReader r;
  r.parser = XML_ParserCreateNS("UTF-8", kNsSep);
  if (!r.parser) return base::Fail(base::Error("XML 解析器创建失败"));
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(r.parser, onText);
  XML_SetStartDoctypeDeclHandler(r.parser, onDoctype);
  XML_SetEntityDeclHandler(r.parser, onEntityDecl);
  XML_SetExternalEntityRefHandler(r.parser, onExternalEntity);
  XML_SetParamEntityParsing(r.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  // A fault of the XML ends the text where it stands; the text read so far is kept.
  (void)XML_Parse(r.parser, xml->data(), int(xml->size()), XML_TRUE);
  XML_ParserFree(r.parser);
  if (r.refused) return base::Fail(base::Error("文档包含 DTD 或实体声明，已拒绝"));
  return std::string(base::TrimSpace(r.text));
}

PageText stripHTMLArticle(std::string_view page) {
  PageText out;
  std::string title;
  if (RE2::PartialMatch(page, titleRe(), &title)) {
    RE2::GlobalReplace(&title, tagRe(), "");
    out.title = std::string(base::TrimSpace(inspirations::DecodeHTMLEntities(title)));
  }
  std::string body(page);
  RE2::GlobalReplace(&body, scriptRe(), "\n");
  body = breakBlocks(body);
  RE2::GlobalReplace(&body, tagRe(), "");
  body = inspirations::DecodeHTMLEntities(body);
  out.text = base::Join(splitParagraphs(body), "\n\n");
  return out;
}

base::Result<Json> importUpload(std::string_view filename, std::string_view bytes) {
  std::string ext = lowerExt(filename);
  std::string title(filename.substr(0, filename.size() - ext.size()));
  // Any upload is read up to its cap; of a Word file only the document part has a cap of its own
  // (its pictures may take the rest).
  if (bytes.size() > kMaxUploadBytes) return base::Fail(badRequest("上传文件超过 30MB 上限"));
  if (ext == ".docx") {
    auto text = extractDocxText(bytes);
    if (!text) return base::Fail(badRequest("DOCX 解析失败：" + text.error().message()));
    return Json{{"title", title}, {"content", *text}};
  }
  return Json{{"title", title}, {"content", base::ToValidUTF8(bytes)}};
}

base::Result<Json> importPage(const ArticleEnv& env, const base::Context& ctx, const std::string& url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
    return base::Fail(badRequest("文章链接必须以 http:// 或 https:// 开头"));
  auto parsed = netutil::ParseURL(url);
  if (!parsed || parsed->host.empty() || url.find_first_of(" \t\r\n") != std::string::npos)
    return base::Fail(badRequest("文章链接无效：" + url));
  // The page's own address is judged by name first, as the link reader does; its addresses and
  // every redirect are judged by the guarded client.
  if (auto st = inspirations::validatePublicHTTPURL(&*parsed); !st) return base::Fail(badRequest(st.error().message()));
  netutil::Request req;
  req.url = url;
  netutil::SetHeader(req.headers, "User-Agent", "Mozilla/5.0 VelmoraClient");
  req.max_body = int64_t(kMaxPageBytes) + 1;
  req.truncate_body = true;
  auto got = env.pageClient->Do(ctx, std::move(req));
  if (!got) {
    // Refusals of the guard are the user's to fix (400 in their words); other transport errors
    // stay as they were.
    const auto* te = got.error().As<netutil::TransportError>();
    std::string text = inspirations::guardErrorText(got.error());
    if ((te && te->refused_address) || text != got.error().message()) return base::Fail(badRequest(text));
    return base::Fail(got.error());
  }
  netutil::Response resp = std::move(*got);
  if (resp.body.size() > kMaxPageBytes) return base::Fail(badRequest("网页内容超过 4MB 上限"));
  PageText p = stripHTMLArticle(resp.body);
  return Json{{"title", p.title}, {"content", p.text}};
}

}  // namespace velmora::article
