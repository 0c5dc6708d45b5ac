#include "pakmill/detectext.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/imaging.h"
#include "pakmill/extension.h"

namespace pakmill {

namespace {

// Every signature below fits in this many bytes; shorter entries are never read.
constexpr int64_t kMinDetectSize = 16;
// An ID3v1 tag fills the last 128 bytes of an MP3 file; the LAME scan covers the first 128.
constexpr size_t kTagSize = 128;
// An entry up to this size is read whole; of a larger one only this much is held at a time, so
// that detection takes the same memory whatever an entry's size. Every fixed-offset test reads
// far less than this.
constexpr int64_t kWindow = int64_t{1} << 20;
constexpr int64_t kPiece = int64_t{1} << 20;

bool HasAt(std::span<const uint8_t> d, size_t at, std::string_view sig) {
  return at <= d.size() && d.size() - at >= sig.size() && std::memcmp(d.data() + at, sig.data(), sig.size()) == 0;
}

// Tab, line feed, carriage return and every byte from 0x20 up except DEL; bytes from 0x80 up
// are Windows-1251 letters. Checked block by block without branches, so the compiler can
// vectorise the inner loop; a large binary entry is usually refused in its first block.
bool IsText(std::span<const uint8_t> d) {
  constexpr size_t kBlock = 4096;
  for (size_t at = 0; at < d.size(); at += kBlock) {
    const size_t end = std::min(d.size(), at + kBlock);
    unsigned bad = 0;
    for (size_t i = at; i < end; ++i) {
      const uint8_t c = d[i];
      bad |= static_cast<unsigned>((c < 0x20) & (c != 0x09) & (c != 0x0A) & (c != 0x0D)) | static_cast<unsigned>(c == 0x7F);
    }
    if (bad != 0) return false;
  }
  return true;
}

// Exactly `size` bytes (at most kWindow) from the stream's position; a short read throws.
std::vector<uint8_t> ReadEntry(TStream& st, int64_t size) {
  std::vector<uint8_t> data(static_cast<size_t>(size));
  st.ReadBuffer(data.data(), size);
  return data;
}

// The tests in their order over data of `size` bytes whose first bytes are `head` (all of them,
// or at least kWindow): `tailTag` is test 8's finding at the data's end, `image` and `text` give
// the answers of the tests that may need all of it.
template <typename TImageFn, typename TTextFn>
std::string DetectExtOf(std::span<const uint8_t> d, int64_t size, bool tailTag, TImageFn image, TTextFn text) {
  if (size < kMinDetectSize) return {};
  if (HasAt(d, 0, "Extended Module:")) return ".xm";
  // A nested legacy archive is named ".wad" (the animated-texture converter looks for that).
  if (HasAt(d, 0, std::string_view("KVWAD\x01", 6))) return ".wad";
  if (HasAt(d, 0, std::string_view("MAP\x01", 4))) return ".kvmap";
  if (HasAt(d, 0, "MThd")) return ".mid";
  if (HasAt(d, 0, "RIFF") && HasAt(d, 8, "WAVE")) return ".wav";
  // The LAME encoder's info tag sits in the first frame: "\x04LAME3" within the first 128 bytes.
  for (size_t i = 0; i + 6 <= std::min(d.size(), kTagSize); ++i) {
    if (HasAt(d, i, std::string_view("\x04LAME3", 6))) return ".mp3";
  }
  if (HasAt(d, 0, "ID3") && d[3] <= 4) return ".mp3";
  if (tailTag) return ".mp3";
  if (std::string e = image(); !e.empty()) return "." + e;
  if (size > kMinDetectSize && text()) return ".txt";
  return {};
}

// Test 8 over the last bytes of the data.
bool TailTag(std::span<const uint8_t> last, int64_t size) {
  return size > static_cast<int64_t>(kTagSize) && last.size() >= kTagSize && HasAt(last, last.size() - kTagSize, "TAG");
}

// An entry larger than the window: its first kWindow bytes are held, the rest read a piece at a
// time for the text test and the trailing tag, and again (from the spill file, or the stream the
// entry is read from) only when an image test's answer lies beyond the window. Every byte is
// read, so a short entry fails here as it fails when it is read whole.
std::string DetectLongExt(TStream& st, int64_t size) {
  const int64_t start = st.Position();
  std::vector<uint8_t> head(static_cast<size_t>(kWindow));
  st.ReadBuffer(head.data(), kWindow);
  bool text = IsText(head);
  std::vector<uint8_t> piece(static_cast<size_t>(kPiece));
  std::vector<uint8_t> last(head.end() - static_cast<std::ptrdiff_t>(kTagSize), head.end());
  for (int64_t done = kWindow; done < size;) {
    const int64_t n = std::min(kPiece, size - done);
    st.ReadBuffer(piece.data(), n);
    const std::span<const uint8_t> got(piece.data(), static_cast<size_t>(n));
    if (text) text = IsText(got);
    if (got.size() >= kTagSize) {
      last.assign(got.end() - static_cast<std::ptrdiff_t>(kTagSize), got.end());
    } else {
      last.insert(last.end(), got.begin(), got.end());
      last.erase(last.begin(), last.end() - static_cast<std::ptrdiff_t>(kTagSize));
    }
    done += n;
  }
  const auto image = [&] {
    st.SetPosition(start + kWindow);
    std::string e = DetermineLongDataFormat(head, st);
    st.SetPosition(start + size);
    return e;
  };
  return DetectExtOf(head, size, TailTag(last, size), image, [&] { return text; });
}

}  // namespace

namespace detect::internal {

std::string DetectExtOfData(std::span<const uint8_t> d) {
  const auto size = static_cast<int64_t>(d.size());
  return DetectExtOf(d, size, TailTag(d, size), [&] { return DetermineMemoryFormat(d); }, [&] { return IsText(d); });
}

}  // namespace detect::internal

bool DetectReadsData(std::string_view name, int64_t size) { return size >= kMinDetectSize && GetExt(name).empty(); }

std::string DetectExt(std::string_view name, std::span<const uint8_t> data) {
  std::string result(name);
  if (DetectReadsData(name, static_cast<int64_t>(data.size()))) result += detect::internal::DetectExtOfData(data);
  return result;
}

std::string DetectExt(std::string_view name, TStream& stream) {
  std::string result(name);
  if (!GetExt(name).empty()) return result;
  const int64_t size = stream.Size() - stream.Position();
  if (!DetectReadsData(name, size)) return result;
  if (size > kWindow) {
    result += DetectLongExt(stream, size);
    return result;
  }
  const std::vector<uint8_t> data = ReadEntry(stream, size);
  result += detect::internal::DetectExtOfData(data);
  return result;
}

}  // namespace pakmill
