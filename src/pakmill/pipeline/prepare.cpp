#include "pakmill/pipeline/prepare.h"

#include <memory>
#include <new>

#include "pakmill/detectext.h"
#include "pakmill/entrystage.h"
#include "pakmill/zpack.h"

namespace pakmill {

namespace {

void ClearWork(TSlot& s) {
  s.output.reset();
  s.direct.reset();
  s.load = TEntryLoad();
  s.deflated = false;
}

}  // namespace

TPrepared TEntryPreparer::Prepare(TSlot& s, const TEntryJob& job, TImagingState& imaging) const {
  try {
    PrepareOrThrow(s, job, imaging);
  } catch (const std::bad_alloc&) {
    ClearWork(s);
    return TPrepared::TooLarge;
  } catch (const ESpillError&) {
    ClearWork(s);
    return TPrepared::TooLarge;
  } catch (...) {
    ClearWork(s);
    try {
      RethrowForEntry(job);
    } catch (...) {
      s.error = std::current_exception();
    }
  }
  return TPrepared::Done;
}

void TEntryPreparer::PrepareOrThrow(TSlot& s, const TEntryJob& job, TImagingState& imaging) const {
  s.console = TBufferConsole();
  s.console.SetNameStyle(FNames);
  TEntryContent content;
  try {
    content = TEntrySource::Load(s.load, FConfig.entryMemory, &FConfig.packing);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const ESpillError&) {
    throw;
  } catch (...) {
    // A plain run starts the line of an entry whose name and size it knows without reading
    // it, and only then meets the damage.
    const int64_t head = s.load.HeadSize();
    if (head >= 0 && !DetectReadsData(job.name, head)) s.console.Out(ProgressHead(job, job.name, head, FNames));
    throw;
  }
  TConvertedEntry conv = ConvertStage(FSettings, job, std::move(content.stream), &s.console, imaging, content.Block());
  s.finalName = std::move(conv.finalName);
  s.unicodeName = std::move(conv.unicodeName);
  s.converted = conv.mark != nullptr;
  s.detectedName = std::move(conv.detectedName);
  s.reusable = !conv.convertersTried;
  s.mark = conv.mark;
  s.sourceSize = conv.size;
  s.size = conv.stream->Size();
  // The content deflated while it was inflated serves when no converter replaced it.
  std::unique_ptr<TEarlyPacked> early = std::move(content.early);
  if (early && (conv.mark != nullptr || early->pack->Size() != s.size)) early.reset();
  if (s.size > 0) {
    // The packer itself: the same deflater calls and so the same bytes, and the same decision
    // to store.
    std::unique_ptr<TEntryData> packed;
    bool aborted = false;
    uint32_t crc = 0;
    if (early) {
      crc = early->Finish(aborted);
      packed = std::move(early->packed);
    } else {
      packed = std::make_unique<TEntryData>(FConfig.entryMemory);
      TEntryDataWriter writer(*packed);
      crc = ZPack(writer, *conv.stream, aborted, FConfig.packing);
    }
    if (!aborted) {
      s.deflated = true;
      s.crc = crc;
      s.output = std::move(packed);
      return;
    }
  }
  // To be stored: the entry's own data (reopened by the writer), where it is, or what the
  // converter made of it.
  if (conv.mark != nullptr) {
    conv.stream->SetPosition(0);
    s.output = TEntryData::Read(*conv.stream, s.size, FConfig.entryMemory);
  } else if (content.data) {
    s.output = std::move(content.data);
  } else {
    s.direct = std::move(conv.stream);
  }
}

}  // namespace pakmill
