// JPEG loader on libjpeg-turbo: baseline, progressive and arithmetic-coded files; greyscale as
// Gray8, YCbCr/RGB as R8G8B8, CMYK and YCCK converted to RGB. JFIF or EXIF pixel density becomes
// the physical resolution.
//
// libjpeg reports fatal errors through a callback that must not return. We leave it with
// longjmp back into DecodeJpeg, which therefore holds no object with a destructor between
// setjmp and the libjpeg calls: everything C++ lives in the caller.
#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <optional>

// clang-format off
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <jerror.h>
#include <jpeglib.h>
// clang-format on

#include "imaging/codec.h"

namespace pakmill::imaging {

namespace {

struct TJpegError {
  jpeg_error_mgr Mgr;  // first member: libjpeg hands us a pointer to it
  std::jmp_buf Jump;
};

[[noreturn]] void OnJpegError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<TJpegError*>(cinfo->err);
  std::longjmp(err->Jump, 1);
}

// Warnings that mean the entropy-coded data is damaged or cut short. libjpeg carries on and
// fills the rest with grey; we would rather refuse the file than hand out a made-up picture.
void OnJpegMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_BOGUS_PROGRESSION:
#ifdef JWRN_ARITH_BAD_CODE
    case JWRN_ARITH_BAD_CODE:
#endif
      std::longjmp(reinterpret_cast<TJpegError*>(cinfo->err)->Jump, 1);
    default:
      break;  // harmless: extra bytes between markers, odd JFIF version, Adobe transform, ...
  }
}

// A progressive file may hold any number of scans, and every scan walks the whole coefficient
// buffer: a small hostile file could keep the decoder busy for hours. Real encoders write about
// ten scans; libjpeg-turbo's documentation suggests refusing more than 500.
constexpr int kMaxScans = 500;

void OnJpegProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans) {
    std::longjmp(reinterpret_cast<TJpegError*>(cinfo->err)->Jump, 1);
  }
}

// Pixels per metre from a density and its unit (1 = per inch, 2 = per centimetre).
std::optional<double> DensityToPpm(double value, int unit) {
  if (value <= 0) return std::nullopt;
  if (unit == 1) return value / 0.0254;
  if (unit == 2) return value * 100.0;
  return std::nullopt;
}

struct TResolution {
  double X = 0, Y = 0;
};

// XResolution, YResolution and ResolutionUnit (2 = inch, 3 = cm) from IFD0 of an EXIF block.
std::optional<TResolution> ExifResolution(const uint8_t* p, size_t size) {
  if (size < 14 || std::memcmp(p, "Exif\0\0", 6) != 0) return std::nullopt;
  p += 6;
  size -= 6;
  bool little;
  if (p[0] == 'I' && p[1] == 'I') {
    little = true;
  } else if (p[0] == 'M' && p[1] == 'M') {
    little = false;
  } else {
    return std::nullopt;
  }
  auto u16 = [&](size_t off) -> uint32_t {
    return little ? (p[off] | (p[off + 1] << 8)) : ((p[off] << 8) | p[off + 1]);
  };
  auto u32 = [&](size_t off) -> uint32_t {
    return little ? (u16(off) | (u16(off + 2) << 16)) : ((u16(off) << 16) | u16(off + 2));
  };
  auto rational = [&](size_t off) -> double {
    if (off > size || size - off < 8) return 0;
    const uint32_t den = u32(off + 4);
    return den == 0 ? 0 : static_cast<double>(u32(off)) / den;
  };
  const uint32_t ifd = u32(4);
  if (ifd > size || size - ifd < 2) return std::nullopt;
  const uint32_t count = u16(ifd);
  double x = 0, y = 0;
  int unit = 2;  // EXIF's default unit is the inch
  for (uint32_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + static_cast<size_t>(i) * 12;
    if (e > size || size - e < 12) break;
    const uint32_t tag = u16(e), type = u16(e + 2);
    if (tag == 0x011A && type == 5) x = rational(u32(e + 8));
    if (tag == 0x011B && type == 5) y = rational(u32(e + 8));
    if (tag == 0x0128 && type == 3) unit = static_cast<int>(u16(e + 8));
  }
  const int jfifUnit = unit == 2 ? 1 : unit == 3 ? 2 : 0;
  auto px = DensityToPpm(x, jfifUnit), py = DensityToPpm(y, jfifUnit);
  if (!px || !py) return std::nullopt;
  return TResolution{*px, *py};
}

enum class TOutKind { Gray, Bgr, Cmyk };

struct TJpegResult {
  int32_t Width = 0, Height = 0;
  TOutKind Kind = TOutKind::Gray;
  bool Inverted = false;  // Adobe CMYK: stored samples are 255 - ink
  std::optional<TResolution> Resolution;
};

// The decoded rows. It is allocated between reading the header and decoding, while libjpeg's
// longjmp target is live, so it must not throw: a refusal is recorded and reported afterwards.
struct TJpegBuffer {
  std::vector<uint8_t> Rows;
  bool OverBudget = false;

  uint8_t* Prepare(size_t bytes) noexcept {
    if (static_cast<int64_t>(bytes) > CurrentMemoryBudget()) {
      OverBudget = true;
      return nullptr;
    }
    try {
      Rows.assign(bytes, 0);
    } catch (...) {
      OverBudget = true;
      return nullptr;
    }
    return Rows.data();
  }
};

// Everything between jpeg_create_decompress and jpeg_destroy_decompress. Returns false for
// damaged data or when the buffer cannot be had. No C++ object with a destructor lives in
// this frame, so a longjmp out of libjpeg skips nothing.
bool DecodeJpeg(jpeg_decompress_struct& cinfo, TJpegError& err, jpeg_progress_mgr* progress, TBytes data,
                TJpegResult& result, TJpegBuffer& buffer) {
  if (setjmp(err.Jump) != 0) return false;
  jpeg_create_decompress(&cinfo);
  cinfo.progress = progress;
  // The decoder's own working memory (progressive coefficient buffers above all) is held to
  // the same budget; beyond it libjpeg fails cleanly since no backing store is configured.
  cinfo.mem->max_memory_to_use = static_cast<long>(std::min<int64_t>(CurrentMemoryBudget(), LONG_MAX));
  jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return false;

  result.Width = static_cast<int32_t>(cinfo.image_width);
  result.Height = static_cast<int32_t>(cinfo.image_height);
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      result.Kind = TOutKind::Gray;
      cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      result.Kind = TOutKind::Cmyk;
      cinfo.out_color_space = JCS_CMYK;
      result.Inverted = cinfo.saw_Adobe_marker;
      break;
    default:
      result.Kind = TOutKind::Bgr;
      cinfo.out_color_space = JCS_EXT_BGR;  // the byte order of R8G8B8
      break;
  }

  if (cinfo.saw_JFIF_marker && cinfo.density_unit != 0) {
    auto x = DensityToPpm(cinfo.X_density, cinfo.density_unit);
    auto y = DensityToPpm(cinfo.Y_density, cinfo.density_unit);
    if (x && y) result.Resolution = TResolution{*x, *y};
  }
  if (!result.Resolution) {
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
      if (m->marker == JPEG_APP0 + 1) {
        result.Resolution = ExifResolution(m->data, m->data_length);
        if (result.Resolution) break;
      }
    }
  }

  // Huffman-coded scans spend at least one bit on every 8 x 8 block of every component (two in
  // a sequential scan), so a header that promises more pixels than that is a lie. Arithmetic
  // coding can go below a bit per block and is left to the memory budget.
  if (!cinfo.arith_code) {
    const uint64_t pixels = static_cast<uint64_t>(cinfo.image_width) * cinfo.image_height;
    if (pixels / 512 > data.size()) return false;
  }

  jpeg_calc_output_dimensions(&cinfo);
  const size_t pitch = static_cast<size_t>(cinfo.output_width) * cinfo.out_color_components;
  uint8_t* rows = buffer.Prepare(pitch * cinfo.output_height);
  if (!rows) return false;

  jpeg_start_decompress(&cinfo);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = rows + static_cast<size_t>(cinfo.output_scanline) * pitch;
    if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

// ImageMagick's and Pillow's CMYK to RGB: each channel is (255 - ink) scaled by (255 - black).
uint8_t CmykChannel(int ink, int black) {
  const int nk = 255 - black;
  const int t = ink * nk + 128;
  return static_cast<uint8_t>(nk - (((t >> 8) + t) >> 8));
}

}  // namespace

bool LoadJpeg(TBytes data, TImagingState& state, bool /*all*/, std::vector<TImageData>& images) {
  jpeg_decompress_struct cinfo{};
  TJpegError err{};
  cinfo.err = jpeg_std_error(&err.Mgr);
  err.Mgr.error_exit = OnJpegError;
  err.Mgr.emit_message = OnJpegMessage;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = OnJpegProgress;

  TJpegResult result;
  TJpegBuffer buffer;
  const bool ok = DecodeJpeg(cinfo, err, &progress, data, result, buffer);
  jpeg_destroy_decompress(&cinfo);
  if (buffer.OverBudget) CheckMemoryTotal(static_cast<int64_t>(result.Width) * result.Height * 4);
  if (!ok) return false;

  TImageData image;
  const TImageFormat format = result.Kind == TOutKind::Gray ? ifGray8 : ifR8G8B8;
  if (!NewImage(result.Width, result.Height, format, image)) return false;
  if (result.Kind == TOutKind::Cmyk) {
    const size_t pixels = static_cast<size_t>(result.Width) * static_cast<size_t>(result.Height);
    const uint8_t* src = buffer.Rows.data();
    uint8_t* dst = image.Bits.data();
    for (size_t i = 0; i < pixels; ++i, src += 4, dst += 3) {
      int c = src[0], m = src[1], y = src[2], k = src[3];
      if (result.Inverted) {
        c = 255 - c;
        m = 255 - m;
        y = 255 - y;
        k = 255 - k;
      }
      dst[0] = CmykChannel(y, k);
      dst[1] = CmykChannel(m, k);
      dst[2] = CmykChannel(c, k);
    }
  } else {
    image.Bits = std::move(buffer.Rows);
  }
  if (result.Resolution) {
    state.Metadata().SetMetaItem(kMetaPhysicalResX, result.Resolution->X, 0);
    state.Metadata().SetMetaItem(kMetaPhysicalResY, result.Resolution->Y, 0);
  }
  images.push_back(std::move(image));
  return true;
}

}  // namespace pakmill::imaging
