// The volume registry: factories, mounting (plain and nested), opening by virtual name with the
// disk look-up, listings and the release of temporary volumes.
#include "sfs/sfs.h"

#include <algorithm>
#include <exception>
#include <new>
#include <typeinfo>

#include "sfs/sfs_internal.h"
#include "shared/errors.h"
#include "shared/utils.h"

namespace pakmill {

TSFSRegistry::TSFSRegistry() = default;

TSFSRegistry::~TSFSRegistry() {
  // Inner volumes first: a nested volume's stream counts against the volume it was opened from,
  // so releasing the unreferenced records one by one lets each cascade in the right order.
  for (;;) {
    bool destroyed = false;
    for (size_t i = FVolumes.size(); i-- > 0;) {
      if (FVolumes[i] && FVolumes[i]->FOpenedFilesCount < 1) {
        DestroyRecordAt(i);
        destroyed = true;
        break;
      }
    }
    if (!destroyed) break;
  }
  // Records still counted by streams or listings that outlive the registry (a caller's fault).
  for (size_t i = FVolumes.size(); i-- > 0;) {
    if (FVolumes[i]) DestroyRecordAt(i);
  }
  FSharedStreams.clear();
}

// ---- factories ----

void TSFSRegistry::RegisterVolumeFactory(std::unique_ptr<TSFSVolumeFactory> factory) {
  if (!factory) return;
  // Ownership passes in, so "the same factory again" is another instance of the same class.
  const TSFSVolumeFactory& incoming = *factory;
  for (const auto& f : FFactories) {
    if (!f) continue;
    const TSFSVolumeFactory& held = *f;
    if (typeid(held) == typeid(incoming)) throw ESFSError("duplicate factories are not allowed");
  }
  const auto empty = std::find(FFactories.begin(), FFactories.end(), nullptr);
  if (empty != FFactories.end()) {
    *empty = std::move(factory);
  } else {
    FFactories.push_back(std::move(factory));
  }
}

// ---- records ----

int32_t TSFSRegistry::FindVolumeByName(std::string_view virtualName) const {
  for (size_t i = 0; i < FVolumes.size(); ++i) {
    if (FVolumes[i] && StrEquCI1251(FVolumes[i]->FPackName, virtualName)) return static_cast<int32_t>(i);
  }
  return -1;
}

TVolumeInfo* TSFSRegistry::FindRecordByVolume(const TSFSVolume* vol) {
  if (vol == nullptr) return nullptr;
  for (size_t i = FVolumes.size(); i-- > 0;) {
    if (FVolumes[i] && FVolumes[i]->FVolume.get() == vol) return FVolumes[i].get();
  }
  return nullptr;
}

bool TSFSRegistry::IsMounted(const TVolumeInfo* rec) const {
  return rec != nullptr &&
         std::any_of(FVolumes.begin(), FVolumes.end(), [rec](const auto& p) { return p.get() == rec; });
}

void TSFSRegistry::ReleaseCheck(TVolumeInfo* rec) {
  if (rec == nullptr || FSettings.gcDisabled != 0) return;
  if (rec->FPermanent || rec->FOpenedFilesCount >= 1) return;
  for (size_t i = 0; i < FVolumes.size(); ++i) {
    if (FVolumes[i].get() == rec) {
      DestroyRecordAt(i);
      return;
    }
  }
}

void TSFSRegistry::DestroyRecordAt(size_t index) {
  // The slot is emptied before anything is freed: freeing the stream may run the release check
  // of another record (a nested volume's stream counts against its outer volume).
  std::unique_ptr<TVolumeInfo> rec = std::move(FVolumes[index]);
  if (!rec) return;
  if (rec->FFactory != nullptr) {
    try {
      rec->FFactory->Recycle(std::move(rec->FVolume));
    } catch (...) {  // a destruction path: the volume is gone either way
    }
  }
  rec->FVolume.reset();
  rec->FFactory = nullptr;
  rec->FPackName.clear();

  TStream* st = rec->FStream.get();
  if (st == nullptr) return;
  for (size_t i = FVolumes.size(); i-- > 0;) {
    const TVolumeInfo* other = FVolumes[i].get();
    if (other == nullptr) continue;
    if (other->FStream.get() == st || (other->FVolume && other->FVolume->FFileStream == st)) {
      FSharedStreams.push_back(std::move(rec->FStream));
      return;
    }
  }
  rec->FStream.reset();
}

void TSFSRegistry::Compact() { std::erase(FVolumes, nullptr); }

// ---- mounting ----

int32_t TSFSRegistry::AddDataFileEx(const std::string& name, std::unique_ptr<TStream>* ds, TSFSPlace place,
                                    TSFSLifetime lifetime) {
  if (name.find("::") != std::string::npos) return MountNested(name, ds, place, lifetime);

  const bool supplied = ds != nullptr && *ds != nullptr;
  const sfs::internal::TSplitDataName split = sfs::internal::SplitDataName(name);

  const int32_t found = FindVolumeByName(split.virtualName);
  if (found >= 0) {
    if (supplied) throw ESFSError("subdata name conflict");
    const auto f = static_cast<size_t>(found);
    if (lifetime != TSFSLifetime::AsIs) FVolumes[f]->FPermanent = lifetime == TSFSLifetime::Permanent;
    const size_t target = place == TSFSPlace::AsIs ? f : place == TSFSPlace::First ? 0 : FVolumes.size() - 1;
    const auto at = FVolumes.begin();
    if (target < f) {
      std::rotate(at + static_cast<ptrdiff_t>(target), at + static_cast<ptrdiff_t>(f),
                  at + static_cast<ptrdiff_t>(f) + 1);
    } else if (target > f) {
      std::rotate(at + static_cast<ptrdiff_t>(f), at + static_cast<ptrdiff_t>(f) + 1,
                  at + static_cast<ptrdiff_t>(target) + 1);
    }
    return static_cast<int32_t>(target);
  }

  std::unique_ptr<TStream> opened;
  TStream* st = nullptr;
  if (supplied) {
    st = ds->get();
  } else {
    opened = std::make_unique<TFileStream>(split.dataFile, TFileStream::TMode::OpenRead);
    st = opened.get();
  }
  st->Seek(0, TSeekOrigin::Beginning);
  Compact();

  TSFSVolumeFactory* factory = nullptr;
  std::unique_ptr<TSFSVolume> vol;
  // The file could not be read, or a factory found it damaged: no other factory could tell more.
  std::exception_ptr systemError;
  const std::string fileName = supplied ? std::string() : split.dataFile;
  for (const auto& f : FFactories) {
    if (!f) continue;
    if (!split.prefix.empty() && !f->IsMyVolumePrefix(split.prefix)) continue;
    try {
      st->Seek(0, TSeekOrigin::Beginning);
      vol = f->Produce(split.prefix, fileName, *st);
    } catch (const EFileError&) {
      if (!systemError) systemError = std::current_exception();
      vol.reset();
    } catch (const ESFSDamagedError&) {
      if (!systemError) systemError = std::current_exception();
      vol.reset();
    } catch (...) {  // a factory that fails has simply not recognised the archive
      vol.reset();
    }
    if (vol) {
      factory = f.get();
      break;
    }
  }
  if (!vol && systemError) std::rethrow_exception(systemError);
  if (!vol) throw ESFSNoFactoryError("no factory for " + Quoted(name));

  auto rec = std::make_unique<TVolumeInfo>();
  // Room first, so that nothing can fail once the supplied stream has been taken over.
  FVolumes.reserve(FVolumes.size() + 1);
  rec->FFactory = factory;
  rec->FVolume = std::move(vol);
  rec->FPackName = split.virtualName;
  rec->FStream = supplied ? std::move(*ds) : std::move(opened);
  rec->FPermanent = lifetime == TSFSLifetime::Permanent;
  rec->FNoDiskFile = supplied;
  rec->FOpenedFilesCount = 0;
  if (place == TSFSPlace::First) {
    FVolumes.insert(FVolumes.begin(), std::move(rec));
    return 0;
  }
  FVolumes.push_back(std::move(rec));
  return static_cast<int32_t>(FVolumes.size() - 1);
}

int32_t TSFSRegistry::MountNested(const std::string& name, std::unique_ptr<TStream>* ds, TSFSPlace place,
                                  TSFSLifetime lifetime) {
  const size_t p = name.find("::");
  const int32_t outerIndex = AddDataFileEx(name.substr(0, p), ds, TSFSPlace::AsIs, TSFSLifetime::AsIs);
  TVolumeInfo* outer = FVolumes[static_cast<size_t>(outerIndex)].get();

  std::string rest = name.substr(p + 2);
  const size_t q = rest.find("::");
  const std::string piece = rest.substr(0, q);
  rest = q == std::string::npos ? std::string() : rest.substr(q);

  std::unique_ptr<TStream> window;
  try {
    std::unique_ptr<TStream> inner = outer->FVolume->OpenFileEx(sfs::internal::SplitDataName(piece).dataFile);
    const int64_t size = inner->Size();
    // The counted window keeps the outer volume mounted while the inner one reads it.
    window = std::make_unique<TOwnedPartialStream>(*this, outer, std::move(inner), 0, size);
  } catch (...) {
    ReleaseCheck(outer);
    throw;
  }
  window->Seek(0, TSeekOrigin::Beginning);
  // On failure the window is freed on the way out, which may release the outer volume.
  return AddDataFileEx(piece + rest, &window, place, lifetime);
}

bool TSFSRegistry::AddDataFile(const std::string& name, bool top) noexcept {
  try {
    AddDataFileEx(name, nullptr, top ? TSFSPlace::First : TSFSPlace::Last, TSFSLifetime::Permanent);
    return true;
  } catch (...) {  // the plain form's contract: every failure becomes false
    return false;
  }
}

bool TSFSRegistry::AddSubDataFile(const std::string& virtualName, std::unique_ptr<TStream>& st, bool top) noexcept {
  if (!st) return false;
  try {
    AddDataFileEx(virtualName, &st, top ? TSFSPlace::First : TSFSPlace::Last, TSFSLifetime::AsIs);
    return true;
  } catch (...) {
    return false;
  }
}

// ---- opening ----

std::unique_ptr<TStream> TSFSRegistry::OpenCounted(TVolumeInfo& rec, const std::string& fn) {
  std::unique_ptr<TStream> st = rec.FVolume->OpenFileEx(fn);
  const int64_t size = st->Size();
  return std::make_unique<TOwnedPartialStream>(*this, &rec, std::move(st), 0, size);
}

std::unique_ptr<TStream> TSFSRegistry::DiskLookup(const std::string& fn) const {
  const std::string name = sfsReplacePathDelims(fn, '/');
  const std::string dirs = FSettings.sfsDiskDirs.empty() ? std::string("<currentdir>") : FSettings.sfsDiskDirs;
  size_t from = 0;
  while (from <= dirs.size()) {
    const size_t bar = std::min(dirs.find('|', from), dirs.size());
    const std::string_view piece = std::string_view(dirs).substr(from, bar - from);
    from = bar + 1;
    if (piece.empty()) continue;
    std::string dir = sfsReplacePathDelims(sfsExpandDirName(piece), '/');
    if (dir.empty() || dir.back() != '/') dir.push_back('/');
    try {
      return std::make_unique<TFileStream>(dir + name, TFileStream::TMode::OpenRead);
    } catch (const std::exception&) {  // not in this directory: try the next one
    }
  }
  return nullptr;
}

std::unique_ptr<TStream> TSFSRegistry::FileOpenEx(const std::string& fName) {
  const sfs::internal::TSplitFName split = sfs::internal::SplitFName(fName);
  const std::string& fn = split.fileName;
  if (fn.empty()) throw ESFSError("invalid file name: " + Quoted(fName));

  bool diskDone = false;
  const auto disk = [&]() -> std::unique_ptr<TStream> {
    if (diskDone || !FSettings.sfsDiskEnabled) return nullptr;
    diskDone = true;
    return DiskLookup(fn);
  };

  if (!split.dataFile.empty()) {
    if (FSettings.sfsForceDiskForPrefixed) {
      if (auto st = disk()) return st;
    }
    const int32_t index = AddDataFileEx(split.dataFile, nullptr, TSFSPlace::AsIs, TSFSLifetime::AsIs);
    TVolumeInfo* rec = FVolumes[static_cast<size_t>(index)].get();
    try {
      return OpenCounted(*rec, fn);
    } catch (...) {  // missing or unreadable entry: release, then the disk may still have it
    }
    ReleaseCheck(rec);
    if (auto st = disk()) return st;
    throw ESFSError(FileNotFoundMessage(fName));
  }

  if (FSettings.sfsDiskFirst) {
    if (auto st = disk()) return st;
  }
  for (size_t i = 0; i < FVolumes.size(); ++i) {
    TVolumeInfo* rec = FVolumes[i].get();
    if (rec == nullptr || !rec->FPermanent || !rec->FVolume) continue;
    try {
      return OpenCounted(*rec, fn);
    } catch (...) {  // this volume does not hold it
    }
  }
  if (auto st = disk()) return st;
  throw ESFSError(FileNotFoundMessage(fName));
}

bool TSFSRegistry::OpensInVolume(const std::string& volumeName, const TSFSVolume& volume) const {
  // Opening by name mounts the data-file name, which finds the first volume registered under its
  // virtual name; only when that is `volume` itself is a direct look-up the same thing.
  if (volumeName.empty() || volumeName.find("::") != std::string::npos) return false;
  if (FSettings.sfsForceDiskForPrefixed) return false;
  const int32_t found = FindVolumeByName(sfs::internal::SplitDataName(volumeName).virtualName);
  return found >= 0 && FVolumes[static_cast<size_t>(found)]->FVolume.get() == &volume;
}

std::unique_ptr<TStream> TSFSRegistry::OpenListedEntry(const std::string& volumeName, const std::string& path,
                                                       const std::string& name) {
  const std::string inner = path + name;
  const std::string full = volumeName + "::" + inner;
  const sfs::internal::TSplitFName split = sfs::internal::SplitFName(full);
  if (split.dataFile == volumeName && split.fileName == inner) {
    try {
      return FileOpenEx(full);
    } catch (const ESFSError&) {
      // The registry says only "file not found", whatever the volume's reason was; the listed
      // entry opened in its volume below fails the same way and says why.
    }
  }
  // Split inside the name, the run would silently write another entry's data under this name.
  for (const auto& rec : FVolumes) {
    if (!rec || !rec->FVolume || !StrEquCI1251(rec->FPackName, volumeName)) continue;
    const int32_t index = rec->FVolume->FindFile(path, name);
    std::unique_ptr<TStream> st = index < 0 ? nullptr : rec->FVolume->OpenFileByIndex(index);
    if (!st) break;
    const int64_t size = st->Size();
    return std::make_unique<TOwnedPartialStream>(*this, rec.get(), TStreamRef(std::move(st)), 0, size);
  }
  throw ESFSError(FileNotFoundMessage(full));
}

std::unique_ptr<TStream> TSFSRegistry::FileOpen(const std::string& fName) noexcept {
  try {
    return FileOpenEx(fName);
  } catch (...) {
    return nullptr;
  }
}

std::unique_ptr<TSFSFileList> TSFSRegistry::FileList(const std::string& name) noexcept {
  if (name.empty()) return nullptr;
  try {
    const int32_t index = AddDataFileEx(name, nullptr, TSFSPlace::AsIs, TSFSLifetime::AsIs);
    TVolumeInfo* rec = FVolumes[static_cast<size_t>(index)].get();
    try {
      return std::make_unique<TSFSFileList>(*this, *rec->FVolume);
    } catch (...) {
      ReleaseCheck(rec);
      return nullptr;
    }
  } catch (...) {
    return nullptr;
  }
}

}  // namespace pakmill
