// The route table: every route of the workbench, one line each, with its wrapping.
//   h(s, fn)                      API handlers: the result is written as JSON, errors as error bodies
//   observeMedia(s, label, fn)    the media routes, which write their own answers
//   unwrapped                     the event stream and the front-end route
// A path routes take only with other methods answers 405 (methodNotAllowed). What no route takes
// in any method falls back: under /api/ to a JSON 404, under /files/ to the file routes' 404,
// elsewhere to the front-end page, for GET and HEAD only.
// A route whose handler is not built yet answers 501 "not_implemented" (notImplemented /
// mediaNotImplemented); building it means replacing that name on its line.
#include "article/import.h"
#include "server/h_account.h"
#include "server/h_app.h"
#include "server/h_article.h"
#include "server/h_catalog.h"
#include "server/h_mine.h"
#include "server/h_planning.h"
#include "server/h_chat.h"
#include "server/h_community.h"
#include "server/h_galleries.h"
#include "server/h_generate.h"
#include "server/h_resources.h"
#include "server/h_telemetry.h"
#include "server/h_boot.h"
#include "server/h_docs.h"
#include "server/h_models.h"
#include "server/h_posts.h"
#include "server/h_settings.h"
#include "server/h_autoshare.h"
#include "server/h_publish.h"
#include "server/h_vault.h"
#include "server/h_works.h"
#include "server/h_harnesses.h"
#include "server/h_clipper.h"
#include "server/h_inspirations.h"
#include "server/h_providers.h"
#include "server/h_skills.h"
#include "server/h_update.h"
#include "server/files_remote.h"
#include "server/h_extension_submissions.h"
#include "server/h_plugin_install.h"
#include "server/h_plugins.h"
#include "server/h_obsidian.h"
#include "server/local_preview.h"
#include "server/server.h"

namespace velmora::server {

namespace {

// Routes that carry pictures or file contents as JSON text; every other route takes the default.
constexpr http::BodyLimit kContent{http::kMaxBodyBytes, false};
// A route that takes a file as a multipart form or its content in JSON: a form takes its file's
// own limit and the multipart framing, JSON what the decoder reads; a larger body gets the
// route's own message.
constexpr http::BodyLimit upload(size_t file_bytes) {
  // Gives JSON bodies and forms separate ceilings. For a picture the form may hold 40 << 20 =
  // 41943040 bytes plus the slack. Without the slack, a file of exactly the allowed size would be
  // refused because of the boundaries and part headers around it.
  return {http::kMaxBodyBytes, true, file_bytes + http::kMultipartSlack};
}
// A picture as a file part or as a data URL in JSON (base64 makes 40 MB about 54).
constexpr http::BodyLimit kPictureUpload = upload(size_t{40} << 20);

[[maybe_unused]] HandlerResult mediaNotImplemented(Server& s, http::ResponseWriter& w, http::Request& r) {
  return notImplemented(s, w, r);
}

// Returns the error instead of writing it, so h turns it into the same JSON error body that the
// real API routes give.
HandlerResult apiNotFound(Server&, http::ResponseWriter&, http::Request&) {
  return base::Fail(apiError(404, "没有这个接口", "not_found"));
}

// Installed once for the whole router and wrapped in h, so a wrong method on a /files/ route is
// also answered with a JSON body, unlike an unknown /files/ path.
HandlerResult methodNotAllowed(Server&, http::ResponseWriter&, http::Request& r) {
  return base::Fail(apiError(405, "该地址不接受 " + r.method + " 请求", "method_not_allowed"));
}

}  // namespace

// Builds a complete new table and puts it in place in one step at the end. Handler and guard call
// it when there is no router yet. The handlers keep a reference to this server, so the table must
// not outlive it. Patterns may overlap, and several lines below rely on a fixed word winning over
// a wildcard, whatever their order in the list.
void Server::routes() {
  auto mux = std::make_shared<http::Router>();
  Server& s = *this;
  // Leaving out the limit gives a route the default one. The lambda uses mux by reference, so it
  // must not be called after mux is moved away at the end.
  auto add = [&](std::string_view pattern, http::HandlerFunc fn, http::BodyLimit limit = {}) {
    mux->Handle(pattern, std::move(fn), limit);
  };

  // Core
  add("GET /api/boot", h(s, boot));
  // A browser's EventSource cannot set request headers. That works here because this is a GET, for
  // which the guard also takes the token from the query field t or from the cookie.
  add("GET /api/events", [this](http::ResponseWriter& w, http::Request& r) { events_.serve(w, r); });
  add("GET /api/settings", h(s, getSettings));
  add("PATCH /api/settings", h(s, patchSettings));
  // The guard asks for the token in a header for methods other than GET, HEAD and OPTIONS. An
  // action therefore belongs under POST even when it needs no body; as a GET it would run on the
  // cookie alone.
  add("POST /api/quick/hide", h(s, quickHide));
  add("POST /api/window/main", h(s, windowMain));
  // The guard asks for no token outside /api/ and /files/, except on paths a DSH plugin claimed.
  // The page can thus load before it has a token, and ui must answer only what a caller without
  // one may see.
  mux->Fallback("GET /", [this](http::ResponseWriter& w, http::Request& r) { ui(*this, w, r); });
  // The pattern names no method, so an unknown API address gets the JSON 404 for a POST or DELETE
  // too, where the page fallback above takes only reads.
  mux->Fallback("/api/", h(s, apiNotFound));
  // Written as plain text straight to the response, since callers of file addresses expect a file
  // and not a JSON error body.
  mux->Fallback("/files/", [](http::ResponseWriter& w, http::Request&) { http::Error(w, "404 page not found", 404); });
  mux->MethodNotAllowed(h(s, methodNotAllowed));

  // Reference resources
  add("GET /api/resources/summary", h(s, resSummary));
  add("GET /api/resources/community", h(s, resCommunity));
  add("GET /api/resources/ranking", h(s, resRanking));
  add("POST /api/resources/community/{code}/unlock", h(s, resCommunityUnlock));
  add("GET /api/resources/styles", h(s, resStyles));
  add("GET /api/resources/styles/{id}", h(s, resStyle));
  add("GET /api/resources/styles/{id}/similar", h(s, resSimilar));
  add("GET /api/resources/layouts", h(s, resLayouts));
  add("GET /api/resources/colors", h(s, resColors));
  add("GET /api/resources/tones", h(s, resTones));
  add("GET /api/resources/assets", h(s, resAssets));
  add("GET /api/resources/random", h(s, resRandom));
  // The trailing slash makes this cover all paths below /files/pack/, while /files/local on the
  // next line is one exact address. The label given to observeMedia is a fixed text and does not
  // follow the file asked for.
  add("GET /files/pack/", observeMedia(s, "GET /files/pack", filePack));
  add("GET /files/local", observeMedia(s, "GET /files/local", fileLocal));

  // AI back ends
  add("GET /api/harnesses", h(s, harnessesList));
  add("POST /api/harnesses/rescan", h(s, harnessesRescan));
  // The shape is that of the {id} actions, and only the last word keeps it apart. An action called
  // reset under {id} would also match this address, with the id "session".
  add("POST /api/harnesses/session/reset", h(s, harnessesSessionReset));
  add("GET /api/harnesses/{id}/models", h(s, harnessesModels));
  add("PUT /api/harnesses/{id}", h(s, harnessesSave));
  add("DELETE /api/harnesses/{id}", h(s, harnessesDelete));
  add("POST /api/harnesses/{id}/test", h(s, harnessesTest));
  add("POST /api/providers", h(s, providersSave));
  add("DELETE /api/providers/{id}", h(s, providersDelete));
  add("POST /api/providers/{id}/models", h(s, providersModels));
  add("POST /api/providers/{id}/test", h(s, providersTest));

  // Generation
  add("POST /api/prompt", h(s, promptPreview));
  add("GET /api/models", h(s, models));
  add("POST /api/quote", h(s, quote));
  // The larger limit is tied to this line and not to the handler. Without kContent the body would
  // be held to the default limit before generate could look at it.
  add("POST /api/generate", h(s, generate), kContent);
  add("POST /api/inspirations/materialize-refs", h(s, materializeRefs));

  // Works and documents
  add("GET /files/remote", observeMedia(s, "GET /files/remote", fileRemote));
  add("GET /api/docs/{kind}", h(s, docsList));
  add("GET /api/docs/{kind}/{id}", h(s, docGet));
  // Saving carries the document itself and gets the content limit; reading and deleting name it in
  // the path and keep the default.
  add("PUT /api/docs/{kind}/{id}", h(s, docPut), kContent);
  add("DELETE /api/docs/{kind}/{id}", h(s, docDelete));
  add("POST /api/canvas/sync", h(s, canvasSync), kContent);
  add("GET /api/posts", h(s, postsList));
  add("POST /api/posts", h(s, postCreate), kContent);
  // The word assemble is reserved for POST only: a GET of /api/posts/assemble matches the {id}
  // route below and looks for a post with the id "assemble".
  add("POST /api/posts/assemble", h(s, postsAssemble), kContent);
  add("GET /api/posts/{id}", h(s, postGet));
  add("PUT /api/posts/{id}", h(s, postPut), kContent);
  add("DELETE /api/posts/{id}", h(s, postDelete));
  add("POST /api/posts/{id}/export", h(s, postExport));
  add("GET /api/works", h(s, works));
  add("GET /api/works/{id}", h(s, work));
  add("PATCH /api/works/{id}", h(s, workPatch));
  add("DELETE /api/works/{id}", h(s, workDelete));
  add("POST /api/works/{id}/export", h(s, workExport));
  add("POST /api/works/{id}/refetch", h(s, workRefetch));
  add("POST /api/works/{id}/reveal", h(s, workReveal));
  // The id here belongs to a single image, unlike the /api/works/{id} routes above, which act on a
  // whole work.
  add("POST /api/images/{id}/retry", h(s, imageRetry));
  add("POST /api/images/{id}/cancel", h(s, imageCancel));
  add("POST /api/images/{id}/copy", h(s, imageCopy));
  add("GET /api/queue", h(s, queueStatus));
  // The guard goes by the method and not by what a handler does, so this inspection also needs the
  // token header, just as the switch does.
  add("POST /api/settings/works-dir/inspect", h(s, worksDirInspect));
  add("POST /api/settings/works-dir/switch", h(s, worksDirSwitch));

  // Skills
  add("GET /api/skills", h(s, skillList));
  add("GET /api/skills/market", h(s, skillMarketList));
  add("POST /api/skills/market/sources", h(s, skillMarketAddSource));
  add("DELETE /api/skills/market/sources/{id}", h(s, skillMarketRemoveSource));
  // Has the same shape as the {id} actions below. An install action under /api/skills/{id}/ would
  // overlap with it for the id "market".
  add("POST /api/skills/market/install", h(s, skillMarketInstall));
  add("GET /api/skills/discover", h(s, skillDiscover));
  add("POST /api/skills/import-local", h(s, skillImportLocal));
  // Takes a form or JSON, with the form's ceiling derived from the skill code's own constant, so a
  // changed file limit reaches the route without an edit here.
  add("POST /api/skills/install", h(s, skillInstall), upload(kSkillFileBytes));
  add("POST /api/skills/check-updates", h(s, skillCheckUpdates));
  add("POST /api/skills/{id}/update", h(s, skillUpdate));
  add("PATCH /api/skills/{id}", h(s, skillPatch), kContent);
  add("DELETE /api/skills/{id}", h(s, skillRemove));

  // Planning assistants
  add("GET /api/host/models", h(s, hostModelsList));
  add("POST /api/host/models/chat", h(s, hostModelsChat), kContent);
  add("POST /api/prompt/expand", h(s, expandTheme));
  add("POST /api/create/inspiration-themes", h(s, createInspirationThemes));
  add("POST /api/studio/chat-plan", h(s, studioChatPlan));
  add("POST /api/series/plan", h(s, seriesPlan));
  add("POST /api/canvas/assistant", h(s, canvasAssistant));
  add("POST /api/canvas/copy", h(s, canvasCopy));

  // Chat agent
  add("POST /api/chat/turn", h(s, chatTurn), kContent);

  // Inspiration library
  add("GET /api/inspirations", h(s, inspirationsList));
  add("POST /api/inspirations", h(s, inspirationsCreate), kContent);
  add("POST /api/inspirations/fetch-url", h(s, inspirationsFetchURL));
  add("POST /api/inspirations/folders", h(s, inspirationsFolderCreate));
  // PATCH and DELETE on this address also fit the card routes with {id} further down, as the id
  // "folders". The fixed word has to win, or renaming a folder would reach inspirationsPatch.
  add("PATCH /api/inspirations/folders", h(s, inspirationsFolderRename));
  add("DELETE /api/inspirations/folders", h(s, inspirationsFolderDelete));
  add("POST /api/inspirations/batch-folder", h(s, inspirationsBatchFolder));
  add("POST /api/inspirations/batch-delete", h(s, inspirationsBatchDelete));
  add("PATCH /api/inspirations/{id}", h(s, inspirationsPatch), kContent);
  add("DELETE /api/inspirations/{id}", h(s, inspirationsDelete));
  // The guard compares the two clip addresses as literal text to give them CORS headers and accept
  // the clipper's token. Renaming either route here without changing the guard would shut the
  // clipper out.
  add("GET /api/inspirations/clip/ping", h(s, inspirationsClipPing));
  // The browser's OPTIONS preflight is answered with 204 in the guard and does not reach this
  // table, so no OPTIONS route is needed. Clipped content comes inside the JSON, hence the larger
  // limit.
  add("POST /api/inspirations/clip", h(s, inspirationsClip), kContent);
  add("POST /api/inspirations/{id}/refetch-image", h(s, inspirationsRefetchImage));
  add("POST /api/inspirations/{id}/organize", h(s, inspirationsOrganize));
  // This is not one of the clip addresses, so the clipper's own token cannot rotate itself. The
  // guard reads the token from the settings on each clip request, so a stored new one counts from
  // the next request.
  add("POST /api/settings/clip-token/rotate", h(s, clipTokenRotate));
  add("POST /api/settings/clipper/prepare", h(s, clipperPrepare));

  // Personal resources
  add("GET /api/mine/asset-categories", h(s, mineAssetCategoriesList));
  add("POST /api/mine/asset-categories", h(s, mineAssetCategorySave));
  // Also fits DELETE /api/mine/{kind}/{id} with the kind "asset-categories". The fixed word must
  // win, and no resource kind may take that name.
  add("DELETE /api/mine/asset-categories/{key}", h(s, mineAssetCategoryDelete));
  add("GET /api/mine/{kind}", h(s, mineList));
  add("POST /api/mine/{kind}", h(s, minePut), kContent);
  add("DELETE /api/mine/{kind}/{id}", h(s, mineDelete));
  // Comes after POST /api/mine/{kind}, which it also matches with the kind "sync", so it is
  // reached only because the fixed word wins. The same goes for analyze, suggest-name and upload
  // below.
  add("POST /api/mine/sync", h(s, mineSync));
  add("POST /api/mine/recipes/sync", h(s, mineRecipesSync));
  add("POST /api/mine/{kind}/{id}/publish", h(s, minePublish));
  add("POST /api/mine/analyze", h(s, mineAnalyze), kContent);
  add("POST /api/mine/suggest-name", h(s, mineSuggestName), kContent);
  // Two addresses share one handler and one picture limit. A change to uploadImage or to its limit
  // has to suit both the personal resources and the image import.
  add("POST /api/mine/upload", h(s, uploadImage), kPictureUpload);
  add("POST /api/images/import", h(s, uploadImage), kPictureUpload);

  // Account, community and auto-share
  add("POST /api/works/{id}/publish", h(s, workPublish), kContent);
  add("POST /api/inspirations/{id}/publish", h(s, inspirationsPublish), kContent);
  add("POST /api/inspirations/sync-published", h(s, inspirationsSyncPublished));
  add("GET /api/deeplink/pending", h(s, pendingDeepLinkGet));
  add("GET /api/account", h(s, account));
  add("POST /api/account/login", h(s, loginStart));
  // Shares its address with the POST that starts a login: the method alone tells starting from
  // asking how it stands. Cancelling has an address of its own.
  add("GET /api/account/login", h(s, loginStatus));
  add("POST /api/account/login/cancel", h(s, loginCancel));
  add("POST /api/account/logout", h(s, logout));
  add("GET /api/account/balance", h(s, balance));
  add("POST /api/account/checkin", h(s, accountCheckin));
  add("GET /api/account/level", h(s, accountLevel));
  add("GET /api/site/collections", h(s, siteCollections));
  add("POST /api/site/collections/toggle", h(s, siteCollectionsToggle));
  add("POST /api/site/interactions/like", h(s, siteInteractionsLike));
  add("GET /api/site/history", h(s, siteHistory));
  add("GET /api/site/discover", h(s, siteDiscover));
  add("GET /api/site/works/{id}", h(s, siteWorkDetail));
  add("POST /api/site/works/{id}/unlock", h(s, siteWorkUnlock));
  add("GET /api/site/inspirations", h(s, siteInspirationsFeed));
  add("GET /api/site/inspirations/{id}", h(s, siteInspirationDetail));
  add("POST /api/site/inspirations/{id}/unlock", h(s, siteInspirationUnlock));
  add("GET /api/site/inspirations/{id}/comments", h(s, siteInspirationCommentsList));
  add("POST /api/site/inspirations/{id}/comments", h(s, siteInspirationCommentCreate));
  add("GET /api/site/creator-earnings", h(s, siteCreatorEarnings));
  add("POST /api/site/history/{id}/download", h(s, siteHistoryDownload));
  add("POST /api/open", h(s, open));
  add("GET /api/auto-share", h(s, autoShareList));
  add("GET /api/auto-share/scan-preview", h(s, autoShareScanPreview));
  add("POST /api/auto-share/scan", h(s, autoShareScanNow));
  add("POST /api/auto-share/skip-all", h(s, autoShareSkipAll));
  add("POST /api/auto-share/{id}/skip", h(s, autoShareSkip));
  add("POST /api/auto-share/{id}/now", h(s, autoSharePublishNow));
  add("POST /api/auto-share/{id}/retry", h(s, autoShareRetry));
  // The word history also fits the {id} of the next line. If the wildcard won, clearing the
  // history would become the deletion of one item called "history".
  add("DELETE /api/auto-share/history", h(s, autoShareClearHistory));
  add("DELETE /api/auto-share/{id}", h(s, autoShareDeleteItem));

  // Articles and vault
  add("GET /files/vault-asset", observeMedia(s, "GET /files/vault-asset", fileVaultAsset));
  add("POST /api/article/plan", h(s, articlePlan), kContent);
  add("POST /api/article/edit", h(s, articleEdit), kContent);
  // The form limit is the article module's own constant plus the framing, so the importer's limit
  // and the route's stay in step.
  add("POST /api/article/import", h(s, articleImport), upload(article::kMaxUploadBytes));
  add("POST /api/article/export", h(s, articleExport), kContent);
  add("POST /api/article/export/reveal", h(s, articleExportReveal));
  add("GET /api/article/vault/tree", h(s, vaultTree));
  add("POST /api/article/vault/root", h(s, vaultSetRoot));
  add("POST /api/article/vault/vaults", h(s, vaultAdd));
  // The pattern has no {id}, so the handler must learn from the rest of the request which vault to
  // remove. The file and folder routes below also name no target in their path.
  add("DELETE /api/article/vault/vaults", h(s, vaultRemove));
  add("GET /api/article/vault/file", h(s, vaultReadFile));
  add("GET /api/article/vault/preview", h(s, vaultPreview));
  // Writing a note carries its whole text and so takes the content limit, as does the canvas PUT
  // below. The frontmatter PATCH keeps the default.
  add("PUT /api/article/vault/file", h(s, vaultWriteFile), kContent);
  add("DELETE /api/article/vault/file", h(s, vaultDeleteFile));
  add("POST /api/article/vault/mkdir", h(s, vaultMkdir));
  add("POST /api/article/vault/rename", h(s, vaultRename));
  add("POST /api/article/vault/duplicate", h(s, vaultDuplicate));
  add("DELETE /api/article/vault/dir", h(s, vaultDeleteDir));
  add("POST /api/article/vault/reveal", h(s, vaultReveal));
  add("GET /api/article/vault/links", h(s, vaultLinks));
  add("POST /api/article/vault/links/linkify", h(s, vaultLinkify));
  add("GET /api/article/vault/table", h(s, vaultTable));
  add("PATCH /api/article/vault/frontmatter", h(s, vaultPatchFrontmatter));
  add("GET /api/article/vault/canvas", h(s, vaultReadCanvas));
  add("PUT /api/article/vault/canvas", h(s, vaultWriteCanvas), kContent);
  add("DELETE /api/article/vault/canvas", h(s, vaultDeleteCanvas));

  // Galleries
  add("GET /api/galleries", h(s, galleryList));
  add("GET /api/galleries/market", h(s, galleryMarketList));
  add("POST /api/galleries/market/sources", h(s, galleryMarketAddSource));
  add("DELETE /api/galleries/market/sources/{id}", h(s, galleryMarketRemoveSource));
  add("POST /api/galleries/market/install", h(s, galleryPacksInstall));
  add("POST /api/galleries/market/{id}/uninstall", h(s, galleryPackUninstall));
  // The packs addresses are second names for the market ones above and lead to the same three
  // handlers. A change to galleryMarketList, galleryPacksInstall or galleryPackUninstall shows
  // under both names.
  add("GET /api/galleries/packs", h(s, galleryMarketList));
  add("POST /api/galleries/packs/install", h(s, galleryPacksInstall));
  add("POST /api/galleries/packs/{id}/uninstall", h(s, galleryPackUninstall));
  add("GET /api/galleries/{kind}/items", h(s, galleryItems));
  add("GET /api/galleries/{kind}/items/{id}", h(s, galleryItem));
  // Lies under /api/ but writes picture bytes itself, so it is wrapped in observeMedia and not in
  // h. The label leaves out kind and id, so all gallery pictures are observed under one name.
  add("GET /api/galleries/{kind}/items/{id}/image", observeMedia(s, "GET /api/galleries/image", galleryItemImage));
  add("POST /api/galleries/{kind}/items/{id}/materialize", h(s, galleryItemMaterialize));

  // Plugins and dsh bridge
  add("GET /api/host/skills", h(s, hostSkillsList));
  add("GET /api/host/skills/{id}", h(s, hostSkillGet));
  add("POST /api/host/pick-directory", h(s, hostPickDirectory));
  add("POST /api/host/galleries/register", h(s, hostGalleryRegister), kContent);
  add("DELETE /api/host/galleries/{kind}", h(s, hostGalleryUnregister));
  // The guard answers 404 for a path here that CleanURLPath would change, so the handler gets the
  // path in the form that was checked.
  add("GET /files/plugin/{id}/", observeMedia(s, "GET /files/plugin", pluginFile));
  // An address such as /files/plugin/a/~t/k/x.js fits the line above as well, with "~t/k/x.js" as
  // the file. The more specific pattern must win for pluginFrameFile to be reached. The shared
  // label keeps the token out of the name used for observing.
  add("GET /files/plugin/{id}/~t/{token}/", observeMedia(s, "GET /files/plugin", pluginFrameFile));
  add("GET /files/dsh-client/{id}", observeMedia(s, "GET /files/dsh-client", dshClientFile));
  add("GET /files/market-icon", observeMedia(s, "GET /files/market-icon", marketIcon));
  add("GET /api/plugins", h(s, pluginList));
  add("GET /api/plugins/updates", h(s, pluginUpdatesSummary));
  add("POST /api/plugins/check", h(s, pluginCheckUpdates));
  add("POST /api/plugins/update", h(s, pluginUpdateAll));
  // One segment longer than the update-all route above, so the two cannot be confused, even for a
  // plugin whose id is "update".
  add("POST /api/plugins/{id}/update", h(s, pluginUpdateOne));
  add("GET /api/plugins/dsh/discover", h(s, pluginDSHDiscover));
  add("GET /api/plugins/dsh/status", h(s, pluginDSHStatus));
  add("GET /api/plugins/market", h(s, pluginMarketList));
  add("POST /api/plugins/market/sources", h(s, pluginMarketAddSource));
  add("DELETE /api/plugins/market/sources/{id}", h(s, pluginMarketRemoveSource));
  add("POST /api/plugins/market/install", h(s, pluginMarketInstall));
  add("PATCH /api/plugins/{id}", h(s, pluginPatch));
  add("POST /api/plugins/install", h(s, pluginInstall));
  add("DELETE /api/plugins/{id}", h(s, pluginRemove));
  // A sandboxed frame sends the origin "null". The guard refuses such a POST unless its
  // X-Velmora-Token header holds a frame token that pluginFrameScope accepts for the request.
  add("POST /api/plugins/{id}/call", h(s, pluginCall), kContent);
  add("POST /api/extensions/submissions/inspect", h(s, extensionSubmissionInspect));
  add("POST /api/extensions/submissions", h(s, extensionSubmissionCreate), kContent);
  add("GET /api/extensions/submissions/mine", h(s, extensionSubmissionMine));

  // Obsidian plugins
  add("GET /api/article/obsidian/plugins", h(s, obsidianPlugins));
  add("GET /api/article/obsidian/discover", h(s, obsidianDiscover));
  add("GET /api/article/obsidian/market", h(s, obsidianMarket));
  add("POST /api/article/obsidian/market/sources", h(s, obsidianMarketAddSource));
  add("DELETE /api/article/obsidian/market/sources/{id}", h(s, obsidianMarketRemoveSource));
  // Uses the same form-or-JSON rule as the skill install, with the limit taken from the Obsidian
  // code's own constant.
  add("POST /api/article/obsidian/install", h(s, obsidianInstall), upload(kObsidianZipBytes));
  add("POST /api/article/obsidian/import-batch", h(s, obsidianImportBatch));
  add("PATCH /api/article/obsidian/plugins/{id}", h(s, obsidianPatch));
  add("DELETE /api/article/obsidian/plugins/{id}", h(s, obsidianDelete));
  add("GET /api/article/obsidian/plugins/{id}/bundle", h(s, obsidianBundle));
  add("GET /api/article/obsidian/plugins/{id}/data", h(s, obsidianReadData));
  add("PUT /api/article/obsidian/plugins/{id}/data", h(s, obsidianWriteData), kContent);
  add("GET /api/article/obsidian/secrets", h(s, obsidianSecretGet));
  add("PUT /api/article/obsidian/secrets", h(s, obsidianSecretSet));
  add("GET /api/article/obsidian/vault/list", h(s, obsidianVaultList));
  // Reading, writing and deleting share this address and differ only by method; of the three, only
  // the PUT carries file content and gets the larger limit.
  add("GET /api/article/obsidian/vault/raw", h(s, obsidianVaultRead));
  add("PUT /api/article/obsidian/vault/raw", h(s, obsidianVaultWrite), kContent);
  add("DELETE /api/article/obsidian/vault/raw", h(s, obsidianVaultDelete));
  add("POST /api/article/obsidian/request", h(s, obsidianRequest), kContent);
  add("POST /api/article/obsidian/desktop/fs", h(s, obsidianDesktopFS), kContent);
  // Takes the default body limit, unlike the file-system call above, which may carry file
  // contents. As a POST it gets past the guard only with a token in the X-Velmora-Token header.
  add("POST /api/article/obsidian/desktop/spawn", h(s, obsidianDesktopSpawn));

  // Updates, telemetry and app
  add("GET /api/update", h(s, updateStatus));
  add("POST /api/update/check", h(s, updateCheck));
  add("POST /api/update/download", h(s, updateDownload));
  add("POST /api/update/apply", h(s, updateApply));
  add("POST /api/update/resources", h(s, updateResources));
  add("GET /api/telemetry/inspect", h(s, telemetryInspect));
  add("POST /api/telemetry/event", h(s, telemetryEvent));
  // A link or picture pointing here sends a GET, which is answered with 405 and does not quit the
  // program.
  add("POST /api/app/quit", h(s, appQuit));

  // From here on the table is const. It is filled completely before it becomes visible, so no
  // request can meet a half-built one.
  std::shared_ptr<const http::Router> next = std::move(mux);
  // The lock covers just the swap, not the building, so requests are hardly held up. It is
  // declared after next and therefore released first: the old table, which next holds after the
  // swap, is let go outside the lock.
  std::unique_lock<std::shared_mutex> l(swapMu_);
  mux_.swap(next);
}

}  // namespace velmora::server
