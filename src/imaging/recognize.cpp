#include "imaging/codec.h"

namespace pakmill::imaging {

// Not written yet: nothing is recognised.
bool TestBmp(TBytes) { return false; }
bool TestJpeg(TBytes) { return false; }
bool TestPng(TBytes) { return false; }
bool TestGif(TBytes) { return false; }
bool TestTga(TBytes) { return false; }
bool TestPbm(TBytes) { return false; }
bool TestPgm(TBytes) { return false; }
bool TestPpm(TBytes) { return false; }
bool TestPam(TBytes) { return false; }
bool TestPfm(TBytes) { return false; }
bool TestPsd(TBytes) { return false; }
bool TestPcx(TBytes) { return false; }
bool TestXpm(TBytes) { return false; }
bool TestDds(TBytes) { return false; }
bool TestHdr(TBytes) { return false; }

}  // namespace pakmill::imaging
