// The data root: the one folder that holds the workbench's own data (database, settings, caches,
// installed extensions, updates and, by default, the works). Chosen once per process; nothing here
// ever fails: each step that cannot be taken falls back to the next choice.
#pragma once

#include <string>

namespace velmora::appdir {

// The data root. Chosen on the first call (VELMORA_HOME when set and not empty, else the default
// choice) and the same for the life of the process; the folder is created mode 0700, and an
// existing one that others may read is tightened to 0700 (failures ignored).
std::string Root();

std::string DBPath();    // <root>/db.sqlite
std::string Settings();  // <root>/settings.json
// The default works folder: ~/Pictures/Velmora作品 when ~/Pictures exists, else <root>/works.
// Not created here.
std::string DefaultWorks();

// Folders below the root, created (with parents, mode 0755) on every call; failures ignored.
std::string Cache();
std::string Galleries();
std::string Library();
std::string ObsidianPlugins();
std::string Plugins();
std::string Resources();
std::string Skills();
std::string Updates();

}  // namespace velmora::appdir
