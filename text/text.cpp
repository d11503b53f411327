/*
 * Turns a UTF-8 string into a picture of text in three steps. to_ascii reduces the string to
 * printable ASCII and line feeds, layout_text picks a font size and wraps the result into lines,
 * and draw_text paints those lines on a canvas and turns its frame into a View. Wrapping and
 * drawing count one byte as one glyph cell, so the text has to pass through to_ascii first. The
 * size given to layout_text has to be that of the view drawn later, because draw_text does not
 * wrap again.
 */
#include "text/text.h"

#include <algorithm>
#include <cstdint>

#include "gui/canvas.h"
#include "gui/epd_gui.h"

namespace picture {

// An unknown name returns false and leaves `align` as it was, so a caller's default survives.
bool parse_align(const std::string& name, Align& align) {
  if (name == "left")
    align = Align::Left;
  else if (name == "center")
    align = Align::Center;
  else if (name == "right")
    align = Align::Right;
  else
    return false;
  return true;
}

std::string to_ascii(const std::string& utf8, bool& replaced) {
  bool cut = false;
  return to_ascii(utf8, replaced, cut);
}

std::string to_ascii(const std::string& utf8, bool& replaced, bool& cut) {
  replaced = false;
  cut = false;
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  for (std::size_t i = 0; i < n;) {
    // Tested only while input remains, so text that ends exactly at the limit is not reported as
    // cut.
    if (out.size() >= kMaxTextCharacters) {
      cut = true;
      break;
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      i++;
      if (c == '\r') continue;
      if (c == '\n' || (c >= 0x20 && c <= 0x7E))
        out += static_cast<char>(c);
      else if (c == '\t')
        out += ' ';
      else
        out += '?', replaced = true;
      continue;
    }
    // One '?' per character: a lead byte with its continuation bytes, or one stray byte.
    const int length = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
    std::size_t k = 1;
    while (length > 1 && static_cast<int>(k) < length && i + k < n && (s[i + k] & 0xC0) == 0x80)
      k++;
    i += static_cast<int>(k) == length ? k : 1;
    out += '?';
    replaced = true;
  }
  return out;
}

namespace {

// Fills lines greedily. `columns` must be at least 1, or cutting a long word would never advance.
std::vector<std::string> wrap(const std::string& text, int columns) {
  std::vector<std::string> lines;
  std::string paragraphs = text;
  while (!paragraphs.empty() && paragraphs.back() == '\n') paragraphs.pop_back();
  if (paragraphs.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = paragraphs.find('\n', start);
    const std::string paragraph =
        paragraphs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string line;
    bool any = false;
    std::size_t p = 0;
    while (p < paragraph.size()) {
      // Runs of spaces collapse and leading ones vanish; a single space is put back when a word
      // joins a line.
      if (paragraph[p] == ' ') {
        p++;
        continue;
      }
      std::size_t q = paragraph.find(' ', p);
      if (q == std::string::npos) q = paragraph.size();
      // The word as a range of the paragraph: a long one is cut into lines from the front
      // without copying the rest each time.
      std::size_t from = p;
      const std::size_t to = q;
      p = q;
      while (from < to) {
        const std::size_t left = to - from;
        if (line.empty() && left > static_cast<std::size_t>(columns)) {
          lines.push_back(paragraph.substr(from, columns));
          from += columns;
          any = true;
        } else if (line.empty()) {
          line = paragraph.substr(from, left);
          from = to;
        } else if (line.size() + 1 + left <= static_cast<std::size_t>(columns)) {
          line += ' ';
          line.append(paragraph, from, left);
          from = to;
        } else {
          // The word is not consumed here: the loop retries it on an empty line. With 5 columns,
          // "ab abcdefgh" becomes "ab", "abcde", "fgh".
          lines.push_back(line);
          line.clear();
          any = true;
        }
      }
    }
    // A blank paragraph still yields one empty line, while a word cut into exactly full lines adds
    // none after them.
    if (!line.empty() || !any) lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

TextLayout layout_text(const std::string& ascii, int font_size, int width, int height) {
  TextLayout layout;
  for (int size : kFontSizes) {
    if (font_size != 0 && size != font_size) continue;
    const FontDesc* font = font_of_size(size);
    // At least one column, so that a box narrower than a glyph still makes progress.
    const int columns = std::max(1, width / font->GlyphWidth);
    const int rows = height / font->GlyphHeight;
    layout.font_size = size;
    layout.lines = wrap(ascii, columns);
    layout.truncated = static_cast<int>(layout.lines.size()) > rows;
    if (!layout.truncated) return layout;
    // With font_size 0 an overflowing size is passed over; only size 8 goes on to be cut.
    if (font_size == 0 && size != 8) continue;
    // Keeping at least one line makes back() valid even when the box is lower than one glyph.
    layout.lines.resize(static_cast<std::size_t>(std::max(rows, 1)));
    std::string& last = layout.lines.back();
    // Makes room for the dots: with 10 columns, a last line of 9 characters shrinks to 7. With
    // three columns or fewer only the dots remain.
    if (static_cast<int>(last.size()) + 3 > columns) last.resize(columns > 3 ? columns - 3 : 0);
    last += "...";
    return layout;
  }
  // A nonzero font_size that is not in kFontSizes ends here, with no lines and `truncated` false.
  return layout;
}

View draw_text(const TextLayout& layout, Align align, bool invert, bool portrait) {
  // A canvas over the panel's frame, as picture::to_frame lays it out.
  epd29::Canvas canvas(portrait ? kLandscapeHeight : kLandscapeWidth,
                       portrait ? kLandscapeWidth : kLandscapeHeight, portrait ? 0 : 90, FLIP_X,
                       invert ? COLOR_BLACK : COLOR_WHITE);
  const FontDesc* font = font_of_size(layout.font_size);
  const int width = canvas.width(), height = canvas.height();
  const int lines = static_cast<int>(layout.lines.size());
  int y = (height - lines * font->GlyphHeight) / 2;
  for (const std::string& line : layout.lines) {
    const int room = width - static_cast<int>(line.size()) * font->GlyphWidth;
    int x = align == Align::Left ? 0 : align == Align::Center ? room / 2 : room;
    for (char c : line) {
      // A background of COLOR_WHITE leaves the cell's paper as cleared.
      canvas.draw_char(static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint8_t>(c),
                       font, COLOR_WHITE, invert ? COLOR_WHITE : COLOR_BLACK);
      x += font->GlyphWidth;
    }
    y += font->GlyphHeight;
  }
  return from_frame(canvas.data(), portrait);
}

}  // namespace picture
