/*
 * Finds a name's extension by scanning back from its end, and builds replacement and comparison on
 * that one scan, so they agree on where an extension starts.
 */
#include "pakmill/extension.h"

#include "shared/utils.h"

namespace pakmill {

std::string GetExt(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    const char c = name[i];
    if (c == '/' || c == '\\' || c == ':') return {};
    if (c == '.') {
      if (i == 0 || name[i - 1] == '/' || name[i - 1] == '\\') return {};
      return std::string(name.substr(i));
    }
  }
  return {};
}

std::string ChangeExt(std::string_view name, std::string_view ext) {
  const std::string old = GetExt(name);
  // GetExt returns a suffix, so its length is the cut: "a.wad" becomes "a.pk3", while "readme"
  // simply gains the new extension.
  std::string r(name.substr(0, name.size() - old.size()));
  r.append(ext);
  return r;
}

bool HasExt(std::string_view name, std::string_view ext) { return StrEquCI1251(GetExt(name), ext); }

bool IsArchiveName(std::string_view name) { return HasExt(name, ".wad") || HasExt(name, ".kvwad"); }

}  // namespace pakmill
