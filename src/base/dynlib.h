// Shared libraries opened at run time: for libraries that most runs never call, whose pages and
// relocations would otherwise cost memory from the start. A library stays open until
// CloseLibrary.
#pragma once

#include <string>

namespace velmora::base {

// Opens soname with every symbol bound at once and kept out of the global namespace; null, with
// *why saying so, when it cannot be opened.
void* OpenLibrary(const char* soname, std::string* why);
// Closes a library from OpenLibrary: its pages go once no other library needs it. Nothing of it
// (functions, data, objects it made) may be used afterwards.
void CloseLibrary(void* lib);
// The address of name in lib; null, with *why saying so, when lib has no such symbol.
void* LibrarySymbol(void* lib, const char* name, std::string* why);

// LibrarySymbol into a typed slot: false when the symbol is missing.
template <class Fn>
bool BindSymbol(void* lib, const char* name, Fn** slot, std::string* why) {
  *slot = reinterpret_cast<Fn*>(LibrarySymbol(lib, name, why));
  return *slot != nullptr;
}

}  // namespace velmora::base
