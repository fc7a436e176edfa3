// Shared libraries opened at run time: for libraries that most runs never call, whose pages and
// relocations would otherwise cost memory from the start. A library once opened stays open for
// the process.
#pragma once

#include <string>

namespace velmora::base {

// Opens soname with every symbol bound at once and kept out of the global namespace; null, with
// *why saying so, when it cannot be opened.
void* OpenLibrary(const char* soname, std::string* why);
// The address of name in lib; null, with *why saying so, when lib has no such symbol.
void* LibrarySymbol(void* lib, const char* name, std::string* why);

// LibrarySymbol into a typed slot: false when the symbol is missing.
template <class Fn>
bool BindSymbol(void* lib, const char* name, Fn** slot, std::string* why) {
  *slot = reinterpret_cast<Fn*>(LibrarySymbol(lib, name, why));
  return *slot != nullptr;
}

}  // namespace velmora::base
