// Routes of the Markdown vault under /api/article/vault/ and the vault asset route.
#pragma once

#include "server/api.h"

namespace velmora::server {

// Works on the active vault and takes no parameters.
HandlerResult vaultTree(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult vaultSetRoot(Server& s, http::ResponseWriter& w, http::Request& r);
// Also makes the added vault the active one unless the body says "activate": false.
HandlerResult vaultAdd(Server& s, http::ResponseWriter& w, http::Request& r);
// Takes dir from the query, or from a JSON body when the query is blank.
HandlerResult vaultRemove(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult vaultReadFile(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult vaultPreview(Server& s, http::ResponseWriter& w, http::Request& r);
// As in the other routes that require a body, one that does not decode ends the request before the
// vault is touched.
HandlerResult vaultWriteFile(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult vaultDeleteFile(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult vaultMkdir(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult vaultRename(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult vaultDuplicate(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult vaultDeleteDir(Server& s, http::ResponseWriter& w, http::Request& r);
// The exception among the body routes: an unreadable body stands for an empty path with openFile
// false.
HandlerResult vaultReveal(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult vaultLinks(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult vaultLinkify(Server& s, http::ResponseWriter& w, http::Request& r);
// Includes subfolders unless recursive=0 is given.
HandlerResult vaultTable(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult vaultPatchFrontmatter(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult vaultReadCanvas(Server& s, http::ResponseWriter& w, http::Request& r);
// "data" has to be an object or null; other kinds are a request-format error.
HandlerResult vaultWriteCanvas(Server& s, http::ResponseWriter& w, http::Request& r);
HandlerResult vaultDeleteCanvas(Server& s, http::ResponseWriter& w, http::Request& r);
// A media handler: the file itself (or a preview), else a plain-text 404.
HandlerResult fileVaultAsset(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace velmora::server
