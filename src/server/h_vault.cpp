/*
 * Translates HTTP requests on the Markdown vault into calls of the vault library and its results
 * back into JSON. Routes with a body mostly go through withBody, which decodes into a small struct
 * by its field table and then runs the call; the others read the query and wrap the result with
 * json. Each handler builds its vault environment afresh from the server, so no state is kept here
 * between requests. The asset route differs: it writes headers and bytes to the response itself,
 * and chooses between a scaled preview and the original file.
 */
#include "server/h_vault.h"

#include <sys/stat.h>

#include <cstdio>

#include "media/content_type.h"
#include "base/strings.h"
#include "http/static_file.h"
#include "server/local_preview.h"
#include "server/server.h"
#include "server/vault_env.h"
#include "vault/assets.h"
#include "vault/canvas.h"
#include "vault/files.h"
#include "vault/frontmatter.h"
#include "vault/links.h"
#include "vault/notes.h"

namespace velmora::server {

namespace {

// activate is optional so that a missing field can be told from false: vaultAdd takes missing as
// true, and vaultSetRoot does not read it.
struct DirBody {
  std::string dir;
  std::optional<bool> activate;
};
// The unnamed pointer parameter only selects the overload for the body type. The table is a
// function-local static, built on the first call and shared by later requests.
const base::FieldTable<DirBody>& JsonTable(const DirBody*) {
  static const base::FieldTable<DirBody> t("vault.DirBody", {
      base::Field("dir", &DirBody::dir).PathText(),
      base::Field("activate", &DirBody::activate),
  });
  return t;
}

// Used by mkdir, duplicate and reveal; only reveal looks at openFile.
struct PathBody {
  std::string path;
  bool openFile = false;
};
const base::FieldTable<PathBody>& JsonTable(const PathBody*) {
  static const base::FieldTable<PathBody> t("vault.PathBody", {
      base::Field("path", &PathBody::path).PathText(),
      base::Field("openFile", &PathBody::openFile),
  });
  return t;
}

struct RenameBody {
  std::string from, to;
};
const base::FieldTable<RenameBody>& JsonTable(const RenameBody*) {
  static const base::FieldTable<RenameBody> t("vault.RenameBody", {
      base::Field("from", &RenameBody::from).PathText(),
      base::Field("to", &RenameBody::to).PathText(),
  });
  return t;
}

// data is plain Json, so its table entry does not demand an object; vaultWriteCanvas tests that
// itself.
struct CanvasBody {
  std::string path, note;
  Json data;
};
const base::FieldTable<CanvasBody>& JsonTable(const CanvasBody*) {
  static const base::FieldTable<CanvasBody> t("vault.CanvasBody", {
      base::Field("path", &CanvasBody::path).PathText(),
      base::Field("note", &CanvasBody::note).PathText(),
      base::Field("data", &CanvasBody::data),
  });
  return t;
}

// By name, else by the first bytes.
std::string sniffedType(const std::string& path) {
  std::string ct = media::TypeByExtension(std::filesystem::path(path).filename().string());
  if (!ct.empty()) return ct;
  std::string head(512, '\0');
  FILE* f = std::fopen(path.c_str(), "rbe");
  // A file that cannot be opened gives n = 0, so detection runs on an empty string instead of
  // failing the request.
  size_t n = f ? std::fread(head.data(), 1, head.size(), f) : 0;
  if (f) std::fclose(f);
  // Cut to what was read: a 20-byte text would otherwise be judged together with 492 zero bytes
  // and could pass for binary.
  head.resize(n);
  return media::DetectContentType(head);
}

// Passes an error on unchanged and moves a value into the JSON answer, so the vault calls decide
// their own error texts and status codes.
template <class T>
HandlerResult json(base::Result<T> r) {
  if (!r) return base::Fail(r.error());
  return std::optional<Json>(std::move(*r));
}

// The routes with a JSON body: a body that does not decode is the request-format error,
// else the decoded body goes to the domain call.
template <class Body, class Call>
HandlerResult withBody(http::Request& r, Call&& call) {
  Body b;
  // Leaves on a decoding error, so call never sees a half-filled body.
  VTRY(decodeInto(r, b));
  return json(call(b));
}

// The file an asset request names, with its size and time, or nothing when there is none.
std::optional<std::pair<std::string, struct stat>> assetFile(Server& s, http::Request& r) {
  // A failed lookup and a file that vanishes before stat both come back as nothing, which lets the
  // caller give the same 404 for both.
  auto file = vault::FindAsset(vaultEnv(s), r.Query("path"), r.Query("from"));
  if (!file) return std::nullopt;
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(file->string(), st);
}

}  // namespace

HandlerResult vaultTree(Server& s, http::ResponseWriter&, http::Request&) {
  auto env = vaultEnv(s);
  // When the active directory cannot be determined, the request ends here with that error.
  std::string root = VTRY(vault::ActiveVaultDir(env));
  return vault::TreePayload(env, root);
}

HandlerResult vaultSetRoot(Server& s, http::ResponseWriter&, http::Request& r) {
  return withBody<DirBody>(r, [&](const DirBody& b) { return vault::SetRoot(vaultEnv(s), b.dir); });
}

HandlerResult vaultAdd(Server& s, http::ResponseWriter&, http::Request& r) {
  return withBody<DirBody>(r, [&](const DirBody& b) { return vault::AddVault(vaultEnv(s), b.dir, b.activate.value_or(true)); });
}

HandlerResult vaultRemove(Server& s, http::ResponseWriter&, http::Request& r) {
  std::string dir = r.Query("dir");
  // The query wins: with dir=a in the query and "b" in the body, a is removed. The body is read
  // only when the query is blank; if both are blank, RemoveVault receives the blank name and
  // decides.
  if (base::TrimSpace(dir).empty() && !r.body.empty()) {
    // A body that cannot be read counts as blank.
    DirBody b;
    if (decodeInto(r, b)) dir = b.dir;
  }
  return json(vault::RemoveVault(vaultEnv(s), dir));
}

HandlerResult vaultReadFile(Server& s, http::ResponseWriter&, http::Request& r) {
  return json(vault::ReadNote(vaultEnv(s), r.Query("path")));
}

HandlerResult vaultPreview(Server& s, http::ResponseWriter&, http::Request& r) {
  return json(vault::PreviewFile(vaultEnv(s), r.Query("path")));
}

HandlerResult vaultWriteFile(Server& s, http::ResponseWriter&, http::Request& r) {
  return withBody<vault::SaveNoteRequest>(r, [&](const vault::SaveNoteRequest& b) { return vault::SaveNote(vaultEnv(s), b); });
}

HandlerResult vaultDeleteFile(Server& s, http::ResponseWriter&, http::Request& r) {
  return json(vault::DeleteFile(vaultEnv(s), r.Query("path")));
}

HandlerResult vaultMkdir(Server& s, http::ResponseWriter&, http::Request& r) {
  return withBody<PathBody>(r, [&](const PathBody& b) { return vault::MakeDir(vaultEnv(s), b.path); });
}

HandlerResult vaultRename(Server& s, http::ResponseWriter&, http::Request& r) {
  return withBody<RenameBody>(r, [&](const RenameBody& b) { return vault::Rename(vaultEnv(s), b.from, b.to); });
}

HandlerResult vaultDuplicate(Server& s, http::ResponseWriter&, http::Request& r) {
  return withBody<PathBody>(r, [&](const PathBody& b) { return vault::Duplicate(vaultEnv(s), b.path); });
}

HandlerResult vaultDeleteDir(Server& s, http::ResponseWriter&, http::Request& r) {
  return json(vault::DeleteDir(vaultEnv(s), r.Query("path")));
}

HandlerResult vaultReveal(Server& s, http::ResponseWriter&, http::Request& r) {
  PathBody b;
  // Resetting also discards fields decoded before the failure, such as a good path followed by a
  // bad openFile.
  if (!decodeInto(r, b)) b = PathBody{};  // an unreadable body counts as empty
  return json(vault::Reveal(vaultEnv(s), b.path, b.openFile));
}

HandlerResult vaultLinks(Server& s, http::ResponseWriter&, http::Request& r) {
  auto text = vault::LinksView(vaultEnv(s), r.Query("path"));
  if (!text) return base::Fail(text.error());
  // LinksView delivers finished JSON text; RawJSON marks it as such, so it is not encoded again as
  // a string.
  return std::optional<Json>(base::RawJSON(std::move(*text)));
}

HandlerResult vaultLinkify(Server& s, http::ResponseWriter&, http::Request& r) {
  return withBody<vault::LinkifyRequest>(r, [&](const vault::LinkifyRequest& b) { return vault::Linkify(vaultEnv(s), b); });
}

HandlerResult vaultTable(Server& s, http::ResponseWriter&, http::Request& r) {
  // Only the exact value 0 turns recursion off; a missing parameter or "false" still recurses.
  return json(vault::Table(vaultEnv(s), r.Query("dir"), r.Query("recursive") != "0"));
}

HandlerResult vaultPatchFrontmatter(Server& s, http::ResponseWriter&, http::Request& r) {
  return withBody<vault::FrontmatterPatch>(r, [&](const vault::FrontmatterPatch& b) { return vault::PatchNoteFrontmatter(vaultEnv(s), b); });
}

HandlerResult vaultReadCanvas(Server& s, http::ResponseWriter&, http::Request& r) {
  return json(vault::ReadCanvas(vaultEnv(s), r.Query("path"), r.Query("note")));
}

HandlerResult vaultWriteCanvas(Server& s, http::ResponseWriter&, http::Request& r) {
  CanvasBody b;
  VTRY(decodeInto(r, b));
  // An object or null passes, and an absent field leaves data null. An array such as [1] is
  // refused with the same kind of error a field table gives.
  if (!b.data.is_null() && !b.data.is_object())
    return base::Fail(requestFormatError(base::MismatchError("data", base::JsonKind::kObject, b.data)));
  return json(vault::WriteCanvas(vaultEnv(s), b.path, b.note, b.data));
}

HandlerResult vaultDeleteCanvas(Server& s, http::ResponseWriter&, http::Request& r) {
  return json(vault::DeleteCanvas(vaultEnv(s), r.Query("path")));
}

HandlerResult fileVaultAsset(Server& s, http::ResponseWriter& w, http::Request& r) {
  auto file = assetFile(s, r);
  // The answer is written straight to w; returning nullopt says there is no JSON left to send.
  if (!file) {
    http::Error(w, "404 page not found", 404);
    return std::nullopt;
  }
  const auto& [path, st] = *file;
  // Active documents skip the preview, so they can leave only through the code below that sets the
  // sandbox header.
  bool active = isActiveDocumentExt(path);
  if (!active) {
    // Joins seconds and nanoseconds into one stamp: 1700000000 s and 5 ns become
    // 1700000000000000005. The cast to 64 bits comes before the multiplication so that the product
    // fits.
    localFileInfo info{int64_t(st.st_size), int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    // Without a positive w, or when no preview could be served, control falls through to the
    // original file.
    if (int64_t width = qint(r, "w", 0); width > 0 && serveLocalPreview(w, path, info, width)) return std::nullopt;
  }
  // A browser may keep a copy but must revalidate it, so an edited file shows up on the next load.
  w.Header().Set("Cache-Control", "no-cache");
  vault::AssetHeaders h = vault::AssetHeadersFor(path);
  std::string ct = h.contentType.empty() ? sniffedType(path) : h.contentType;
  w.Header().Set("Content-Type", ct);
  // Active documents are sandboxed, and so is any file whose type the table does not give and
  // that is not plainly passive (a type that only comes from the name or the bytes).
  if (h.sandbox || (h.contentType.empty() && !isPassiveContentType(ct))) w.Header().Set("Content-Security-Policy", "sandbox");
  // Comes last because the headers above have to be set before the file is sent.
  http::ServeFile(w, r, path);
  return std::nullopt;
}

}  // namespace velmora::server
