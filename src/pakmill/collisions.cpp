/*
 * Folds names to upper case under Windows-1251 and groups equal results, either to return a count
 * per name or to print one warning per shared name.
 */
#include "pakmill/collisions.h"

#include <unordered_map>

#include "shared/errors.h"
#include "shared/utils.h"

namespace pakmill {

std::vector<int64_t> NameShareCounts(std::span<const std::string> names) {
  std::unordered_map<std::string, int64_t> counts;
  std::vector<std::string> keys;
  keys.reserve(names.size());
  // The key just stored is also the one counted, so each name is folded once and keys stays
  // parallel to names: "a", "A", "b" give 2, 2, 1.
  for (const std::string& name : names) ++counts[keys.emplace_back(UpCaseStr1251(name))];
  std::vector<int64_t> shares;
  shares.reserve(names.size());
  for (const std::string& key : keys) shares.push_back(counts[key]);
  return shares;
}

void WarnOfSharedNames(std::span<const TFileInfo> files, TConsole& console) {
  struct TShared {
    size_t first = 0;
    int64_t count = 0;
    bool caseDiffers = false;
  };
  std::unordered_map<std::string, TShared> byKey;
  std::vector<std::string> keys;  // in the order the names first occur
  for (size_t i = 0; i < files.size(); ++i) {
    std::string key = UpCaseStr1251(files[i].name);
    // A repeated key leaves its entry untouched, so first stays the earliest index; the map copies
    // key, which may therefore be moved below.
    const auto [at, fresh] = byKey.try_emplace(key, TShared{i});
    TShared& shared = at->second;
    if (fresh) keys.push_back(std::move(key));
    ++shared.count;
    // Comparing with the first spelling suffices: if any two differ, one differs from it.
    shared.caseDiffers |= files[i].name != files[shared.first].name;
  }
  for (const std::string& key : keys) {
    const TShared& shared = byKey[key];
    if (shared.count < 2) continue;
    const TFileInfo& f = files[shared.first];
    console.Diag("warning: " + std::to_string(shared.count) + " entries are written as " +
                 Quoted(f.unicodeName.empty() ? Cp1251ToUtf8(f.name) : f.unicodeName) +
                 (shared.caseDiffers ? " (in different case)" : "") + "; a look-up by name finds only the last");
  }
}

}  // namespace pakmill
