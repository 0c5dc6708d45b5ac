// An output about to be replaced: "out.pk3" holding "old" in a fresh folder, and the temporary
// file created beside it (`err` says whether that worked).
#pragma once

#include <string>

#include "platform/platform.h"
#include "support/tempdir.h"

namespace pakmill::platform {

struct TTempBesideOld {
  testing::TTempDir dir;
  std::string target = dir.WriteFile("out.pk3", "old");
  TFile f;
  TSysError err;
  TTempBeside temp{target, f, err};
};

}  // namespace pakmill::platform
