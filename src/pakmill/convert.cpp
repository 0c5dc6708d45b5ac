/*
 * PNG settings reach the encoder through the context's imaging state, so they are set before the
 * save.
 */
#include "pakmill/convert.h"

namespace pakmill {

std::unique_ptr<TStream> SaveAsPng(const std::vector<TImageData>& images, const TConvertContext& ctx) {
  auto out = std::make_unique<TMemoryStream>();
  ctx.imaging.SetOption(ImagingPNGCompressLevel, 9);
  if (ctx.aggressivePng) ctx.imaging.SetOption(ImagingPNGPreFilter, 6);
  // Written in both cases, so a 1 from an earlier call on this state cannot linger.
  ctx.imaging.SetOption(ImagingPNGSmallest, ctx.smallestPng ? 1 : 0);
  if (!SaveMultiImageToStream("png", *out, images, ctx.imaging)) return nullptr;
  out->SetPosition(0);
  return out;
}

}  // namespace pakmill
