// The virtual naming scheme: taking full names apart, virtual names, path normalisation and the
// directory macros of the disk look-up.
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sfs/sfs.h"
#include "sfs/sfs_internal.h"
#include "shared/safenames.h"

namespace pakmill {

namespace sfs::internal {

namespace {
bool IsDelim(char c) { return c == '/' || c == '\\'; }
}  // namespace

TSplitFName SplitFName(std::string_view fn) {
  // The last "::" separates the data-file name (which may itself be nested) from the entry.
  for (size_t i = fn.size(); i-- > 1;) {
    if (fn[i - 1] == ':' && fn[i] == ':') return {std::string(fn.substr(0, i - 1)), std::string(fn.substr(i + 1))};
  }
  return {std::string(), std::string(fn)};
}

std::string ExtractVirtName(std::string& dataFile) {
  std::string result = dataFile;
  // Scanning backwards; the first byte is never a separator. "||" stands for a literal bar.
  for (size_t i = dataFile.size(); i-- > 1;) {
    const char c = dataFile[i];
    if (c == ':') break;
    if (c != '|') continue;
    if (dataFile[i - 1] == '|') {
      dataFile.erase(i, 1);
      --i;  // the loop steps over the remaining bar of the pair
      continue;
    }
    result = dataFile.substr(i + 1);
    dataFile.resize(i);
    break;
  }
  return result;
}

TSplitDataName SplitDataName(std::string_view fn) {
  TSplitDataName r;
  // The virtual name is taken off the whole name, so a volume mounted without a "|" part is
  // registered under its name as written, prefix included (what sfsGetLastVirtualName gives).
  std::string rest(fn);
  r.virtualName = ExtractVirtName(rest);
  // A colon at 0-based index 1 or 2 is a drive letter or too short for a prefix.
  const size_t p = rest.find(':');
  if (p != std::string::npos && p > 2) {
    r.prefix = rest.substr(0, p);
    r.dataFile = rest.substr(p + 1);
  } else {
    r.dataFile = std::move(rest);
  }
  return r;
}

std::string NormalizePath(std::string_view s) {
  std::string r;
  r.reserve(s.size() + 1);
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '.' && (i + 1 == s.size() || IsDelim(s[i + 1]))) {
      i += 2;
    } else if (IsDelim(s[i])) {
      if (!r.empty() && r.back() != '/') r.push_back('/');
      ++i;
    } else {
      r.push_back(s[i]);
      ++i;
    }
  }
  if (!r.empty() && r.back() != '/') r.push_back('/');
  // Dots are not parent references here, yet "../../" collapses to a ".." segment, and "..."
  // or ". ." read as ".." on Windows; a hostile archive must not get an entry path that climbs
  // out of the output archive's root.
  if (r.find('.') == std::string::npos) return r;
  std::string safe;
  for (size_t from = 0; from < r.size();) {
    const size_t end = r.find('/', from);
    if (!IsDotSegment(std::string_view(r).substr(from, end - from))) safe.append(r, from, end - from + 1);
    from = end + 1;
  }
  return safe;
}

std::string ExeDir() { return platform::ExecutableDir(); }

std::string CurrentDir() { return platform::CurrentDir(); }

}  // namespace sfs::internal

std::string sfsGetLastVirtualName(std::string_view fn) {
  std::string last;
  while (!fn.empty()) {
    const size_t p = fn.find("::");
    if (p == std::string_view::npos) {
      last = std::string(fn);
      fn = {};
    } else {
      last = std::string(fn.substr(0, p));
      fn.remove_prefix(p + 2);
    }
  }
  return sfs::internal::ExtractVirtName(last);
}

std::string sfsReplacePathDelims(std::string_view s, char ch) {
  std::string r(s);
  for (char& c : r) {
    if (c == '/' || c == '\\') c = ch;
  }
  return r;
}

std::string sfsExpandDirName(std::string_view s) {
  std::string r(s);
  size_t f = 0;
  while (r.size() > f + 1) {
    while (f + 1 < r.size() && r[f] != '<') ++f;
    if (f + 1 >= r.size()) break;
    size_t e = f;
    while (e + 1 < r.size() && r[e] != '>') ++e;
    const std::string_view macro = std::string_view(r).substr(f, e - f + 1);
    std::string expansion;
    if (macro == "<currentdir>") {
      expansion = sfs::internal::CurrentDir();
    } else if (macro == "<exedir>") {
      expansion = sfs::internal::ExeDir();
    }
    if (expansion.empty()) {
      f = e + 1;
      continue;
    }
    if (expansion.back() != '/' && expansion.back() != '\\') expansion.push_back('/');
    r.replace(f, e - f + 1, expansion);
    f += expansion.size();
  }
  return r;
}

}  // namespace pakmill
