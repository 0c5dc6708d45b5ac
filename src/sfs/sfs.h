// The volume registry of the virtual file system: archives mounted as volumes by registered
// factories, the virtual naming scheme ("[prefix:]file[|virtual]::path/name", nestable), the
// normalisation of directory entries into path and name, opening entries by name (with an
// optional look-up on disk), listings, and the release of temporary volumes.
//
// Ownership: the registry owns its factories and its volume records; a record owns its volume
// and (unless another record shares it) the stream the volume reads; a volume owns its entries;
// streams and listings returned by the registry belong to the caller.
//
// Thread safety: a registry, its volumes and the streams and listings it hands out are used by
// one thread at a time (nothing here locks). Separate registries are independent, so threads
// that each own one (a run's, an animated-texture converter's, --verify's) run at once. A run's
// registry belongs to the thread that reads the input. There is no process-wide registry: the
// program, the tests, the fuzz targets and the benchmarks each make the ones they use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/errors.h"
#include "shared/stream.h"
#include "shared/xstreams.h"

namespace pakmill {

class ESFSError : public EPakmillError {
 public:
  using EPakmillError::EPakmillError;
};

// No registered factory recognised the archive (as opposed to a file that cannot be read).
class ESFSNoFactoryError final : public ESFSError {
 public:
  using ESFSError::ESFSError;
};

// An archive that a factory recognised as its own but whose directory contradicts itself: no
// other factory will read it either, so the registry reports this reason instead of "no
// factory".
class ESFSDamagedError final : public ESFSError {
 public:
  using ESFSError::ESFSError;
};

class TSFSVolume;
class TSFSRegistry;

// One directory entry. FPath is empty or "/"-separated segments ending in "/"; FSize is -1 when
// the reader cannot tell the size before the entry is opened.
class TSFSFileInfo {
 public:
  explicit TSFSFileInfo(TSFSVolume* owner) : FOwner(owner) {}
  virtual ~TSFSFileInfo() = default;
  TSFSFileInfo(const TSFSFileInfo&) = delete;
  TSFSFileInfo& operator=(const TSFSFileInfo&) = delete;

  const std::string& Path() const { return FPath; }
  const std::string& Name() const { return FName; }
  const std::string& Utf8Name() const { return FUtf8Name; }
  int64_t Size() const { return FSize; }

  TSFSVolume* FOwner;  // not owned
  std::string FPath;
  std::string FName;
  // Path and name as the archive recorded them in UTF-8, when Windows-1251 cannot hold every
  // character of it (FPath and FName then have "?" there); empty otherwise. Normalised as FPath
  // and FName are, so its characters stay in step with theirs.
  std::string FUtf8Name;
  int64_t FSize = 0;
  int64_t FOfs = 0;
};

// How one entry is kept in its volume's stream: what opening it reads, and how.
struct TSFSEntryStorage {
  enum class TMethod : uint8_t { Stored, Deflate, Zlib };  // Deflate: raw (ZIP); Zlib: with header (KVWAD)
  TMethod method = TMethod::Stored;
  int64_t offset = 0;      // of the stored bytes in the volume's stream
  int64_t storedSize = 0;  // the stored bytes (fewer when the stream ends first)
  int64_t size = 0;        // the content's size; -1 when only inflating tells
  bool crcKnown = false;   // the content's CRC-32 is checked while it is read
  uint32_t crc = 0;
  std::string name;  // path and name, for the CRC mismatch message
};

// Abstract volume: an archive whose directory has been read. Construction is two-phase: the
// factory constructs, then calls DoDirectoryRead() (which calls the virtual ReadDirectory).
class TSFSVolume {
 public:
  // `st` is not owned: the registry's record owns it.
  TSFSVolume(std::string fileName, TStream* st);
  virtual ~TSFSVolume();
  TSFSVolume(const TSFSVolume&) = delete;
  TSFSVolume& operator=(const TSFSVolume&) = delete;

  virtual void Clear();
  virtual void ReadDirectory() = 0;
  virtual int32_t FindFile(std::string_view fPath, std::string_view fName);  // -1 when absent
  virtual int32_t GetFileCount();
  virtual TSFSFileInfo* GetFile(int32_t index);  // nullptr out of range or for an empty slot
  // A new stream for the entry, owned by the caller; nullptr for a bad index or empty slot. The
  // base: OpenContent over a window of the volume's stream.
  virtual std::unique_ptr<TStream> OpenFileByIndex(int32_t index);

  // How entry `index` is stored; nothing for a bad index or an empty slot. The base: as it is,
  // FSize bytes at FOfs.
  virtual std::optional<TSFSEntryStorage> EntryStorage(int32_t index);
  // True when the volume reads a plain file: then the streams of OpenStored read it with
  // positional reads and may be used on any thread, many at once, while the volume lives.
  bool ReadsInParallel() const;
  // A new stream over an entry's stored bytes, owned by the caller. Unless ReadsInParallel(), it
  // shares the volume's stream, like those of OpenFileByIndex: one thread at a time.
  std::unique_ptr<TStream> OpenStored(const TSFSEntryStorage& storage);
  // An entry's content from a stream of its stored bytes (read from its position 0): those bytes
  // themselves, or an inflater over them; with the CRC-32 check when the storage has a CRC.
  // Touches no volume, so it is safe on any thread.
  static std::unique_ptr<TStream> OpenContent(const TSFSEntryStorage& storage, std::unique_ptr<TStream> stored);
  // Opens "path/name" (one leading delimiter dropped, "\" read as "/"); throws
  // ESFSError("file not found: \"<fName>\"").
  virtual std::unique_ptr<TStream> OpenFileEx(std::string_view fName);

  // Expands FFileName, runs ReadDirectory, drops empty slots, normalises every entry's path
  // and name and frees entries left with neither.
  void DoDirectoryRead();

  // Appends a new entry owned by this volume (the self-registration of an entry).
  template <class T = TSFSFileInfo>
  T& AddFile() {
    auto f = std::make_unique<T>(this);
    T& ref = *f;
    FFiles.push_back(std::move(f));
    InvalidateIndex();
    return ref;
  }
  // Frees an entry and removes it from the list (how a reader drops an entry).
  void RemoveFile(const TSFSFileInfo& f);

  // FindFile answers from a hash index of the case-folded path and name, built when the
  // directory has been read (so that a look-up changes nothing) and again at the first look-up
  // after AddFile, RemoveFile or Clear; code that renames entries or edits FFiles in place
  // after a look-up calls this itself.
  void InvalidateIndex() { FIndexValid = false; }

  std::string FFileName;
  TStream* FFileStream;  // not owned
  std::vector<std::unique_ptr<TSFSFileInfo>> FFiles;
  // Entries the directory lists but the volume cannot read (encrypted, or stored with a method
  // it does not unpack): not in FFiles, named here so that the run can say what it leaves out.
  struct TLeftOut {
    std::string name;
    std::string reason;  // "it is encrypted", ...
  };
  std::vector<TLeftOut> FLeftOut;

 private:
  void BuildIndex();

  // Open addressing on a hash of UpCase1251 of path and name (with the path's length, so that
  // no two different pairs hash alike by construction): per slot the index of the last entry of
  // that path and name (-1: empty) and the hash's upper half, which tells a stale slot (an entry
  // renamed since) from another name's. Eight bytes a slot, at least two slots an entry: the
  // listing of a large archive is not doubled by its index.
  struct TIndexSlot {
    int32_t entry = -1;
    uint32_t tag = 0;
  };
  std::vector<TIndexSlot> FIndex;
  size_t FIndexedCount = 0;  // FFiles.size() when the index was built
  bool FIndexValid = false;
};

class TSFSVolumeFactory {
 public:
  virtual ~TSFSVolumeFactory() = default;
  virtual bool IsMyVolumePrefix(std::string_view prefix) = 0;
  // A volume that has read its directory, or nullptr when `st` is not of this factory's kind
  // (it may also throw, which the registry treats the same way). `st` is at 0 on entry and is
  // left at 0 after the signature tests. `fileName` is empty for a supplied stream.
  virtual std::unique_ptr<TSFSVolume> Produce(std::string_view prefix, const std::string& fileName,
                                              TStream& st) = 0;
  virtual void Recycle(std::unique_ptr<TSFSVolume> vol) { vol.reset(); }
};

// One mounted volume. The registry destroys records itself (the factory recycles the volume, and
// a stream another record still reads is kept); the destructor only makes sure that a volume
// goes before the stream it reads.
struct TVolumeInfo {
  TVolumeInfo() = default;
  ~TVolumeInfo() { FVolume.reset(); }
  TVolumeInfo(const TVolumeInfo&) = delete;
  TVolumeInfo& operator=(const TVolumeInfo&) = delete;

  TSFSVolumeFactory* FFactory = nullptr;  // not owned
  std::unique_ptr<TSFSVolume> FVolume;
  std::string FPackName;
  std::unique_ptr<TStream> FStream;  // released, not freed, when another record shares it
  bool FPermanent = false;
  bool FNoDiskFile = false;
  int32_t FOpenedFilesCount = 0;
};

// A live counted view of one volume's entries; keeps a temporary volume mounted while it lives.
// Must not outlive the registry.
class TSFSFileList {
 public:
  TSFSFileList(TSFSRegistry& registry, TSFSVolume& volume);  // adds 1 to the record's count
  ~TSFSFileList();                                           // takes 1, then the release check
  TSFSFileList(const TSFSFileList&) = delete;
  TSFSFileList& operator=(const TSFSFileList&) = delete;

  TSFSVolume* Volume() const { return FVolume; }
  int32_t Count() const;
  TSFSFileInfo* File(int32_t index) const;

 private:
  TSFSRegistry& FRegistry;
  TSFSVolume* FVolume;  // not owned
};

// A window that also counts against a volume record, so the volume stays mounted while the
// stream lives. Destruction frees the owned source first, then releases the count (the record is
// looked up by identity first, so a record that is gone is left alone). Must not outlive the
// registry.
class TOwnedPartialStream final : public TSFSPartialStream {
 public:
  TOwnedPartialStream(TSFSRegistry& registry, TVolumeInfo* owner, TStreamRef source, int64_t start,
                      int64_t size);
  ~TOwnedPartialStream() override;

 private:
  TSFSRegistry& FRegistry;
  TVolumeInfo* FOwner;  // not owned; may be nullptr
};

struct TSFSSettings {
  bool sfsDiskEnabled = true;
  bool sfsDiskFirst = true;
  bool sfsForceDiskForPrefixed = false;
  std::string sfsDiskDirs = "<currentdir>|<exedir>";
  int32_t gcDisabled = 0;
};

// Where AddDataFileEx puts a volume in the search order that look-ups by name go through:
// first, last, or where it already is (a new volume: last).
enum class TSFSPlace { First, AsIs, Last };
// What AddDataFileEx makes of a volume's lifetime: permanent (mounted until the registry goes),
// temporary (released with its last listing or window), or as it already is (a new volume:
// temporary).
enum class TSFSLifetime { Permanent, AsIs, Temporary };

class TSFSRegistry {
 public:
  TSFSRegistry();
  ~TSFSRegistry();
  TSFSRegistry(const TSFSRegistry&) = delete;
  TSFSRegistry& operator=(const TSFSRegistry&) = delete;

  TSFSSettings& Settings() { return FSettings; }

  void RegisterVolumeFactory(std::unique_ptr<TSFSVolumeFactory> factory);
  // Mounts `name` (or finds it mounted) and returns its record's index. `ds`: a supplied stream
  // or nullptr; moved out of *ds only once the record exists. `place` and `lifetime` apply to
  // a volume found mounted as well as to a new one.
  int32_t AddDataFileEx(const std::string& name, std::unique_ptr<TStream>* ds, TSFSPlace place,
                        TSFSLifetime lifetime);
  bool AddDataFile(const std::string& name, bool top = false) noexcept;
  bool AddSubDataFile(const std::string& virtualName, std::unique_ptr<TStream>& st, bool top) noexcept;
  std::unique_ptr<TStream> FileOpenEx(const std::string& fName);
  std::unique_ptr<TStream> FileOpen(const std::string& fName) noexcept;
  std::unique_ptr<TSFSFileList> FileList(const std::string& name) noexcept;

  // Record bookkeeping used by listings and counted windows.
  TVolumeInfo* FindRecordByVolume(const TSFSVolume* vol);  // searched from the last record
  bool IsMounted(const TVolumeInfo* rec) const;            // the record is in a slot (identity)
  void ReleaseCheck(TVolumeInfo* rec);                     // by identity; no-op when gone

  // True when opening volumeName + "::" + path + name looks path and name up in `volume` itself
  // (the first volume mounted under that virtual name, no disk directory asked first), so that a
  // caller may look them up there directly.
  bool OpensInVolume(const std::string& volumeName, const TSFSVolume& volume) const;
  // Opens a listed entry of the volume mounted as `volumeName` by its full virtual name. An entry
  // whose own name holds "::" is looked up in that volume itself, by its path and name: by name
  // it would be split inside its own name ("in.wad::a.txt" names a.txt of a nested in.wad), and
  // so is an entry the registry cannot open, so that the entry's own fault (damaged data, a read
  // error) is what is thrown; ESFSError("file not found: ...") when the volume has no such entry.
  std::unique_ptr<TStream> OpenListedEntry(const std::string& volumeName, const std::string& path,
                                           const std::string& name);

  // Inspection (tests, tools).
  const std::vector<std::unique_ptr<TVolumeInfo>>& Volumes() const { return FVolumes; }
  const std::vector<std::unique_ptr<TSFSVolumeFactory>>& Factories() const { return FFactories; }

 private:
  int32_t MountNested(const std::string& name, std::unique_ptr<TStream>* ds, TSFSPlace place,
                      TSFSLifetime lifetime);
  int32_t FindVolumeByName(std::string_view virtualName) const;
  void Compact();
  void DestroyRecordAt(size_t index);
  std::unique_ptr<TStream> OpenCounted(TVolumeInfo& rec, const std::string& fn);
  std::unique_ptr<TStream> DiskLookup(const std::string& fn) const;

  TSFSSettings FSettings;
  std::vector<std::unique_ptr<TSFSVolumeFactory>> FFactories;  // null = empty slot
  std::vector<std::unique_ptr<TVolumeInfo>> FVolumes;           // null = empty slot
  // Streams of released records that another record's volume still reads; kept until the end.
  std::vector<std::unique_ptr<TStream>> FSharedStreams;
};

// Naming helpers (pure).
std::string sfsGetLastVirtualName(std::string_view fn);
std::string sfsReplacePathDelims(std::string_view s, char ch);
std::string sfsExpandDirName(std::string_view s);

}  // namespace pakmill
