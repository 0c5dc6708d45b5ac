#include "imaging/codec.h"

#include <array>

namespace pakmill::imaging {

std::span<const TImageCodec> Codecs() {
  // The order is behaviour: content detection names data after the first format that accepts it.
  static constexpr std::array<TImageCodec, 15> kCodecs = {{
      {"bmp", TestBmp, LoadBmp},
      {"jpg", TestJpeg, LoadJpeg},
      {"png", TestPng, LoadPng},
      {"gif", TestGif, LoadGif},
      {"tga", TestTga, LoadTga},
      {"pbm", TestPbm, LoadPnm},
      {"pgm", TestPgm, LoadPnm},
      {"ppm", TestPpm, LoadPnm},
      {"pam", TestPam, LoadPnm},
      {"pfm", TestPfm, LoadPfm},
      {"psd", TestPsd, LoadPsd},
      {"pcx", TestPcx, LoadPcx},
      {"xpm", TestXpm, LoadXpm},
      {"dds", TestDds, LoadDds},
      {"hdr", TestHdr, LoadHdr},
  }};
  return kCodecs;
}

}  // namespace pakmill::imaging
