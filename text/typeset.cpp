#include "text/typeset.h"

#include <fontconfig/fontconfig.h>
#include <fribidi.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <fcntl.h>
#include <hb-ft.h>
#include <hb.h>
#include <linebreak.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "text/family_cache.h"

// Paths CMake found at configure time: the system's sans-serif, so that the default font needs
// no fontconfig start-up (a few milliseconds) until a character is missing from it, and the
// icon font with its names.
#ifndef EPD_TEXT_SANS_FILE
#define EPD_TEXT_SANS_FILE ""
#endif
#ifndef EPD_TEXT_ICON_FONT
#define EPD_TEXT_ICON_FONT ""
#endif
#ifndef EPD_TEXT_ICON_NAMES
#define EPD_TEXT_ICON_NAMES ""
#endif

namespace epd29 {
namespace text {

namespace {

// At most this many fonts are open at once (the least recently used is closed to open another,
// and opened again when it is next needed), and this many fallback candidates are tried for a
// missing character: enough for every script of a dashboard, bounded for a hostile text.
constexpr std::size_t kMaxFaces = 48;
// The engine remembers at most about this many font files (each open or not) and this many
// font names as styles give them, forgetting the least recently used names first; past the
// files' bound it starts afresh before the next text.
constexpr std::size_t kMaxFaceFiles = 4096;
constexpr std::size_t kMaxFontSets = 64;
constexpr int kMaxFallbacks = 200;
// A font file is at most this large: Debian's largest (the CJK collections) are under 30 MB.
constexpr unsigned long long kMaxFontFileBytes = 256ull << 20;
// At most this many combining marks in a row are kept, as Unicode's stream-safe form keeps
// 30 non-starters.
constexpr std::size_t kMaxMarks = 30;
// The warning lists at most this many characters no font has.
constexpr std::size_t kMaxNamedMissing = 8;

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kEllipsis = 0x2026;

bool is_space(char32_t c) {
  return c == ' ' || c == 0x3000 || c == 0xA0 || (c >= 0x2000 && c <= 0x200B);
}

// UTF-8 to code points, at most kMaxCharacters of them. Bytes that are not UTF-8, control
// characters (NUL included) and the noncharacters U+FFFE and U+FFFF become U+FFFD; a tab is a
// space, a carriage return is dropped.
struct Decoded {
  std::u32string text;
  bool invalid = false;
  bool control = false;
  bool cut = false;
};

Decoded decode_utf8(const std::string& utf8) {
  Decoded out;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  out.text.reserve(std::min(n, kMaxCharacters));
  for (std::size_t i = 0; i < n;) {
    if (out.text.size() >= kMaxCharacters) {
      out.cut = true;
      break;
    }
    const unsigned char c = s[i];
    char32_t cp = 0;
    int length = 1;
    if (c < 0x80)
      cp = c;
    else if (c >= 0xC2 && c <= 0xDF)
      cp = c & 0x1F, length = 2;
    else if (c >= 0xE0 && c <= 0xEF)
      cp = c & 0x0F, length = 3;
    else if (c >= 0xF0 && c <= 0xF4)
      cp = c & 0x07, length = 4;
    else
      length = 0;
    bool ok = length > 0 && i + length <= n;
    for (int k = 1; ok && k < length; k++) {
      if ((s[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if (ok && ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF))) {
      ok = false;
    }
    if (!ok) {
      // One replacement for a lead byte and the continuation bytes that follow it.
      std::size_t k = 1;
      while (i + k < n && k < 4 && (s[i + k] & 0xC0) == 0x80) k++;
      i += length > 1 ? k : 1;
      out.text += kReplacement;
      out.invalid = true;
      continue;
    }
    i += length;
    if (cp == '\r') continue;
    if (cp == '\t') cp = ' ';
    // U+FFFE and U+FFFF are no characters (libunibreak takes U+FFFF for the end of the text).
    else if (cp != '\n' &&
             (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xFFFE || cp == 0xFFFF)) {
      cp = kReplacement;
      out.control = true;
    }
    out.text += cp;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80)
    out += static_cast<char>(c);
  else if (c < 0x800)
    out += static_cast<char>(0xC0 | (c >> 6)), out += static_cast<char>(0x80 | (c & 0x3F));
  else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string describe(char32_t c) {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  std::string out = code;
  if (c >= 0x20 && c != 0x7F) {
    out += " '";
    append_utf8(out, c);
    out += "'";
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool is_generic(const std::string& family) {
  const std::string f = lower(family);
  return f == "sans-serif" || f == "sans" || f == "serif" || f == "monospace" || f == "mono";
}

bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// libunibreak's answers after each of the n characters, into `breaks`. Debian's version stops
// on an assertion for regional indicators, and takes U+FFFF for the end of the text, so it
// reads a stand-in for each: an ideograph for a regional indicator (a line may break before
// and after it, as after a flag) and U+FFFD for what is no character. A flag, a pair of them
// counted from the start of their run, is then kept whole.
void find_breaks(const char32_t* text, std::size_t n, char* breaks) {
  if (n == 0) return;
  std::u32string safe(text, n);
  for (char32_t& c : safe) {
    if (is_regional_indicator(c))
      c = 0x4E00;
    else if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
      c = kReplacement;
  }
  set_linebreaks_utf32(reinterpret_cast<const utf32_t*>(safe.data()), n, nullptr, breaks);
  for (std::size_t i = 0; i + 1 < n;) {
    if (is_regional_indicator(text[i]) && is_regional_indicator(text[i + 1])) {
      breaks[i] = LINEBREAK_NOBREAK;
      i += 2;
    } else {
      i++;
    }
  }
}

bool looks_like_file(const std::string& font) {
  if (font.find('/') != std::string::npos) return true;
  struct stat st;
  return stat(font.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Auto: the rendering that read back better, size by size, when python/bench/ocr_text.py
// had tesseract read German, French and English sentences in DejaVu Sans drawn both ways at
// 10 to 32 px (the character error rates are in its output; a tie goes to monochrome, whose
// hinted stems are the sharper). Below 10 px hinting is what keeps letters apart; above
// 32 px the grey outline cut at half coverage keeps its curves, where hinting adds little.
Render render_for_size(int size) {
  static const int kGreyBetter[] = {16, 21, 24, 25, 26, 28, 30, 31};
  if (size < 10) return Render::Mono;
  if (size > 32) return Render::Grey;
  for (int grey : kGreyBetter) {
    if (grey == size) return Render::Grey;
  }
  return Render::Mono;
}

int default_margin(int width, int height) {
  return std::max(0, std::min(kDefaultMargin, std::min(width, height) / 8));
}

std::vector<Break> line_breaks(const std::u32string& text) {
  std::vector<char> found(text.size(), LINEBREAK_NOBREAK);
  find_breaks(text.data(), text.size(), found.data());
  std::vector<Break> out(text.size());
  for (std::size_t i = 0; i < text.size(); i++) {
    out[i] = found[i] == LINEBREAK_MUSTBREAK    ? Break::Must
             : found[i] == LINEBREAK_ALLOWBREAK ? Break::Allow
                                                : Break::Never;
  }
  return out;
}

bool parse_align(const std::string& name, Align& align) {
  if (name == "left")
    align = Align::Left;
  else if (name == "center" || name == "centre")
    align = Align::Center;
  else if (name == "right")
    align = Align::Right;
  else
    return false;
  return true;
}

bool parse_valign(const std::string& name, VAlign& valign) {
  if (name == "top")
    valign = VAlign::Top;
  else if (name == "middle")
    valign = VAlign::Middle;
  else if (name == "bottom")
    valign = VAlign::Bottom;
  else
    return false;
  return true;
}

struct Engine::Impl {
  struct Face {
    std::string path;
    int index = 0;
    FT_Face ft = nullptr;
    hb_font_t* hb = nullptr;
    void* map = nullptr;  // the file, which FreeType reads from memory
    std::size_t map_bytes = 0;
    uint64_t used = 0;  // when it was last used, for closing the least recently used
    int size = 0;
    Render render = Render::Mono;
  };
  // A font as the style names it: its primary face and, from fontconfig, the fonts that may
  // stand in for characters it lacks.
  struct FontSet {
    uint64_t used = 0;
    int primary = -1;
    bool fallback_ready = false;
    FcFontSet* fallback = nullptr;
    std::string fallback_name;  // what fontconfig sorts the fallbacks for; "" the sans-serif
    std::unordered_map<char32_t, int> chosen;  // character -> face, -1 none
  };
  struct GlyphKey {
    int face;
    uint32_t index;
    int size;
    int render;
    bool operator==(const GlyphKey& o) const {
      return face == o.face && index == o.index && size == o.size && render == o.render;
    }
  };
  struct GlyphKeyHash {
    std::size_t operator()(const GlyphKey& k) const {
      return (static_cast<std::size_t>(k.index) * 1000003u) ^
             (static_cast<std::size_t>(k.face) << 20) ^ (static_cast<std::size_t>(k.size) << 4) ^
             static_cast<std::size_t>(k.render);
    }
  };
  struct Bitmap {
    int left = 0, top = 0, width = 0, height = 0;
    // The ink within the bitmap: columns x0 .. x1 - 1, rows y0 .. y1 - 1 (all 0 with none).
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    std::vector<uint8_t> ink;
  };

  Warn warn;
  FT_Library ft = nullptr;
  hb_buffer_t* buffer = nullptr;
  // Faces by number, for as long as the engine runs: a number names the same file whether
  // the face is open or not (a deque, so that a face stays where it is as others are added).
  std::deque<Face> faces;
  std::size_t open_faces = 0;
  uint64_t clock = 0;
  std::map<std::pair<std::string, int>, int> face_ids;
  std::map<std::string, FontSet> sets;
  std::unordered_map<GlyphKey, Bitmap, GlyphKeyHash> cache;
  std::size_t cache_bytes = 0;
  bool fc_ready = false;
  std::unique_ptr<detail::FamilyCache> families;  // where the caller keeps one
  int icon_face = -2;                             // -2 not looked for yet, -1 not installed
  std::unordered_map<std::string, char32_t> icon_names;

  Impl() {
    FT_Init_FreeType(&ft);
    buffer = hb_buffer_create();
    static std::once_flag once;
    std::call_once(once, [] { init_linebreak(); });
  }
  ~Impl() {
    forget_all();
    hb_buffer_destroy(buffer);
    if (ft) FT_Done_FreeType(ft);
  }

  void close(Face& f) {
    if (f.hb) hb_font_destroy(f.hb);
    if (f.ft) FT_Done_Face(f.ft);
    if (f.map) munmap(f.map, f.map_bytes);
    if (f.ft) open_faces--;
    f.hb = nullptr;
    f.ft = nullptr;
    f.map = nullptr;
    f.size = 0;
  }

  // Every face, font name and glyph: what a text begins with once the engine has seen more
  // font files than it keeps (layouts name their faces by file, so they stay drawable).
  void forget_all() {
    for (Face& f : faces) close(f);
    faces.clear();
    face_ids.clear();
    for (auto& s : sets) {
      if (s.second.fallback) FcFontSetDestroy(s.second.fallback);
    }
    sets.clear();
    cache.clear();
    cache_bytes = 0;
    icon_face = -2;
  }

  // Called before each text: keeps the bounds that a text may pass while it is laid out.
  void trim() {
    if (faces.size() > kMaxFaceFiles) forget_all();
    while (sets.size() >= kMaxFontSets) {
      auto oldest = sets.begin();
      for (auto i = sets.begin(); i != sets.end(); ++i)
        if (i->second.used < oldest->second.used) oldest = i;
      if (oldest->second.fallback) FcFontSetDestroy(oldest->second.fallback);
      sets.erase(oldest);
    }
  }

  // A face, opened again where it was closed; its `ft` is null only when its file can no
  // longer be read.
  Face& face(int id) {
    Face& f = faces[static_cast<std::size_t>(id)];
    f.used = ++clock;
    if (!f.ft) open(f, nullptr);
    return f;
  }

  void say(const std::string& message) const {
    if (warn) warn(message);
  }

  bool start_fontconfig() {
    if (!fc_ready) fc_ready = FcInit() == FcTrue;
    return fc_ready;
  }

  // Opens a face's file, closing the least recently used face first where kMaxFaces are
  // open. False with `error` when it is not a font FreeType reads.
  bool open(Face& f, std::string* error) {
    const std::string& path = f.path;
    const int index = f.index;
    if (open_faces >= kMaxFaces) {
      Face* oldest = nullptr;
      for (Face& other : faces) {
        if (other.ft && &other != &f && (!oldest || other.used < oldest->used)) oldest = &other;
      }
      if (oldest) close(*oldest);
    }
    // The file is opened without waiting (a FIFO would block the open, and then FreeType's
    // reads, for ever) and taken only when it is a regular file of a font's size, then mapped:
    // what was checked is what FreeType reads.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st = {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<unsigned long long>(st.st_size) > kMaxFontFileBytes) {
      if (error) {
        if (fd < 0 && errno == ENOENT)
          *error = path + ": no such font file";
        else if (fd < 0)
          *error = path + ": " + std::strerror(errno);
        else if (!S_ISREG(st.st_mode))
          *error = path + ": not a font file (not a regular file)";
        else if (st.st_size <= 0)
          *error = path + ": not a font file";
        else
          *error = path + ": not a font file (larger than " +
                   std::to_string(kMaxFontFileBytes >> 20) + " MB)";
      }
      if (fd >= 0) ::close(fd);
      return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(st.st_size);
    void* map = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) {
      if (error) *error = path + ": " + std::strerror(errno);
      return false;
    }
    FT_Face face = nullptr;
    const FT_Error failed = FT_New_Memory_Face(ft, static_cast<const FT_Byte*>(map),
                                               static_cast<FT_Long>(bytes), index, &face);
    if (failed || !FT_IS_SCALABLE(face)) {
      if (face) FT_Done_Face(face);
      munmap(map, bytes);
      if (error) *error = path + ": not a font file";
      return false;
    }
    f.ft = face;
    f.map = map;
    f.map_bytes = bytes;
    f.hb = hb_ft_font_create_referenced(face);
    f.size = 0;
    open_faces++;
    return true;
  }

  // The number of a file's face, opened. -1 with `error` when it is not a font FreeType reads.
  int open_face(const std::string& path, int index, std::string* error) {
    const auto key = std::make_pair(path, index);
    const auto found = face_ids.find(key);
    if (found != face_ids.end()) {
      Face& f = face(found->second);
      if (f.ft) return found->second;
      if (error) *error = path + ": can no longer be read";
      return -1;
    }
    faces.emplace_back();
    Face& f = faces.back();
    f.path = path;
    f.index = index;
    f.used = ++clock;
    if (!open(f, error)) {
      faces.pop_back();
      return -1;
    }
    const int id = static_cast<int>(faces.size()) - 1;
    face_ids[key] = id;
    return id;
  }

  // The set for a style's font: a file, or a family through fontconfig (the system's
  // sans-serif straight from its file while nothing else is needed).
  FontSet* font_set(const std::string& font, std::string& error, bool family_only = false) {
    // A family-only name is kept apart from a file of the same name (no path holds a NUL).
    const std::string key = family_only ? std::string(1, '\0') + font : font;
    const auto found = sets.find(key);
    if (found != sets.end()) {
      found->second.used = ++clock;
      return &found->second;
    }
    FontSet set;
    set.used = ++clock;
    if (!family_only && looks_like_file(font)) {
      set.primary = open_face(font, 0, &error);
      if (set.primary < 0) return nullptr;
    } else if (lower(font) == "sans-serif" && *EPD_TEXT_SANS_FILE) {
      set.primary = open_face(EPD_TEXT_SANS_FILE, 0, nullptr);
    }
    if (set.primary < 0 && families) {
      // A family fontconfig was asked for before, while nothing it read has changed since:
      // the same font, and its fallbacks sorted only when a character is missing from it.
      detail::CachedFamily cached;
      if (families->find(font, cached)) {
        set.primary = open_face(cached.file, cached.index, nullptr);
        if (set.primary >= 0) {
          set.fallback_name = font;
          if (!cached.warning.empty()) say(cached.warning);
          return &sets.emplace(key, set).first->second;
        }
      }
    }
    if (set.primary < 0) {
      if (!start_fontconfig()) {
        error = "fontconfig cannot start, so no font family can be found; name a font file";
        return nullptr;
      }
      FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(font.c_str()));
      if (!pattern) {
        error = "'" + font + "' is not a font family name or a font file";
        return nullptr;
      }
      FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
      FcDefaultSubstitute(pattern);
      FcResult result;
      set.fallback = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
      set.fallback_ready = true;
      FcPattern* requested = FcNameParse(reinterpret_cast<const FcChar8*>(font.c_str()));
      FcChar8* asked = nullptr;
      std::string warning;
      const std::string family =
          requested && FcPatternGetString(requested, FC_FAMILY, 0, &asked) == FcResultMatch
              ? reinterpret_cast<const char*>(asked)
              : font;
      for (int i = 0; set.fallback && i < set.fallback->nfont && set.primary < 0; i++) {
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetString(set.fallback->fonts[i], FC_FILE, 0, &file) != FcResultMatch)
          continue;
        FcPatternGetInteger(set.fallback->fonts[i], FC_INDEX, 0, &index);
        set.primary = open_face(reinterpret_cast<const char*>(file), index, nullptr);
        if (set.primary < 0) continue;
        bool same = is_generic(family);
        FcChar8* name = nullptr;
        for (int n = 0; !same && FcPatternGetString(set.fallback->fonts[i], FC_FAMILY, n, &name) ==
                                     FcResultMatch;
             n++) {
          same = lower(reinterpret_cast<const char*>(name)) == lower(family);
        }
        if (!same) {
          FcPatternGetString(set.fallback->fonts[i], FC_FAMILY, 0, &name);
          warning = "font '" + family + "' is not installed; using " +
                    (name ? std::string(reinterpret_cast<const char*>(name)) : "?") + " (" +
                    faces[static_cast<std::size_t>(set.primary)].path + ") instead";
          say(warning);
        }
      }
      if (requested) FcPatternDestroy(requested);
      FcPatternDestroy(pattern);
      if (set.primary < 0) {
        if (set.fallback) FcFontSetDestroy(set.fallback);
        error = "no font installed for '" + font + "' (fontconfig offers none)";
        return nullptr;
      }
      if (families) {
        const Face& f = faces[static_cast<std::size_t>(set.primary)];
        families->remember(font, detail::CachedFamily{f.path, f.index, warning});
      }
    }
    return &sets.emplace(key, set).first->second;
  }

  bool has(int id, char32_t c) {
    const Face& f = face(id);
    return f.ft && FT_Get_Char_Index(f.ft, c) != 0;
  }

  // The face that draws `c` for a set: its primary, or the first of fontconfig's fallbacks
  // that has it; -1 when none does.
  int face_for(FontSet& set, char32_t c) {
    if (has(set.primary, c)) return set.primary;
    const auto found = set.chosen.find(c);
    if (found != set.chosen.end()) return found->second;
    int chosen = -1;
    if (!set.fallback_ready) {
      set.fallback_ready = true;
      if (start_fontconfig()) {
        const std::string name = set.fallback_name.empty() ? "sans-serif" : set.fallback_name;
        FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(name.c_str()));
        if (pattern) {
          FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
          FcDefaultSubstitute(pattern);
          FcResult result;
          set.fallback = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
          FcPatternDestroy(pattern);
        }
      }
    }
    for (int i = 0; set.fallback && i < set.fallback->nfont && i < kMaxFallbacks && chosen < 0;
         i++) {
      FcCharSet* chars = nullptr;
      if (FcPatternGetCharSet(set.fallback->fonts[i], FC_CHARSET, 0, &chars) != FcResultMatch ||
          !FcCharSetHasChar(chars, c)) {
        continue;
      }
      FcChar8* file = nullptr;
      int index = 0;
      if (FcPatternGetString(set.fallback->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
      FcPatternGetInteger(set.fallback->fonts[i], FC_INDEX, 0, &index);
      const int face = open_face(reinterpret_cast<const char*>(file), index, nullptr);
      if (face >= 0 && has(face, c)) chosen = face;
    }
    // Bounded: a text of many distinct missing characters forgets the older answers.
    if (set.chosen.size() > 4096) set.chosen.clear();
    set.chosen[c] = chosen;
    return chosen;
  }

  void load_icons() {
    if (icon_face != -2) return;
    icon_face = -1;
    if (!*EPD_TEXT_ICON_FONT || !*EPD_TEXT_ICON_NAMES) return;
    std::ifstream names(EPD_TEXT_ICON_NAMES);
    std::string line;
    // Lines of the form `"wb_sunny": e430,` in the icon font's stylesheet variables (read
    // once; the engine may start afresh and look for the font again).
    const bool read = !icon_names.empty();
    while (!read && std::getline(names, line)) {
      const std::size_t open = line.find('"');
      const std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
      const std::size_t colon = close == std::string::npos ? close : line.find(':', close);
      if (colon == std::string::npos) continue;
      const unsigned long code = std::strtoul(line.c_str() + colon + 1, nullptr, 16);
      if (code > 0 && code <= 0x10FFFF)
        icon_names[line.substr(open + 1, close - open - 1)] = static_cast<char32_t>(code);
    }
    if (!icon_names.empty()) icon_face = open_face(EPD_TEXT_ICON_FONT, 0, nullptr);
  }

  void set_size(int id, int size, Render render) {
    Face& f = face(id);
    if (!f.ft || (f.size == size && f.render == render)) return;
    FT_Set_Pixel_Sizes(f.ft, 0, static_cast<FT_UInt>(size));
    hb_ft_font_changed(f.hb);
    // Advances are the font's own widths, unhinted; each glyph then lands on the nearest
    // whole pixel. Hinted advances (each rounded to a pixel) read worse in the OCR check at
    // small sizes, where the rounding adds up to uneven gaps.
    hb_ft_font_set_load_flags(f.hb, FT_LOAD_NO_HINTING);
    f.size = size;
    f.render = render;
  }

  // The ellipsis shaped in `face` at `size`, into `buffer`: what measuring a cut line and
  // drawing it both need.
  void shape_ellipsis(int face, int size, Render render) {
    set_size(face, size, render);
    hb_buffer_clear_contents(buffer);
    const hb_codepoint_t e = kEllipsis;
    hb_buffer_add_codepoints(buffer, &e, 1, 0, 1);
    hb_buffer_guess_segment_properties(buffer);
    if (faces[static_cast<std::size_t>(face)].hb)
      hb_shape(faces[static_cast<std::size_t>(face)].hb, buffer, nullptr, 0);
  }

  const Bitmap& glyph(int face, uint32_t index, int size, Render render) {
    const GlyphKey key{face, index, size, static_cast<int>(render)};
    const auto found = cache.find(key);
    if (found != cache.end()) return found->second;
    Bitmap bitmap;
    set_size(face, size, render);
    FT_Face f = faces[static_cast<std::size_t>(face)].ft;
    const bool mono = render == Render::Mono;
    if (f && FT_Load_Glyph(f, index, mono ? FT_LOAD_TARGET_MONO : FT_LOAD_TARGET_LIGHT) == 0 &&
        FT_Render_Glyph(f->glyph, mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL) == 0) {
      const FT_Bitmap& b = f->glyph->bitmap;
      bitmap.left = f->glyph->bitmap_left;
      bitmap.top = f->glyph->bitmap_top;
      bitmap.width = static_cast<int>(b.width);
      bitmap.height = static_cast<int>(b.rows);
      bitmap.ink.assign(static_cast<std::size_t>(bitmap.width) * bitmap.height, 0);
      for (int y = 0; y < bitmap.height; y++) {
        const unsigned char* row = b.buffer + static_cast<std::ptrdiff_t>(y) * b.pitch;
        for (int x = 0; x < bitmap.width; x++) {
          const bool ink = b.pixel_mode == FT_PIXEL_MODE_MONO ? (row[x >> 3] >> (7 - (x & 7))) & 1
                                                              : row[x] >= 128;
          bitmap.ink[static_cast<std::size_t>(y) * bitmap.width + x] = ink;
          if (!ink) continue;
          if (bitmap.x1 == 0) {
            bitmap.x0 = x, bitmap.y0 = y;
          }
          bitmap.x0 = std::min(bitmap.x0, x);
          bitmap.x1 = std::max(bitmap.x1, x + 1);
          bitmap.y1 = y + 1;
        }
      }
    }
    const std::size_t bytes = bitmap.ink.size() + sizeof(Bitmap) + sizeof(GlyphKey) + 32;
    if (cache_bytes + bytes > kGlyphCacheBytes) {
      cache.clear();
      cache_bytes = 0;
    }
    // A glyph larger than the whole cache is drawn from a scratch entry, then forgotten.
    if (bytes > kGlyphCacheBytes) {
      static thread_local Bitmap scratch;
      scratch = std::move(bitmap);
      return scratch;
    }
    cache_bytes += bytes;
    return cache.emplace(key, std::move(bitmap)).first->second;
  }
};

namespace {

// One paragraph as shaped: for each character its advance (26.6), whether a line may start
// there without splitting a cluster, and the glyphs of its runs.
struct ShapedGlyph {
  int face;  // -1: no font has the character, a box is drawn
  uint32_t index;
  int cluster;
  int32_t x_advance, x_offset, y_offset;
};
struct Run {
  int start, end;  // characters
  int level;
  std::vector<ShapedGlyph> glyphs;  // in visual order within the run
};

}  // namespace

Engine::Engine(Warn warn) : impl_(new Impl) { impl_->warn = std::move(warn); }
Engine::~Engine() = default;
void Engine::set_warn(Warn warn) { impl_->warn = std::move(warn); }
void Engine::set_family_cache(const std::string& file) {
  impl_->families = file.empty() ? nullptr : std::make_unique<detail::FamilyCache>(file);
}
std::size_t Engine::cache_bytes() const { return impl_->cache_bytes; }
std::size_t Engine::font_names() const { return impl_->sets.size(); }

bool Engine::check_font(const std::string& font, std::string& error) {
  impl_->trim();
  return impl_->font_set(font, error) != nullptr;
}

namespace {

struct Paragraph {
  std::u32string text;
  std::vector<int> face;     // per character; -1 none
  std::vector<char> icon;    // per character: an icon, drawn from the icon font
  std::vector<char> breaks;  // libunibreak's answer after each character
  std::vector<int32_t> advance;
  std::vector<char> cluster_start;
  std::vector<Run> runs;
  int base_level = 0;
};

struct LineSpan {
  int paragraph;
  int start, end;  // characters, end past the last visible one
  bool ellipsis;
};

}  // namespace

namespace {

// A glyph as placed in the box, the layout's own but for its face (the engine's number here).
struct Placed {
  int face;
  uint32_t index;
  int x, y;
  int box_w, box_h;
};

struct Vertical {
  int ascender, descender, line;
  int mid;  // the middle of the text's ascender and descender, above the baseline
};

// A word by its paragraph and first character.
using WordAt = std::pair<int, int>;

// One text through the layout's stages, in the order Engine::layout runs them: read (UTF-8,
// icons, combining marks), split into paragraphs, itemized (fonts, break opportunities, bidi
// levels, runs: the same at every size), then at each size tried shaped, measured and broken
// into lines (choose_size), and at the size chosen cut to fit and placed.
struct Typesetting {
  Engine::Impl& im;
  const Style& style;
  Engine::Impl::FontSet* set;
  int avail_w, avail_h;

  std::u32string text;
  std::vector<char> is_icon;  // per character of `text`
  std::vector<Paragraph> paragraphs;
  bool has_icons = false, icons_only = false;
  // Whether the last break_lines made a line wider than the box all the same (its first
  // character alone).
  bool overflow = false;
  int size = 0;
  bool fits = false;
  std::vector<LineSpan> lines;
  std::vector<WordAt> cut_words;

  // What comes out.
  Metrics metrics;
  std::vector<std::string> shown_lines;
  std::vector<Placed> glyphs;
  std::vector<std::pair<std::string, int>> fonts;

  Typesetting(Engine::Impl& engine, const Style& s, Engine::Impl::FontSet* font, int w, int h)
      : im(engine), style(s), set(font), avail_w(w), avail_h(h) {}

  // UTF-8 to code points, with a warning for each kind of bad input.
  void read(const std::string& utf8) {
    Decoded decoded = decode_utf8(utf8);
    if (decoded.cut) {
      im.say("the text is cut after " + std::to_string(kMaxCharacters) +
             " characters, more than the panel can show");
    }
    if (decoded.invalid) im.say("the text is not valid UTF-8; the bad bytes are shown as U+FFFD");
    if (decoded.control) im.say("control characters in the text are shown as U+FFFD");
    text.swap(decoded.text);
    is_icon.assign(text.size(), 0);
  }

  // Icons: ":name:" becomes the icon's code point, drawn from the icon font.
  void find_icons() {
    if (style.icons && text.find(U':') != std::u32string::npos) {
      std::u32string with_icons;
      std::vector<char> icon_marks;
      std::set<std::string> unknown;
      bool unavailable = false;
      for (std::size_t i = 0; i < text.size(); i++) {
        if (text[i] == U':') {
          std::size_t j = i + 1;
          bool letter = false;
          std::string name;
          while (j < text.size() && j - i <= 64 &&
                 ((text[j] >= U'a' && text[j] <= U'z') || (text[j] >= U'0' && text[j] <= U'9') ||
                  text[j] == U'_')) {
            letter |= !(text[j] >= U'0' && text[j] <= U'9');
            name += static_cast<char>(text[j]);
            j++;
          }
          // Digits alone (a time of day, 12:30:15) are never an icon's name.
          if (j < text.size() && text[j] == U':' && letter) {
            im.load_icons();
            const auto found = im.icon_names.find(name);
            if (im.icon_face >= 0 && found != im.icon_names.end()) {
              with_icons += found->second;
              icon_marks.push_back(1);
              i = j;
              continue;
            }
            if (im.icon_face < 0)
              unavailable = true;
            else if (unknown.size() < kMaxNamedMissing)
              unknown.insert(name);
          }
        }
        with_icons += text[i];
        icon_marks.push_back(0);
      }
      if (unavailable) {
        im.say(
            "icons need the Material Design icon font (fonts-material-design-icons-iconfont); "
            ":name: is shown as text");
      } else if (!unknown.empty()) {
        std::string names;
        for (const std::string& n : unknown) names += (names.empty() ? ":" : ", :") + n + ":";
        im.say("unknown icon name" + std::string(unknown.size() > 1 ? "s " : " ") + names +
               ", shown as text");
      }
      text.swap(with_icons);
      is_icon.swap(icon_marks);
    }
  }

  // At most kMaxMarks combining marks on one character: HarfBuzz places each mark by looking
  // back over the marks before it, so a letter with thousands takes time quadratic in them
  // (20,000 took seconds); none of them could be seen under the first few dozen anyway.
  void limit_marks() {
    {
      hb_unicode_funcs_t* funcs = hb_unicode_funcs_get_default();
      std::size_t kept = 0, run = 0;
      bool dropped = false;
      for (std::size_t i = 0; i < text.size(); i++) {
        const hb_unicode_general_category_t category = hb_unicode_general_category(funcs, text[i]);
        const bool mark =
            !is_icon[i] && (category == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK ||
                            category == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK ||
                            category == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK);
        run = mark ? run + 1 : 0;
        if (run > kMaxMarks) {
          dropped = true;
          continue;
        }
        text[kept] = text[i];
        is_icon[kept] = is_icon[i];
        kept++;
      }
      text.resize(kept);
      is_icon.resize(kept);
      if (dropped) {
        im.say("more than " + std::to_string(kMaxMarks) +
               " combining marks in a row; the rest are left out");
      }
    }
  }

  // Paragraphs at line feeds; one trailing line feed ends the text rather than adding a line.
  void split_paragraphs() {
    {
      std::size_t start = 0;
      std::size_t end_all = text.size();
      if (end_all > 0 && text[end_all - 1] == U'\n') end_all--;
      for (;;) {
        std::size_t end = text.find(U'\n', start);
        if (end == std::u32string::npos || end > end_all) end = end_all;
        Paragraph p;
        p.text = text.substr(start, end - start);
        p.face.assign(p.text.size(), set->primary);
        p.icon.assign(is_icon.begin() + static_cast<std::ptrdiff_t>(start),
                      is_icon.begin() + static_cast<std::ptrdiff_t>(end));
        for (std::size_t i = 0; i < p.text.size(); i++) {
          if (p.icon[i]) p.face[i] = im.icon_face;
        }
        paragraphs.push_back(std::move(p));
        if (end >= end_all) break;
        start = end + 1;
      }
    }
  }

  // Fonts per character, bidi levels and break opportunities: the same at every size.
  void itemize() {
    std::set<char32_t> missing;
    bool more_missing = false;
    bool primary_used = false, fallback_used = false;
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    for (Paragraph& p : paragraphs) {
      const int n = static_cast<int>(p.text.size());
      for (int i = 0; i < n; i++) {
        const char32_t c = p.text[i];
        if (p.icon[i]) continue;
        const hb_unicode_general_category_t category = hb_unicode_general_category(unicode, c);
        const bool mark = category == HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK ||
                          category == HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK ||
                          category == HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK ||
                          category == HB_UNICODE_GENERAL_CATEGORY_FORMAT;
        // Marks and joiners stay with the font of the letter they belong to, where it has them.
        if (mark && i > 0 && p.face[i - 1] >= 0 && im.has(p.face[i - 1], c)) {
          p.face[i] = p.face[i - 1];
          continue;
        }
        // A space after an icon is the text's own word space, not the icon font's (which is
        // wide as an icon).
        if (is_space(c) || (mark && i > 0)) {
          p.face[i] = i > 0 && p.face[i - 1] >= 0 && !p.icon[i - 1] ? p.face[i - 1] : set->primary;
          continue;
        }
        p.face[i] = im.face_for(*set, c);
        if (p.face[i] == set->primary) primary_used = true;
        if (p.face[i] >= 0 && p.face[i] != set->primary) fallback_used = true;
        if (p.face[i] < 0 && !missing.count(c)) {
          if (missing.size() < kMaxNamedMissing)
            missing.insert(c);
          else
            more_missing = true;
        }
      }
      p.breaks.assign(p.text.size(), LINEBREAK_NOBREAK);
      find_breaks(p.text.data(), p.text.size(), p.breaks.data());
      std::vector<FriBidiCharType> types(p.text.size());
      std::vector<FriBidiBracketType> brackets(p.text.size());
      std::vector<FriBidiLevel> levels(p.text.size());
      const auto* chars = reinterpret_cast<const FriBidiChar*>(p.text.data());
      fribidi_get_bidi_types(chars, n, types.data());
      fribidi_get_bracket_types(chars, n, types.data(), brackets.data());
      FriBidiParType direction = FRIBIDI_PAR_ON;
      if (n > 0 && fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), n, &direction,
                                                       levels.data()) == 0) {
        std::fill(levels.begin(), levels.end(), 0);
      }
      p.base_level = FRIBIDI_IS_RTL(direction) ? 1 : 0;
      // Runs: one level, one face, one script.
      hb_script_t script = HB_SCRIPT_COMMON;
      std::vector<hb_script_t> scripts(p.text.size());
      for (int i = 0; i < n; i++) {
        const hb_script_t s = hb_unicode_script(unicode, p.text[i]);
        if (s != HB_SCRIPT_COMMON && s != HB_SCRIPT_INHERITED && s != HB_SCRIPT_UNKNOWN) script = s;
        scripts[i] = script;
      }
      // Characters before the first of a script take the first script that follows.
      {
        hb_script_t next = HB_SCRIPT_COMMON;
        for (int i = n - 1; i >= 0; i--) {
          if (scripts[i] != HB_SCRIPT_COMMON)
            next = scripts[i];
          else
            scripts[i] = next;
        }
      }
      for (int i = 0; i < n;) {
        int j = i + 1;
        while (j < n && levels[j] == levels[i] && p.face[j] == p.face[i] &&
               scripts[j] == scripts[i])
          j++;
        Run run;
        run.start = i;
        run.end = j;
        run.level = levels[i];
        p.runs.push_back(std::move(run));
        i = j;
      }
      // Each run is one script, which shaping guesses again from its text.
      p.cluster_start.assign(p.text.size(), 0);
      p.advance.assign(p.text.size(), 0);
    }
    if (!missing.empty()) {
      std::string names;
      for (char32_t c : missing) names += (names.empty() ? "" : ", ") + describe(c);
      if (more_missing) names += ", ...";
      im.say("no installed font has " + names + "; shown as a box");
    }
    if (fallback_used && !primary_used) {
      im.say("the font " + im.faces[static_cast<std::size_t>(set->primary)].path +
             " has none of the text's characters; other fonts draw it");
    }

    classify_icons();
  }

  // Icons are placed by their ink, not by the icon font's metrics: beside text, each is centred
  // on the middle of the text's ascender and descender; alone (a text of icons only) the lines
  // are as high as the icons' ink, so that aligning the block aligns the ink. Either way the
  // lines reach as far as the ink does, so no icon is clipped where its box holds it.
  void classify_icons() {
    has_icons = false;
    icons_only = true;
    for (const Paragraph& p : paragraphs) {
      for (std::size_t i = 0; i < p.text.size(); i++) {
        if (p.icon[i] && p.face[i] >= 0)
          has_icons = true;
        else if (!is_space(p.text[i]))
          icons_only = false;
      }
    }
    icons_only = icons_only && has_icons;
  }

  Render render_at(int at) const {
    return style.render == Render::Auto ? render_for_size(at) : style.render;
  }

  static int icon_bearing(int at) { return std::max(1, at / 16); }

  // How far up an icon's ink is moved from the baseline, for the middle `mid` above it.
  int icon_rise(const Engine::Impl::Bitmap& b, int mid) const {
    return icons_only ? 0 : mid - (2 * b.top - b.y0 - b.y1) / 2;
  }

  // Shapes every paragraph at `size`, filling runs' glyphs and characters' advances.
  void shape(int size) {
    const Render render = render_at(size);
    for (Paragraph& p : paragraphs) {
      std::fill(p.advance.begin(), p.advance.end(), 0);
      std::fill(p.cluster_start.begin(), p.cluster_start.end(), 0);
      for (Run& run : p.runs) {
        run.glyphs.clear();
        const int face = p.face[run.start];
        if (face < 0) {
          // No font: a box of half an em per character, one for a flag.
          for (int i = run.start; i < run.end; i++) {
            if (i > run.start && is_regional_indicator(p.text[i]) &&
                is_regional_indicator(p.text[i - 1]) && p.breaks[i - 1] == LINEBREAK_NOBREAK) {
              continue;  // the second half of a flag
            }
            const int32_t advance = std::max(2, size * 6 / 10) * 64;
            run.glyphs.push_back({-1, 0, i, advance, 0, 0});
            p.advance[i] = advance;
            p.cluster_start[i] = 1;
          }
          continue;
        }
        im.set_size(face, size, render);
        hb_buffer_t* b = im.buffer;
        hb_buffer_clear_contents(b);
        hb_buffer_add_codepoints(b, reinterpret_cast<const hb_codepoint_t*>(p.text.data()),
                                 static_cast<int>(p.text.size()), static_cast<unsigned>(run.start),
                                 run.end - run.start);
        hb_buffer_set_direction(b, run.level & 1 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
        hb_buffer_guess_segment_properties(b);
        if (im.faces[static_cast<std::size_t>(face)].hb)
          hb_shape(im.faces[static_cast<std::size_t>(face)].hb, b, nullptr, 0);
        unsigned count = 0;
        const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(b, &count);
        const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(b, &count);
        for (unsigned g = 0; g < count; g++) {
          const int cluster = static_cast<int>(info[g].cluster);
          int32_t advance = pos[g].x_advance, x_offset = pos[g].x_offset;
          if (cluster >= run.start && cluster < run.end && p.icon[cluster]) {
            // An icon is as wide as its ink and a thin bearing each side (dropped at either end
            // of a line), where the icon font's em square leaves a wide blank beside the ink.
            const Engine::Impl::Bitmap& ink = im.glyph(face, info[g].codepoint, size, render);
            if (ink.x1 > 0) {
              const int bearing = icon_bearing(size);
              advance = (ink.x1 - ink.x0 + 2 * bearing) * 64;
              x_offset = (bearing - ink.left - ink.x0) * 64;
            }
          }
          run.glyphs.push_back(
              {face, info[g].codepoint, cluster, advance, x_offset, pos[g].y_offset});
          if (cluster >= run.start && cluster < run.end) {
            p.advance[cluster] += advance;
            p.cluster_start[cluster] = 1;
          }
        }
      }
    }
  }

  // The lines' extents and pitch at `size`, after shape(size).
  Vertical vertical(int size) {
    const Render render = render_at(size);
    im.set_size(set->primary, size, render);
    const FT_Face primary = im.face(set->primary).ft;
    Vertical v;
    int natural = size + size / 4;
    if (primary) {
      const FT_Size_Metrics& m = primary->size->metrics;
      v.ascender = static_cast<int>((m.ascender + 63) >> 6);
      v.descender = static_cast<int>((-m.descender + 63) >> 6);
      natural = std::max(static_cast<int>((m.height + 32) >> 6), v.ascender + v.descender);
    } else {
      // The file went away while the text was laid out.
      v.ascender = size;
      v.descender = size / 4;
    }
    v.mid = (v.ascender - v.descender) / 2;
    if (has_icons) {
      int top = icons_only ? 0 : v.ascender, bottom = icons_only ? 0 : v.descender;
      bool first = true;
      for (const Paragraph& p : paragraphs) {
        for (const Run& run : p.runs) {
          for (const ShapedGlyph& g : run.glyphs) {
            if (g.face < 0 || !p.icon[static_cast<std::size_t>(g.cluster)]) continue;
            const Engine::Impl::Bitmap& b = im.glyph(g.face, g.index, size, render);
            if (b.y1 == 0) continue;
            const int rise = icon_rise(b, v.mid);
            const int ink_top = b.top - b.y0 + rise, ink_bottom = b.y1 - b.top - rise;
            top = first && icons_only ? ink_top : std::max(top, ink_top);
            bottom = first && icons_only ? ink_bottom : std::max(bottom, ink_bottom);
            first = false;
          }
        }
      }
      if (!first) {
        v.ascender = top;
        v.descender = bottom;
      }
    }
    v.line = std::max(1, static_cast<int>(std::lround(std::max(natural, v.ascender + v.descender) *
                                                      style.line_spacing)));
    return v;
  }

  // Greedy breaking, linear in the text: the lines at the current shaping, at most
  // `max_lines` + 1 of them (enough to know it overflows). `cut` gets the words wider than a
  // line, cut between letters.
  void break_lines(int max_lines, std::vector<LineSpan>& lines, std::vector<WordAt>& cut) {
    lines.clear();
    cut.clear();
    overflow = false;
    const int64_t room = static_cast<int64_t>(avail_w) * 64;
    for (int pi = 0; pi < static_cast<int>(paragraphs.size()); pi++) {
      const Paragraph& p = paragraphs[pi];
      const int n = static_cast<int>(p.text.size());
      if (n == 0) {
        lines.push_back({pi, 0, 0, false});
        if (static_cast<int>(lines.size()) > max_lines) return;
        continue;
      }
      int start = 0;
      bool mid_word = false;  // the line starts with the rest of a word cut on the line before
      while (start < n) {
        int64_t width = 0;  // start .. i, spaces included
        int visible_end = start;
        int last_break = -1;  // a line may end before this character
        int i = start;
        for (; i < n; i++) {
          const int64_t next = width + p.advance[i];
          if (!is_space(p.text[i]) && next > room && visible_end > start) break;
          width = next;
          if (!is_space(p.text[i])) visible_end = i + 1;
          if (i + 1 < n && p.breaks[i] == LINEBREAK_ALLOWBREAK) last_break = i + 1;
          if (i + 1 < n && p.breaks[i] == LINEBREAK_MUSTBREAK) {
            i++;
            last_break = -2;
            break;
          }
        }
        int end;
        const bool was_mid_word = mid_word;
        mid_word = false;
        if (i >= n || last_break == -2) {
          end = i;
        } else if (last_break > start) {
          end = last_break;
        } else {
          // No break opportunity: cut the word at the last cluster boundary that fits.
          end = i;
          while (end > start + 1 && !p.cluster_start[end]) end--;
          if (!was_mid_word) cut.push_back({pi, start});
          mid_word = true;
        }
        int shown = end;
        while (shown > start && is_space(p.text[shown - 1])) shown--;
        {
          int64_t used = 0;
          for (int k = start; k < shown; k++) used += p.advance[k];
          overflow |= used > room;
        }
        lines.push_back({pi, start, shown, false});
        if (static_cast<int>(lines.size()) > max_lines) return;
        start = end;
        if (last_break != -2) {
          while (start < n && is_space(p.text[start])) start++;
        }
      }
    }
  }

  int rows_for(const Vertical& v) const {
    if (v.ascender + v.descender > avail_h) return 0;
    return 1 + (avail_h - v.ascender - v.descender) / v.line;
  }

  // The size asked for, or the largest that fits; `lines` broken at it.
  void choose_size() {
    size = style.size;
    if (size != 0) {
      shape(size);
      const int rows = rows_for(vertical(size));
      break_lines(std::max(rows, 1), lines, cut_words);
      fits = rows > 0 && static_cast<int>(lines.size()) <= rows;
    } else {
      // A size fits when its lines fit in the box and it cuts no word that the smallest size
      // keeps whole: words are cut between letters only where no size could keep them whole.
      // Nor is a line wider than the box, unless one already is at the smallest size.
      std::vector<WordAt> cut_at_smallest;
      bool overflow_at_smallest = false;
      auto try_size = [&](int s) {
        shape(s);
        const int rows = rows_for(vertical(s));
        if (rows <= 0) return false;
        break_lines(rows, lines, cut_words);
        if (static_cast<int>(lines.size()) > rows) return false;
        if (overflow && !overflow_at_smallest) return false;
        for (const WordAt& word : cut_words) {
          if (!std::binary_search(cut_at_smallest.begin(), cut_at_smallest.end(), word))
            return false;
        }
        return true;
      };
      // The largest size that fits, in 1-pixel steps: bisection, then upward while the next
      // sizes still fit (whether text fits is not strictly monotonic in the size, as line heights
      // and glyph positions round to whole pixels).
      int low = kMinSize, high = std::min(avail_h, kMaxSize);
      bool smallest_fits = false;
      if (high >= low) {
        shape(low);
        const int rows = rows_for(vertical(low));
        if (rows > 0) {
          break_lines(rows, lines, cut_at_smallest);
          smallest_fits = static_cast<int>(lines.size()) <= rows;
          overflow_at_smallest = overflow;
          std::sort(cut_at_smallest.begin(), cut_at_smallest.end());
        }
      }
      if (!smallest_fits) {
        size = kMinSize;
      } else {
        while (low < high) {
          const int mid = low + (high - low + 1) / 2;
          if (try_size(mid))
            low = mid;
          else
            high = mid - 1;
        }
        for (int s = low + 1; s <= std::min(low + 2, std::min(avail_h, kMaxSize)); s++) {
          if (try_size(s)) low = s;
        }
        size = low;
        fits = true;
      }
      shape(size);
      const int rows = rows_for(vertical(size));
      break_lines(std::max(rows, 1), lines, cut_words);
    }
  }

  // Cut after the last row that fits, which ends with "…" in the primary font.
  void cut_to_fit(const Vertical& v) {
    const int rows = std::max(0, rows_for(v));
    const Render render = render_at(size);
    if (!fits) {
      // Cut after the last row that fits, which ends with "…" in the primary font.
      const int keep = std::max(1, rows);
      if (static_cast<int>(lines.size()) > keep || !fits) {
        lines.resize(std::min(lines.size(), static_cast<std::size_t>(keep)));
        if (!lines.empty()) {
          LineSpan& last = lines.back();
          const Paragraph& p = paragraphs[last.paragraph];
          int32_t ellipsis = 0;
          {
            im.shape_ellipsis(set->primary, size, render);
            unsigned count = 0;
            const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(im.buffer, &count);
            for (unsigned g = 0; g < count; g++) ellipsis += pos[g].x_advance;
          }
          const int64_t room = static_cast<int64_t>(avail_w) * 64 - ellipsis;
          int64_t width = 0;
          int end = last.start;
          while (end < last.end && width + p.advance[end] <= room) width += p.advance[end], end++;
          while (end > last.start && end < static_cast<int>(p.text.size()) && !p.cluster_start[end])
            end--;
          while (end > last.start && is_space(p.text[end - 1])) end--;
          last.end = end;
          last.ellipsis = true;
        }
        metrics.truncated = true;
        im.say(style.size ? "the text does not fit at size " + std::to_string(size) +
                                "; it ends with \u2026"
                          : "the text does not fit even at size " + std::to_string(size) +
                                "; it ends with \u2026");
      }
    }
  }

  // Words cut between letters on the lines shown: said unless the text is cut short anyway.
  void report_cut_words() {
    std::vector<std::string> names;
    for (const WordAt& word : cut_words) {
      bool shown = false;
      for (const LineSpan& line : lines)
        shown |=
            line.paragraph == word.first && line.start <= word.second && word.second < line.end;
      if (!shown) continue;
      metrics.cut_words = true;
      if (names.size() >= 3) continue;
      const Paragraph& p = paragraphs[word.first];
      std::string name;
      int i = word.second;
      for (; i < static_cast<int>(p.text.size()) && i - word.second < 40 && !is_space(p.text[i]);
           i++) {
        append_utf8(name, p.text[i]);
        if (p.breaks[i] != LINEBREAK_NOBREAK) break;
      }
      if (i - word.second >= 40) append_utf8(name, kEllipsis);
      names.push_back("'" + name + "'");
    }
    if (metrics.cut_words && !metrics.truncated) {
      std::string list;
      for (std::size_t k = 0; k < names.size(); k++)
        list += (k == 0 ? "" : k + 1 == names.size() ? " and " : ", ") + names[k];
      if (names.size() < cut_words.size() && names.size() == 3) list += " and more";
      const std::string at = std::to_string(size);
      im.say(std::string(names.size() > 1 ? "the words " : "the word ") + list +
             (names.size() > 1 ? " are" : " is") + " wider than a line" +
             (style.size ? " at size " + at + "; cut between letters"
                         : " even at size " + std::to_string(kMinSize) +
                               "; cut between letters at size " + at));
    }
  }

  // Lines in visual order, placed.
  void place(const Vertical& v) {
    const Render render = render_at(size);
    metrics.size = size;
    metrics.lines = static_cast<int>(lines.size());
    metrics.baseline = v.ascender;
    const int block =
        lines.empty() ? 0
                      : (static_cast<int>(lines.size()) - 1) * v.line + v.ascender + v.descender;
    metrics.height = block;
    std::vector<int> widths;
    std::vector<std::vector<Placed>> placed(lines.size());
    std::vector<char> placed_icon;  // for the line being placed
    int widest = 0;
    for (std::size_t li = 0; li < lines.size(); li++) {
      const LineSpan& line = lines[li];
      const Paragraph& p = paragraphs[line.paragraph];
      std::string shown;
      for (int i = line.start; i < line.end; i++) append_utf8(shown, p.text[i]);
      if (line.ellipsis) append_utf8(shown, kEllipsis);
      shown_lines.push_back(shown);
      // The runs' pieces on this line, then reordered by level (rule L2 of the bidi algorithm).
      struct Piece {
        const Run* run;
        int level;
        bool ellipsis;
      };
      std::vector<Piece> pieces;
      for (const Run& run : p.runs) {
        if (run.end <= line.start || run.start >= line.end) continue;
        pieces.push_back({&run, run.level, false});
      }
      if (line.ellipsis) pieces.push_back({nullptr, p.base_level, true});
      int top = 0, lowest_odd = 255;
      for (const Piece& piece : pieces) {
        top = std::max(top, piece.level);
        if (piece.level & 1) lowest_odd = std::min(lowest_odd, piece.level);
      }
      for (int level = top; level >= lowest_odd && level > 0; level--) {
        for (std::size_t i = 0; i < pieces.size();) {
          if (pieces[i].level < level) {
            i++;
            continue;
          }
          std::size_t j = i;
          while (j < pieces.size() && pieces[j].level >= level) j++;
          std::reverse(pieces.begin() + static_cast<std::ptrdiff_t>(i),
                       pieces.begin() + static_cast<std::ptrdiff_t>(j));
          i = j;
        }
      }
      int64_t pen = 0;
      const int y = v.ascender + static_cast<int>(li) * v.line;
      for (const Piece& piece : pieces) {
        if (piece.ellipsis) {
          im.shape_ellipsis(set->primary, size, render);
          hb_buffer_t* b = im.buffer;
          unsigned count = 0;
          const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(b, &count);
          const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(b, &count);
          for (unsigned g = 0; g < count; g++) {
            placed[li].push_back({set->primary, info[g].codepoint,
                                  static_cast<int>((pen + pos[g].x_offset + 32) >> 6), y, 0, 0});
            placed_icon.push_back(0);
            pen += pos[g].x_advance;
          }
          continue;
        }
        for (const ShapedGlyph& g : piece.run->glyphs) {
          if (g.cluster < line.start || g.cluster >= line.end) continue;
          Placed out_glyph{g.face,
                           g.index,
                           static_cast<int>((pen + g.x_offset + 32) >> 6),
                           y - static_cast<int>((g.y_offset + 32) >> 6),
                           0,
                           0};
          if (g.face < 0) {
            out_glyph.box_w =
                std::max(2, static_cast<int>(g.x_advance >> 6) - std::max(1, size / 10));
            out_glyph.box_h = std::max(3, size * 7 / 10);
          }
          const bool icon = g.face >= 0 && p.icon[static_cast<std::size_t>(g.cluster)];
          if (icon) out_glyph.y -= icon_rise(im.glyph(g.face, g.index, size, render), v.mid);
          if (!(g.face >= 0 && is_space(p.text[static_cast<std::size_t>(g.cluster)]))) {
            placed[li].push_back(out_glyph);
            placed_icon.push_back(icon);
          }
          pen += g.x_advance;
        }
      }
      int w = static_cast<int>((pen + 32) >> 6);
      // A line that starts or ends with an icon starts or ends with its ink.
      if (!placed[li].empty() && placed_icon.front()) {
        const Placed& first = placed[li].front();
        const Engine::Impl::Bitmap& b = im.glyph(first.face, first.index, size, render);
        if (b.x1 > 0) {
          const int trim = first.x + b.left + b.x0;
          for (Placed& g : placed[li]) g.x -= trim;
          w -= trim;
        }
      }
      if (!placed[li].empty() && placed_icon.back()) {
        const Placed& last = placed[li].back();
        const Engine::Impl::Bitmap& b = im.glyph(last.face, last.index, size, render);
        if (b.x1 > 0) w = last.x + b.left + b.x1;
      }
      placed_icon.clear();
      widths.push_back(w);
      widest = std::max(widest, w);
    }
    metrics.width = widest;
    const int dy = style.valign == VAlign::Top      ? 0
                   : style.valign == VAlign::Middle ? (avail_h - block) / 2
                                                    : avail_h - block;
    // The faces by their files, in the layout's own numbers.
    std::map<int, int> local;
    for (std::size_t li = 0; li < lines.size(); li++) {
      const int room = avail_w - widths[li];
      const int dx = style.align == Align::Left     ? 0
                     : style.align == Align::Center ? room / 2
                                                    : room;
      for (Placed g : placed[li]) {
        g.x += dx;
        g.y += dy;
        if (g.face >= 0) {
          const auto found = local.find(g.face);
          if (found != local.end()) {
            g.face = found->second;
          } else {
            const Engine::Impl::Face& f = im.faces[static_cast<std::size_t>(g.face)];
            fonts.emplace_back(f.path, f.index);
            g.face = local[g.face] = static_cast<int>(fonts.size()) - 1;
          }
        }
        glyphs.push_back(g);
      }
    }
  }
};

}  // namespace

bool Engine::layout(const std::string& utf8, const Style& style, int width, int height, Layout& out,
                    std::string& error) {
  Impl& im = *impl_;
  out = Layout();
  if (width < 1 || height < 1 || width > 32767 || height > 32767) {
    error = "the text box must be 1 to 32767 pixels each way";
    return false;
  }
  if (style.size != 0 && (style.size < kMinSize || style.size > kMaxSize)) {
    error = "a text size is " + std::to_string(kMinSize) + " to " + std::to_string(kMaxSize) +
            " pixels";
    return false;
  }
  if (!(style.line_spacing >= 0.5 && style.line_spacing <= 4)) {
    error = "the line spacing is 0.5 to 4 times the font's";
    return false;
  }
  if (style.margin < -1 || style.margin > 10000) {
    error = "a margin is 0 to 10000 pixels";
    return false;
  }
  const int margin = style.margin < 0 ? default_margin(width, height) : style.margin;
  im.trim();
  Impl::FontSet* set = im.font_set(style.font, error, style.family_only);
  if (!set) return false;
  if (!im.face(set->primary).ft) {
    error = im.faces[static_cast<std::size_t>(set->primary)].path + ": can no longer be read";
    return false;
  }
  const int avail_w = width - 2 * margin;
  const int avail_h = height - 2 * margin;
  if (avail_w < 1 || avail_h < 1) {
    error = "a margin of " + std::to_string(margin) + " pixels leaves no room in a box of " +
            std::to_string(width) + " x " + std::to_string(height) + " pixels (at most " +
            std::to_string((std::min(width, height) - 1) / 2) + ")";
    return false;
  }
  out.box_x_ = margin;
  out.box_y_ = margin;

  Typesetting t(im, style, set, avail_w, avail_h);
  t.read(utf8);
  t.find_icons();
  t.limit_marks();
  t.split_paragraphs();
  t.itemize();
  t.choose_size();
  const Vertical v = t.vertical(t.size);
  out.render_ = t.render_at(t.size);
  t.cut_to_fit(v);
  t.report_cut_words();
  t.place(v);
  out.metrics_ = t.metrics;
  out.lines_ = std::move(t.shown_lines);
  out.fonts_ = std::move(t.fonts);
  out.glyphs_.reserve(t.glyphs.size());
  for (const Placed& g : t.glyphs)
    out.glyphs_.push_back({g.face, g.index, g.x, g.y, g.box_w, g.box_h});
  return true;
}

void Engine::draw(const Layout& layout, Mask& mask, int x, int y, uint8_t ink) {
  draw_spans(layout, x, y, mask.width, mask.height, [&](int row, int x0, int x1) {
    uint8_t* line = mask.ink.data() + static_cast<std::size_t>(row) * mask.width;
    std::fill(line + x0, line + x1, ink);
  });
}

void Engine::draw_spans(const Layout& layout, int x, int y, int clip_width, int clip_height,
                        const Span& span) {
  Impl& im = *impl_;
  const int ox = x + layout.box_x_, oy = y + layout.box_y_;
  auto run = [&](int row, int x0, int x1) {
    if (row < 0 || row >= clip_height) return;
    x0 = std::max(x0, 0);
    x1 = std::min(x1, clip_width);
    if (x0 < x1) span(row, x0, x1);
  };
  // The engine's faces for the layout's fonts, opened again where they were closed.
  std::vector<int> faces(layout.fonts_.size());
  for (std::size_t i = 0; i < faces.size(); i++)
    faces[i] = im.open_face(layout.fonts_[i].first, layout.fonts_[i].second, nullptr);
  for (const Layout::Glyph& g : layout.glyphs_) {
    if (g.face >= 0 && faces[static_cast<std::size_t>(g.face)] < 0) continue;
    if (g.face < 0) {
      // A visible box for a character no font has.
      const int left = ox + g.x + 1, right = left + g.box_w - 1;
      const int bottom = oy + g.y - 1, top = bottom - g.box_h + 1;
      run(top, left, right + 1);
      run(bottom, left, right + 1);
      for (int row = top + 1; row < bottom; row++)
        run(row, left, left + 1), run(row, right, right + 1);
      continue;
    }
    const Impl::Bitmap& b = im.glyph(faces[static_cast<std::size_t>(g.face)], g.index,
                                     layout.metrics_.size, layout.render_);
    const int gx = ox + g.x + b.left, gy = oy + g.y - b.top;
    for (int row = std::max(0, -gy); row < b.height && gy + row < clip_height; row++) {
      const uint8_t* src = b.ink.data() + static_cast<std::size_t>(row) * b.width;
      for (int col = 0; col < b.width;) {
        if (!src[col]) {
          col++;
          continue;
        }
        const int start = col;
        while (col < b.width && src[col]) col++;
        run(gy + row, gx + start, gx + col);
      }
    }
  }
}

}  // namespace text
}  // namespace epd29
