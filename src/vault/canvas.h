// Canvas boards (JSON Canvas 1.0 files): free-standing ".canvas" files anywhere in the vault and
// one board per note under ".velmora/boards/". The server keeps whatever the board editor puts in.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "vault/roots.h"

namespace velmora::vault {

base::Result<base::Json> ReadCanvas(const VaultEnv& env, const std::string& path, const std::string& note);
// data: an object or null.
base::Result<base::Json> WriteCanvas(const VaultEnv& env, const std::string& path, const std::string& note,
                                     const base::Json& data);
base::Result<base::Json> DeleteCanvas(const VaultEnv& env, const std::string& path);
// The written form: sorted keys, two-blank indentation, HTML-escaped strings, final LF.
std::string CanvasText(const base::Json& data);

}  // namespace velmora::vault
