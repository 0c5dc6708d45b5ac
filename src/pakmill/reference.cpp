/*
 * Takes the batch's entries one by one, adding each record to the batch's files before the
 * observer sees it; the first exception ends the loop, leaving later entries untouched.
 */
#include "pakmill/reference.h"

#include <memory>
#include <string>

#include "pakmill/entrystage.h"

namespace pakmill {

void ConvertEachByName(const TEntryBatch& b) {
  for (const TEntryJob& e : b.entries) {
    std::unique_ptr<TStream> st;
    try {
      st = b.registry.OpenListedEntry(std::string(e.volumeName), e.path, e.name);
    } catch (...) {
      RethrowForEntry(e);
    }
    b.files.push_back(ConvertEntry(b.settings, e, std::move(st), b.out, b.console, b.imaging));
    if (b.settings.observer != nullptr) b.settings.observer->EntryWritten(e.index, b.files.back());
  }
}

}  // namespace pakmill
