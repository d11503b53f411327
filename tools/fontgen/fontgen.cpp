// fontgen: renders the five built-in bitmap fonts into fonts/font8.cpp ... fonts/font24.cpp and
// draws their specimen, docs/fonts-specimen.png.
//
// Regenerate everything (from any configured build folder, here `build`):
//   cmake --build build --target regen_fonts
// which builds this tool and runs, in the repository's top folder:
//   fontgen --glyphs tools/fontgen/glyphs.txt --out fonts --specimen docs/fonts-specimen.png
//
// Other modes:
//   --expect DIR   after writing into --out, fail (exit 1) when a file differs from DIR's copy;
//                  the reproduction check runs it against the committed fonts/.
//   --draft        write the specimen even when glyphs are rejected, framing them in red, so a
//                  hand-drawn fix can be judged before the tables are written; also prints
//                  every glyph as ASCII art.
// Exit status: 0 done, 1 rejected glyphs or a difference, 2 bad usage or data, 77 a source
// font file is missing (the check then counts as skipped).
//
// Each font is rendered from an outline or bitmap font through FreeType in monochrome: letters,
// digits and x-height are sized separately so that each lands on the rows its font's metrics
// prescribe, every glyph sits on the font's baseline, and hand-drawn glyphs from the glyph file
// replace rendered ones where a small cell needs a human touch. Nothing is written unless every
// glyph passes the checks below.
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fonts/fonts.h"
#include "tools/fontgen/cell.h"
#include "tools/fontgen/glyph_sheet.h"

namespace {

constexpr int kExitRejected = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoFont = 77;

const char* const kCommand = "cmake --build <build> --target regen_fonts";

struct SourceFont {
  const char* path;
  const char* family;
  const char* name;
  const char* licence;
  const char* package;       // the Debian package that installs it
  const char* derived_note;  // what the licence asks of tables made from it, or null
};

// The Open Font License covers bitmaps made from the font as well.
const char* const kOflNote = "and this table, made from it, is under the same licence.";

// Public-domain X11 bitmap font: its 5 x 7 cell holds the small font almost unchanged.
const SourceFont kMiscFixed = {"/usr/share/fonts/X11/misc/5x7.pcf.gz",
                               "misc-fixed 5x7",
                               "misc-fixed 5x7",
                               "public domain",
                               "xfonts-base",
                               nullptr};
// A typewriter face with slab serifs.
const SourceFont kCourierPrime = {"/usr/share/fonts/opentype/courier-prime/Courier Prime.otf",
                                  "Courier Prime",
                                  "Courier Prime, Copyright 2015 Quote-Unquote Apps",
                                  "SIL Open Font License 1.1",
                                  "fonts-courier-prime",
                                  kOflNote};

// Rows counted from 0 at the top of the cell.
struct Metrics {
  int cap_top;           // first row of a capital
  int digit_top;         // first row of a digit
  int x_top;             // first row of a lower-case letter without ascender
  int baseline;          // last row of capitals, digits and x-height letters
  int descender_bottom;  // lowest row any glyph but the underscore may use
  int underscore_top, underscore_bottom;
};

struct FontPlan {
  const char* name;  // descriptor, "Font12"
  const char* unit;  // source unit, "font12"
  int width, height;
  const SourceFont* source;
  double em_x;                // horizontal em in pixels (outline sources): sets glyph widths
  double bolder_x, bolder_y;  // extra stroke width in pixels, across and along, 0 for none
  bool centre;                // centre each glyph's ink in ink_left..ink_right, else as designed
  int ink_left, ink_right;
  Metrics m;
};

// The light weight of Courier Prime, made just bold enough that stems come out two pixels wide
// at each size; its bold weight gives three-pixel stems and two-row serifs that clog the small
// counters. The column left free in the larger fonts keeps neighbouring characters apart (the
// capital A's fixed rows say on which side); Font12's serifs need the whole cell.
const FontPlan kFonts[] = {
    {"Font8", "font8", 5, 8, &kMiscFixed, 0, 0, 0, false, 0, 4, {0, 0, 2, 5, 7, 7, 7}},
    {"Font12", "font12", 7, 12, &kCourierPrime, 11.7, 0, 0, true, 0, 6, {1, 1, 3, 8, 10, 11, 11}},
    {"Font16",
     "font16",
     11,
     16,
     &kCourierPrime,
     16.0,
     0.8,
     0,
     true,
     1,
     10,
     {2, 1, 4, 10, 13, 15, 15}},
    {"Font20",
     "font20",
     14,
     20,
     &kCourierPrime,
     20.8,
     0.5,
     0.2,
     true,
     0,
     12,
     {2, 1, 5, 13, 17, 18, 19}},
    {"Font24",
     "font24",
     17,
     24,
     &kCourierPrime,
     25.5,
     0.25,
     0.25,
     true,
     0,
     15,
     {3, 2, 6, 16, 21, 22, 23}},
};

// Rows that callers and tests rely on, byte for byte (hex, top row first, each row's bytes
// together). Rows not listed are free; the glyph file draws glyphs that meet these.
struct TellingRows {
  const char* font;
  char c;
  int first_row;
  const char* hex;
};
const TellingRows kTelling[] = {
    {"Font8", 'A', 0, "60 20 50 70 88 D8 00 00"},
    {"Font12", 'A', 0, "00 30 10 28 28 28 7C 44 EE 00 00 00"},
    {"Font12", '0', 0, "00 38 44 44 44 44 44 44 38 00 00 00"},
    {"Font16", 'A', 0,
     "0000 0000 3F00 0F00 0900 1980 1980 1F80 30C0 30C0 79E0 0000 0000 0000 0000 0000"},
    {"Font24", 'A', 0, "000000 000000 000000 1F8000"},
    {"Font24", 'A', 15, "FC7F00 FC7F00 000000 000000 000000 000000 000000 000000 000000"},
};

bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
// Lower-case letters that neither ascend nor descend: exactly the x-height rows.
bool is_x_letter(int c) { return c && std::strchr("acemnorsuvwxz", c) != nullptr; }

std::string quote(int c) {
  std::string s = "'";
  if (c == '\'' || c == '\\') s += '\\';
  s += static_cast<char>(c);
  return s + "'";
}

// ---- hand-drawn glyphs ---------------------------------------------------------------------

using GlyphKey = std::pair<std::string, int>;  // font name, character code

// The glyph file: an entry is a line "FontN c" (c the character itself) followed by exactly
// GlyphHeight rows of GlyphWidth characters, '#' ink and '.' paper. Lines starting with '#'
// outside an entry, and blank lines, are comments.
bool read_glyphs(const std::string& path, std::map<GlyphKey, Cell>& out, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot read " + path;
    return false;
  }
  std::string line;
  int line_no = 0;
  auto fail = [&](const std::string& what) {
    error = path + ":" + std::to_string(line_no) + ": " + what;
    return false;
  };
  while (std::getline(in, line)) {
    ++line_no;
    if (line.empty() || line[0] == '#') continue;
    const FontPlan* plan = nullptr;
    for (const FontPlan& f : kFonts) {
      size_t n = std::strlen(f.name);
      if (line.size() == n + 2 && line.compare(0, n, f.name) == 0 && line[n] == ' ') plan = &f;
    }
    if (!plan) return fail("expected \"FontN c\", found \"" + line + "\"");
    int c = static_cast<unsigned char>(line.back());
    if (c <= kFontFirstChar || c > kFontLastChar) return fail("no printable character to draw");
    GlyphKey key{plan->name, c};
    if (out.count(key)) return fail(std::string(plan->name) + " " + quote(c) + " is drawn twice");
    Cell cell(plan->width, plan->height);
    for (int r = 0; r < plan->height; ++r) {
      ++line_no;
      if (!std::getline(in, line)) return fail("glyph ends early");
      if (static_cast<int>(line.size()) != plan->width)
        return fail("row of " + std::to_string(line.size()) + " characters, the cell is " +
                    std::to_string(plan->width) + " wide");
      for (int k = 0; k < plan->width; ++k) {
        if (line[k] != '#' && line[k] != '.') return fail("only '#' and '.' draw a glyph");
        cell.set(k, r, line[k] == '#');
      }
    }
    out[key] = cell;
  }
  return true;
}

// ---- rendering -----------------------------------------------------------------------------

struct Rendered {
  int left = 0, top = 0;  // bitmap origin: columns right of the pen, rows above the baseline
  Cell bits;
};

class Renderer {
 public:
  explicit Renderer(FT_Library lib) : lib_(lib) {}
  ~Renderer() {
    if (face_) FT_Done_Face(face_);
  }
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  bool open(const FontPlan& plan, std::string& error) {
    plan_ = &plan;
    if (FT_New_Face(lib_, plan.source->path, 0, &face_) != 0) {
      error = std::string("FreeType cannot open ") + plan.source->path;
      return false;
    }
    if (!FT_IS_SCALABLE(face_)) {
      if (face_->num_fixed_sizes < 1 || FT_Select_Size(face_, 0) != 0) {
        error = std::string(plan.source->path) + " has no usable bitmap size";
        return false;
      }
    }
    return true;
  }
  bool scalable() const { return FT_IS_SCALABLE(face_); }

  // Renders c at a vertical em of em_y pixels (ignored for bitmap fonts).
  bool render(int c, double em_y, Rendered& out) {
    if (scalable()) {
      FT_F26Dot6 w = static_cast<FT_F26Dot6>(std::lround(plan_->em_x * 64));
      FT_F26Dot6 h = static_cast<FT_F26Dot6>(std::lround(em_y * 64));
      if (FT_Set_Char_Size(face_, w, h, 72, 72) != 0) return false;
    }
    FT_UInt index = FT_Get_Char_Index(face_, static_cast<FT_ULong>(c));
    if (index == 0) return false;
    if (FT_Load_Glyph(face_, index, FT_LOAD_TARGET_MONO) != 0) return false;
    FT_GlyphSlot slot = face_->glyph;
    if (slot->format == FT_GLYPH_FORMAT_OUTLINE && (plan_->bolder_x > 0 || plan_->bolder_y > 0)) {
      FT_Outline_EmboldenXY(&slot->outline, static_cast<FT_Pos>(std::lround(plan_->bolder_x * 64)),
                            static_cast<FT_Pos>(std::lround(plan_->bolder_y * 64)));
    }
    if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_MONO) != 0)
      return false;
    const FT_Bitmap& bm = slot->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_MONO) return false;
    out.left = slot->bitmap_left;
    out.top = slot->bitmap_top;
    out.bits = Cell(static_cast<int>(bm.width), static_cast<int>(bm.rows));
    for (unsigned r = 0; r < bm.rows; ++r)
      for (unsigned k = 0; k < bm.width; ++k)
        out.bits.set(static_cast<int>(k), static_cast<int>(r),
                     (bm.buffer[r * bm.pitch + k / 8] >> (7 - k % 8)) & 1);
    return true;
  }

  // The vertical em at which c is exactly `rows` rows tall: the middle of the first run of
  // sizes that give that height, so that small changes of hinting do not tip it over.
  bool fit_height(int c, int rows, double& em_y) {
    const double step = 1.0 / 16;
    double first = -1, last = -1;
    for (double em = 4; em < 4.0 * plan_->height; em += step) {
      Rendered g;
      if (!render(c, em, g)) return false;
      int top, bottom;
      g.bits.ink_rows(top, bottom);
      bool fits = top >= 0 && bottom - top + 1 == rows;
      if (fits) {
        if (first < 0) first = em;
        last = em;
      } else if (first >= 0) {
        break;
      }
    }
    if (first < 0) return false;
    em_y = std::floor((first + last) / 2 * 16) / 16;
    return true;
  }

 private:
  FT_Library lib_;
  FT_Face face_ = nullptr;
  const FontPlan* plan_ = nullptr;
};

// ---- one font ------------------------------------------------------------------------------

struct FontResult {
  const FontPlan* plan;
  std::vector<Cell> cells;  // kFontGlyphs, code order
  std::vector<bool> hand_drawn;
  std::vector<int> rejected;  // codes
  std::string sizes;          // how the source was scaled, for the file header
  std::vector<uint8_t> table;
};

// Places a rendered glyph in the cell: on the baseline, and centred or where its font put it.
// Ink that falls outside the cell is reported and dropped.
Cell place(const FontPlan& plan, const Rendered& g, std::vector<std::string>& problems) {
  Cell cell(plan.width, plan.height);
  int first_col = g.bits.width, last_col = -1;
  for (int r = 0; r < g.bits.height; ++r)
    for (int k = 0; k < g.bits.width; ++k)
      if (g.bits.at(k, r)) {
        first_col = std::min(first_col, k);
        last_col = std::max(last_col, k);
      }
  if (last_col < 0) return cell;
  int x0 = g.left;
  if (plan.centre) {
    int ink_w = last_col - first_col + 1;
    int room = plan.ink_right - plan.ink_left + 1;
    if (ink_w > room)
      problems.push_back(std::to_string(ink_w) + " columns wide, the font allows " +
                         std::to_string(room));
    x0 = plan.ink_left + (room - ink_w) / 2 - first_col;
  }
  int y0 = plan.m.baseline + 1 - g.top;
  bool outside = false;
  for (int r = 0; r < g.bits.height; ++r)
    for (int k = 0; k < g.bits.width; ++k) {
      if (!g.bits.at(k, r)) continue;
      int x = x0 + k, y = y0 + r;
      if (x < 0 || x >= plan.width || y < 0 || y >= plan.height)
        outside = true;
      else
        cell.set(x, y, true);
    }
  if (outside) problems.push_back("ink outside the cell");
  return cell;
}

std::string rows_text(int first, int last) {
  if (first < 0) return "no rows";
  if (first == last) return "row " + std::to_string(first);
  return "rows " + std::to_string(first) + "-" + std::to_string(last);
}

// The rules every glyph of a font must keep, whether rendered or drawn by hand.
void check_metrics(const FontPlan& plan, int c, const Cell& cell,
                   std::vector<std::string>& problems) {
  const Metrics& m = plan.m;
  int top, bottom;
  cell.ink_rows(top, bottom);
  auto require_rows = [&](const char* what, int want_top, int want_bottom) {
    if (top != want_top || bottom != want_bottom)
      problems.push_back(std::string("ink in ") + rows_text(top, bottom) + ", " + what +
                         " stand in " + rows_text(want_top, want_bottom));
  };
  if (c == ' ') {
    if (top >= 0) problems.push_back("the space must be empty");
    return;
  }
  if (top < 0) {
    problems.push_back("no ink");
    return;
  }
  if (is_upper(c)) require_rows("capitals", m.cap_top, m.baseline);
  if (is_digit(c)) require_rows("digits", m.digit_top, m.baseline);
  if (is_x_letter(c)) require_rows("x-height letters", m.x_top, m.baseline);
  if (c == '_')
    require_rows("the underscore must", m.underscore_top, m.underscore_bottom);
  else if (bottom > m.descender_bottom)
    problems.push_back("ink in row " + std::to_string(bottom) +
                       ", below the lowest descender row " + std::to_string(m.descender_bottom));
}

std::vector<uint8_t> pack(const FontPlan& plan, const std::vector<Cell>& cells) {
  const int bpr = font_bytes_per_row(plan.width);
  std::vector<uint8_t> table(static_cast<size_t>(font_table_size(plan.width, plan.height)), 0);
  for (int i = 0; i < kFontGlyphs; ++i)
    for (int r = 0; r < plan.height; ++r)
      for (int k = 0; k < plan.width; ++k)
        if (cells[i].at(k, r))
          table[static_cast<size_t>(i) * font_bytes_per_glyph(plan.width, plan.height) + r * bpr +
                k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
  return table;
}

// Padding bits are clear by construction of pack(); checked anyway, since the drawing library
// and the tests rely on it.
bool padding_clear(const FontPlan& plan, const std::vector<uint8_t>& table) {
  const int bpr = font_bytes_per_row(plan.width);
  const int spare = bpr * 8 - plan.width;
  const uint8_t mask = static_cast<uint8_t>((1u << spare) - 1);
  for (size_t at = bpr - 1; at < table.size(); at += bpr)
    if (table[at] & mask) return false;
  return true;
}

std::vector<uint8_t> parse_hex(const char* hex) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (const char* p = hex; *p; ++p)
    if (*p != ' ') digits += *p;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

bool build_font(FT_Library lib, const FontPlan& plan, const std::map<GlyphKey, Cell>& drawn,
                FontResult& out, std::string& error, std::vector<std::string>& report) {
  out.plan = &plan;
  Renderer ren(lib);
  if (!ren.open(plan, error)) return false;

  double em_caps = 0, em_digits = 0, em_lower = 0;
  const Metrics& m = plan.m;
  if (ren.scalable()) {
    if (!ren.fit_height('H', m.baseline - m.cap_top + 1, em_caps) ||
        !ren.fit_height('0', m.baseline - m.digit_top + 1, em_digits) ||
        !ren.fit_height('x', m.baseline - m.x_top + 1, em_lower)) {
      error = std::string(plan.name) + ": no size of " + plan.source->path + " fits the metrics";
      return false;
    }
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "em %.2f px wide and %.4g px high for capitals and signs,\n"
                  "// %.4g px high for digits, %.4g px for lower case",
                  plan.em_x, em_caps, em_digits, em_lower);
    out.sizes = buf;
    if (plan.bolder_x > 0 || plan.bolder_y > 0) {
      std::snprintf(buf, sizeof buf, ",\n// strokes made %.2f px bolder across and %.2f px along",
                    plan.bolder_x, plan.bolder_y);
      out.sizes += buf;
    }
  } else {
    out.sizes = "from its own bitmap strike";
  }

  out.cells.assign(kFontGlyphs, Cell(plan.width, plan.height));
  out.hand_drawn.assign(kFontGlyphs, false);
  for (int i = 0; i < kFontGlyphs; ++i) {
    int c = kFontFirstChar + i;
    std::vector<std::string> problems;
    auto hand = drawn.find({plan.name, c});
    if (hand != drawn.end()) {
      out.cells[i] = hand->second;
      out.hand_drawn[i] = true;
    } else if (c != ' ') {
      double em = is_digit(c) ? em_digits : is_lower(c) ? em_lower : em_caps;
      Rendered g;
      if (!ren.render(c, em, g)) {
        problems.push_back("the source font has no glyph for it");
      } else {
        out.cells[i] = place(plan, g, problems);
      }
    }
    check_metrics(plan, c, out.cells[i], problems);
    if (!problems.empty()) {
      out.rejected.push_back(c);
      std::string msg =
          std::string(plan.name) + " " + quote(c) + (out.hand_drawn[i] ? " (drawn)" : "") + ":";
      for (const std::string& p : problems) msg += " " + p + ";";
      msg += "\n";
      for (int r = 0; r < plan.height; ++r) msg += "    " + out.cells[i].row_art(r) + "\n";
      report.push_back(msg);
    }
  }

  out.table = pack(plan, out.cells);
  if (!padding_clear(plan, out.table)) {
    error = std::string(plan.name) + ": ink in padding bits";
    return false;
  }
  const int bpr = font_bytes_per_row(plan.width);
  for (const TellingRows& t : kTelling) {
    if (std::strcmp(t.font, plan.name) != 0) continue;
    std::vector<uint8_t> want = parse_hex(t.hex);
    size_t at =
        static_cast<size_t>(t.c - kFontFirstChar) * font_bytes_per_glyph(plan.width, plan.height) +
        static_cast<size_t>(t.first_row) * bpr;
    if (std::vector<uint8_t>(out.table.begin() + at, out.table.begin() + at + want.size()) !=
        want) {
      if (std::find(out.rejected.begin(), out.rejected.end(), t.c) == out.rejected.end())
        out.rejected.push_back(t.c);
      report.push_back(std::string(plan.name) + " " + quote(t.c) + ": rows from " +
                       std::to_string(t.first_row) + " must be " + t.hex + "\n");
    }
  }
  return true;
}

// ---- output --------------------------------------------------------------------------------

std::string source_unit(const FontResult& f) {
  const FontPlan& s = *f.plan;
  const int bpr = font_bytes_per_row(s.width);
  int drawn = 0;
  for (bool d : f.hand_drawn) drawn += d;
  std::ostringstream o;
  o << "// " << s.name << ": " << s.width << " x " << s.height
    << " pixel cells for the codes 0x20 to 0x7E.\n"
    << "//\n"
    << "// Generated: do not edit by hand. Regenerate with\n"
    << "//   " << kCommand << "\n"
    << "// (tools/fontgen/fontgen.cpp; hand-drawn glyphs in tools/fontgen/glyphs.txt).\n"
    << "// Source: " << s.source->path << "\n"
    << "//   " << s.source->name << "; " << s.source->licence << "\n"
    << "//   (Debian package " << s.source->package << ")" << (s.source->derived_note ? "," : ".")
    << "\n";
  if (s.source->derived_note) o << "//   " << s.source->derived_note << "\n";
  o << "// Rendered by FreeType in monochrome, " << f.sizes << ".\n"
    << "// " << drawn << " of the " << kFontGlyphs << " glyphs are drawn by hand.\n"
    << "#include \"fonts/fonts.h\"\n\n"
    << "const uint8_t " << s.name << "_Table[font_table_size(" << s.width << ", " << s.height
    << ")] = {\n";
  char buf[16];
  for (int i = 0; i < kFontGlyphs; ++i) {
    int c = kFontFirstChar + i;
    std::snprintf(buf, sizeof buf, "0x%02X", c);
    o << "    // " << buf << " " << quote(c) << (f.hand_drawn[i] ? " (drawn)" : "") << "\n";
    for (int r = 0; r < s.height; ++r) {
      o << "   ";
      for (int b = 0; b < bpr; ++b) {
        size_t at = static_cast<size_t>(i) * font_bytes_per_glyph(s.width, s.height) + r * bpr + b;
        std::snprintf(buf, sizeof buf, " 0x%02X,", f.table[at]);
        o << buf;
      }
      o << "  // " << f.cells[i].row_art(r) << "\n";
    }
  }
  o << "};\n\n"
    << "const FontDesc " << s.name << " = {" << s.name << "_Table, " << s.width << ", " << s.height
    << "};\n";
  return o.str();
}

bool read_file(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream o;
  o << in.rdbuf();
  text = o.str();
  return true;
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Every glyph as ASCII art, a line of them at a time, ready to be copied into the glyph file.
void print_font(const FontResult& f) {
  const FontPlan& s = *f.plan;
  const int per_line = 80 / (s.width + 2);
  for (int first = 0; first < kFontGlyphs; first += per_line) {
    int end = std::min(kFontGlyphs, first + per_line);
    std::string line = s.name;
    line.resize(8, ' ');
    for (int i = first; i < end; ++i) {
      std::string label = quote(kFontFirstChar + i);
      label.resize(s.width + 2, ' ');
      line += label;
    }
    std::printf("%s\n", line.c_str());
    for (int r = 0; r < s.height; ++r) {
      char row[16];
      std::snprintf(row, sizeof row, "%6d  ", r);
      line = row;
      for (int i = first; i < end; ++i) line += f.cells[i].row_art(r) + "  ";
      std::printf("%s\n", line.c_str());
    }
  }
}

int usage() {
  std::fprintf(
      stderr,
      "usage: fontgen --glyphs FILE --out DIR [--specimen FILE.png] [--expect DIR] [--draft]\n");
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::string glyph_file, out_dir, specimen, expect_dir;
  bool draft = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    if (a == "--glyphs") {
      if (!value(glyph_file)) return usage();
    } else if (a == "--out") {
      if (!value(out_dir)) return usage();
    } else if (a == "--specimen") {
      if (!value(specimen)) return usage();
    } else if (a == "--expect") {
      if (!value(expect_dir)) return usage();
    } else if (a == "--draft") {
      draft = true;
    } else {
      return usage();
    }
  }
  if (glyph_file.empty() || out_dir.empty()) return usage();

  for (const FontPlan& f : kFonts) {
    std::ifstream probe(f.source->path, std::ios::binary);
    if (!probe) {
      std::fprintf(stderr, "fontgen: source font %s is missing (install %s)\n", f.source->path,
                   f.source->package);
      return kExitNoFont;
    }
  }

  std::map<GlyphKey, Cell> drawn;
  std::string error;
  if (!read_glyphs(glyph_file, drawn, error)) {
    std::fprintf(stderr, "fontgen: %s\n", error.c_str());
    return kExitUsage;
  }

  FT_Library lib;
  if (FT_Init_FreeType(&lib) != 0) {
    std::fprintf(stderr, "fontgen: FreeType does not start\n");
    return kExitUsage;
  }
  std::vector<FontResult> results;
  std::vector<std::string> report;
  for (const FontPlan& f : kFonts) {
    FontResult r;
    if (!build_font(lib, f, drawn, r, error, report)) {
      std::fprintf(stderr, "fontgen: %s\n", error.c_str());
      FT_Done_FreeType(lib);
      return kExitUsage;
    }
    results.push_back(std::move(r));
  }
  FT_Int major, minor, patch;
  FT_Library_Version(lib, &major, &minor, &patch);
  FT_Done_FreeType(lib);

  if (draft)
    for (const FontResult& r : results) print_font(r);
  for (const std::string& r : report) std::fprintf(stderr, "rejected: %s", r.c_str());
  const bool rejected = !report.empty();

  if (!specimen.empty() && (!rejected || draft)) {
    std::vector<SpecimenFont> sf;
    for (const FontResult& r : results) {
      const FontPlan& s = *r.plan;
      char title[160];
      std::snprintf(title, sizeof title, "%s  %d x %d  %s", s.name, s.width, s.height,
                    s.source->family);
      sf.push_back({FontDesc{r.table.data(), static_cast<uint16_t>(s.width),
                             static_cast<uint16_t>(s.height)},
                    title, s.m.cap_top, s.m.baseline, r.rejected});
    }
    if (!write_specimen(specimen, sf, sf[1].font, error)) {
      std::fprintf(stderr, "fontgen: %s\n", error.c_str());
      return kExitUsage;
    }
  }
  if (rejected) {
    std::fprintf(stderr, "fontgen: %zu glyphs rejected, no table written\n", report.size());
    return kExitRejected;
  }

  int differences = 0;
  for (const FontResult& r : results) {
    std::string text = source_unit(r);
    std::string path = out_dir + "/" + r.plan->unit + ".cpp";
    if (!write_file(path, text)) {
      std::fprintf(stderr, "fontgen: cannot write %s\n", path.c_str());
      return kExitUsage;
    }
    if (!expect_dir.empty()) {
      std::string want_path = expect_dir + "/" + r.plan->unit + ".cpp", want;
      if (!read_file(want_path, want) || want != text) {
        std::fprintf(stderr, "fontgen: %s differs from the regenerated %s (FreeType %d.%d.%d)\n",
                     want_path.c_str(), path.c_str(), major, minor, patch);
        ++differences;
      }
    }
  }
  if (differences) return kExitRejected;
  if (!expect_dir.empty()) std::printf("fontgen: all five fonts reproduce\n");
  return 0;
}
