// What the text layout's fuzz target makes of its input, shared with the test that replays
// the inputs it once failed on (fuzz/text-crashers): the first 8 bytes choose the font, the
// box and the style, the rest is the text: UTF-8, or with the top bit of the fifth byte set,
// code points of 3 bytes each (high byte first), so that every code point, flags and
// noncharacters included, is as near as any other. Each run lays out, draws twice (once half off
// the mask) and checks what the library promises; a broken promise aborts.
#ifndef EPD_FUZZ_TEXT_INPUT_H
#define EPD_FUZZ_TEXT_INPUT_H

#include <cstdint>
#include <cstdlib>
#include <string>

#include "text/typeset.h"

namespace fuzztext {

inline void check(bool ok) {
  if (!ok) std::abort();
}

inline void run(epd29::text::Engine& engine, const uint8_t* data, std::size_t size) {
  static const char* const kFonts[] = {
      "sans-serif",
      "serif",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
      "/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf",
      "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf",
      "No Such Family",
  };
  if (size < 8) return;
  epd29::text::Style style;
  style.font = kFonts[data[0] % (sizeof kFonts / sizeof kFonts[0])];
  style.size = data[1] < 64 ? 0 : epd29::text::kMinSize + data[1] % 80;
  style.align = static_cast<epd29::text::Align>(data[2] % 3);
  style.valign = static_cast<epd29::text::VAlign>((data[2] / 3) % 3);
  style.margin = data[3] % 25 - 1;  // -1: the default for the box
  style.line_spacing = 0.5 + (data[4] % 8) * 0.5;
  style.icons = data[2] & 0x80;
  style.render = static_cast<epd29::text::Render>(data[5] % 3);
  const int width = 1 + data[6] * 2, height = 1 + data[7];
  std::string text;
  if (data[4] & 0x80) {
    for (std::size_t i = 8; i + 3 <= size; i += 3) {
      const uint32_t c =
          ((uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2]) % 0x110000;
      // UTF-8 of any value, surrogates included: the layout takes what is not UTF-8 too.
      if (c < 0x80) {
        text += static_cast<char>(c);
      } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
      } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
  } else {
    text.assign(reinterpret_cast<const char*>(data + 8), size - 8);
  }

  epd29::text::Layout layout;
  std::string error;
  if (!engine.layout(text, style, width, height, layout, error)) return;
  epd29::text::Mask mask(width, height);
  engine.draw(layout, mask, 0, 0);
  engine.draw(layout, mask, -width / 2, height / 2);
  const epd29::text::Metrics& m = layout.metrics();
  check(engine.cache_bytes() <= epd29::text::kGlyphCacheBytes);
  check(m.lines == static_cast<int>(layout.lines().size()));
  const int margin = style.margin < 0 ? epd29::text::default_margin(width, height) : style.margin;
  const int room_w = width - 2 * margin, room_h = height - 2 * margin;
  if (!m.truncated && room_w > 0 && room_h > 0 && m.lines > 0) check(m.height <= room_h);
}

}  // namespace fuzztext

#endif
