// Loader of X PixMaps (XPM3): a C array of strings. The first string holds width, height, the
// number of colours and the characters per pixel; then one string per colour (its pixel
// characters and key/value pairs, of which we use the colour key 'c', falling back on the grey
// and mono keys), then one string per row. Colours are X colour names, "#" hex forms or "None"
// (transparent). Up to 256 colours give an indexed image, more an 8-bit RGBA one.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

#include "imaging/codec.h"
#include "imaging/x11colors.h"

namespace pakmill::imaging {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Yields the quoted strings of the C source one by one, skipping comments.
class TStringScanner {
 public:
  explicit TStringScanner(TBytes data) : FText(reinterpret_cast<const char*>(data.data()), data.size()) {
    // The strings are the initialiser of the array; anything before its brace is declaration.
    const size_t brace = FText.find('{');
    if (brace != std::string_view::npos) FPos = brace + 1;
  }

  bool Next(std::string_view& s) {
    while (FPos < FText.size()) {
      const char c = FText[FPos];
      if (c == '/' && FPos + 1 < FText.size() && FText[FPos + 1] == '*') {
        const size_t end = FText.find("*/", FPos + 2);
        if (end == std::string_view::npos) return false;
        FPos = end + 2;
      } else if (c == '/' && FPos + 1 < FText.size() && FText[FPos + 1] == '/') {
        const size_t end = FText.find('\n', FPos);
        FPos = end == std::string_view::npos ? FText.size() : end + 1;
      } else if (c == '"') {
        const size_t start = ++FPos;
        while (FPos < FText.size() && FText[FPos] != '"') FPos += FText[FPos] == '\\' ? 2 : 1;
        if (FPos >= FText.size()) return false;  // unterminated
        s = FText.substr(start, FPos - start);
        ++FPos;
        return true;
      } else if (c == '}') {
        return false;
      } else {
        ++FPos;
      }
    }
    return false;
  }

 private:
  std::string_view FText;
  size_t FPos = 0;
};

// The next blank-separated word of `s` from `pos`; empty at the end.
std::string_view NextWord(std::string_view s, size_t& pos) {
  while (pos < s.size() && IsBlank(s[pos])) ++pos;
  const size_t start = pos;
  while (pos < s.size() && !IsBlank(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

bool ParseUInt(std::string_view w, uint32_t max, uint32_t& v) {
  if (w.empty()) return false;
  uint64_t acc = 0;
  for (const char c : w) {
    if (c < '0' || c > '9') return false;
    acc = acc * 10 + static_cast<uint64_t>(c - '0');
    if (acc > max) return false;
  }
  v = static_cast<uint32_t>(acc);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// A colour value: "None", "#" with 1 to 4 hex digits per channel, or an X colour name.
bool ParseColor(std::string_view value, TColor32Rec& color) {
  if (EqualsNoCase(value, "none")) {
    color = TColor32Rec{0, 0, 0, 0};
    return true;
  }
  if (!value.empty() && value[0] == '#') {
    const std::string_view hex = value.substr(1);
    if (hex.empty() || hex.size() % 3 != 0 || hex.size() > 12) return false;
    const size_t n = hex.size() / 3;
    const uint32_t top = (1u << (4 * n)) - 1;
    uint8_t channel[3];
    for (size_t c = 0; c < 3; ++c) {
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        const int d = HexDigit(hex[c * n + i]);
        if (d < 0) return false;
        v = v << 4 | static_cast<uint32_t>(d);
      }
      // Scaled to 8 bits, rounding (so "#f00" is full red).
      channel[c] = static_cast<uint8_t>((v * 255 + top / 2) / top);
    }
    color = TColor32Rec{channel[2], channel[1], channel[0], 255};
    return true;
  }
  uint32_t rgb = 0;
  if (!LookupX11Color(value, rgb)) return false;
  color = TColor32Rec{static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
                      static_cast<uint8_t>(rgb >> 16), 255};
  return true;
}

bool IsKey(std::string_view w) { return w == "c" || w == "m" || w == "g" || w == "g4" || w == "s"; }

// The colour of one colour-table line after its pixel characters. A value may be several words
// ("light grey"); it runs until the next key.
bool ParseColorDefinition(std::string_view rest, TColor32Rec& color) {
  std::string values[4];  // c, g, g4, m: the order in which we prefer them
  size_t pos = 0;
  std::string_view key;
  for (std::string_view w = NextWord(rest, pos); !w.empty(); w = NextWord(rest, pos)) {
    if (IsKey(w)) {
      key = w;
      continue;
    }
    const int slot = key == "c" ? 0 : key == "g" ? 1 : key == "g4" ? 2 : key == "m" ? 3 : -1;
    if (slot < 0) continue;  // a symbolic name, or words before any key
    if (!values[slot].empty()) values[slot] += ' ';
    values[slot] += w;
  }
  for (const auto& v : values) {
    if (!v.empty()) return ParseColor(v, color);
  }
  return false;
}

}  // namespace

bool LoadXpm(TBytes data, TImagingState&, bool, std::vector<TImageData>& images) {
  TStringScanner scanner(data);
  std::string_view s;
  if (!scanner.Next(s)) return false;
  size_t pos = 0;
  uint32_t width = 0, height = 0, ncolors = 0, cpp = 0;
  if (!ParseUInt(NextWord(s, pos), 0x7FFFFFFF, width) || !ParseUInt(NextWord(s, pos), 0x7FFFFFFF, height) ||
      !ParseUInt(NextWord(s, pos), 0x7FFFFFFF, ncolors) || !ParseUInt(NextWord(s, pos), 0x7FFFFFFF, cpp)) {
    return false;
  }
  if (width == 0 || height == 0 || ncolors == 0 || cpp == 0) return false;
  // Every colour and every pixel is spelt out in the text, which bounds what the header may claim.
  if (ncolors > data.size() / cpp) return false;
  if (static_cast<uint64_t>(width) * cpp > data.size() / height) return false;

  std::vector<TColor32Rec> colors;
  colors.reserve(ncolors);
  // One- and two-character keys index a table; longer ones go through a map.
  std::vector<int32_t> direct;
  std::unordered_map<std::string_view, int32_t> byName;
  if (cpp <= 2) direct.assign(cpp == 1 ? 256 : 65536, -1);
  auto keyCode = [cpp](std::string_view k) {
    return cpp == 1 ? static_cast<uint8_t>(k[0])
                    : static_cast<uint8_t>(k[0]) << 8 | static_cast<uint8_t>(k[1]);
  };
  for (uint32_t i = 0; i < ncolors; ++i) {
    if (!scanner.Next(s) || s.size() < cpp) return false;
    TColor32Rec color;
    if (!ParseColorDefinition(s.substr(cpp), color)) return false;
    const std::string_view key = s.substr(0, cpp);
    if (cpp <= 2) {
      direct[keyCode(key)] = static_cast<int32_t>(i);
    } else {
      byName[key] = static_cast<int32_t>(i);
    }
    colors.push_back(color);
  }

  const bool indexed = ncolors <= 256;
  TImageData img;
  if (!NewImage(static_cast<int32_t>(width), static_cast<int32_t>(height), indexed ? ifIndex8 : ifA8R8G8B8,
                img)) {
    return false;
  }
  for (uint32_t y = 0; y < height; ++y) {
    if (!scanner.Next(s) || s.size() < static_cast<uint64_t>(width) * cpp) return false;
    uint8_t* row = img.Row(static_cast<int32_t>(y));
    for (uint32_t x = 0; x < width; ++x) {
      const std::string_view key = s.substr(static_cast<size_t>(x) * cpp, cpp);
      int32_t index = -1;
      if (cpp <= 2) {
        index = direct[keyCode(key)];
      } else if (const auto it = byName.find(key); it != byName.end()) {
        index = it->second;
      }
      if (index < 0) return false;  // a pixel of a colour the table does not define
      if (indexed) {
        row[x] = static_cast<uint8_t>(index);
      } else {
        const TColor32Rec& c = colors[static_cast<size_t>(index)];
        row[4 * x] = c.B;
        row[4 * x + 1] = c.G;
        row[4 * x + 2] = c.R;
        row[4 * x + 3] = c.A;
      }
    }
  }
  if (indexed) {
    for (auto& entry : img.Palette) entry = TColor32Rec{0, 0, 0, 255};
    std::copy(colors.begin(), colors.end(), img.Palette.begin());
  }
  images.push_back(std::move(img));
  return true;
}

}  // namespace pakmill::imaging
