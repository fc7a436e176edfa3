/*
 * Wraps dlopen, dlsym and dlclose, reporting failure by a null result and, when why is given, a
 * text.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

namespace velmora::base {

void* OpenLibrary(const char* soname, std::string* why) {
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h && why) {
    const char* e = dlerror();
    *why = e ? e : soname;
  }
  return h;
}

void CloseLibrary(void* lib) {
  if (lib) dlclose(lib);
}

void* LibrarySymbol(void* lib, const char* name, std::string* why) {
  // A null lib is reported like a missing symbol.
  void* p = lib ? dlsym(lib, name) : nullptr;
  if (!p && why) {
    why->assign("no symbol ");
    why->append(name);
  }
  return p;
}

}  // namespace velmora::base
