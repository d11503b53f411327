// The formats the picture pipeline reads (formats.h).
#include "picture/formats.h"

#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "picture/sniff.h"

namespace picture {
namespace detail {

namespace {

// Whether any of `texts` lies at `at`: Yes for one that does, else Partly where the bytes end
// inside one that matched so far.
Match any_at(const uint8_t* data, std::size_t size, std::size_t at,
             std::initializer_list<const char*> texts, std::size_t n) {
  // Partly is kept while later texts are tried, since one of them may still match whole; a later
  // No does not overwrite it.
  Match best = Match::No;
  for (const char* text : texts) {
    // One n serves the whole list, so each text must hold at least n bytes. It is given rather
    // than measured because some signatures contain NUL bytes.
    const Match m = match_bytes(data, size, at, text, n);
    if (m == Match::Yes) return m;
    if (m == Match::Partly) best = m;
  }
  return best;
}

Match png(const uint8_t* d, std::size_t n) { return any_at(d, n, 0, {"\x89PNG\r\n\x1a\n"}, 8); }
Match jpeg(const uint8_t* d, std::size_t n) { return any_at(d, n, 0, {"\xFF\xD8\xFF"}, 3); }
Match bmp(const uint8_t* d, std::size_t n) { return any_at(d, n, 0, {"BM"}, 2); }
Match gif(const uint8_t* d, std::size_t n) { return any_at(d, n, 0, {"GIF87a", "GIF89a"}, 6); }

// P1 to P7: P5 and P6 are read, the others get a message of their own.
Match pnm(const uint8_t* d, std::size_t n) {
  // No bytes at all is Partly, not No: a P may still come.
  if (n == 0 || d[0] != 'P') return n == 0 ? Match::Partly : Match::No;
  if (n < 2) return Match::Partly;
  return d[1] >= '1' && d[1] <= '7' ? Match::Yes : Match::No;
}

// RIFF, a length, WEBP.
Match webp(const uint8_t* d, std::size_t n) {
  // The length in bytes 4 to 7 is skipped unchecked. A RIFF file of another type, such as WAVE,
  // passes here and gets its No at byte 8.
  const Match riff = any_at(d, n, 0, {"RIFF"}, 4);
  return riff == Match::Yes ? any_at(d, n, 8, {"WEBP"}, 4) : riff;
}

// A box length, then ftyp and a brand read: AVIF's own, or HEIF's.
Match ftyp(const uint8_t* d, std::size_t n, std::initializer_list<const char*> brands) {
  // Only the brand at byte 8 counts, not the compatible brands listed after it: a file that starts
  // with mif1 is taken by the HEIF row whatever else it names.
  const Match box = any_at(d, n, 4, {"ftyp"}, 4);
  return box == Match::Yes ? any_at(d, n, 8, brands, 4) : box;
}
Match avif(const uint8_t* d, std::size_t n) { return ftyp(d, n, {"avif", "avis"}); }
Match heif(const uint8_t* d, std::size_t n) {
  return ftyp(d, n,
              {"heic", "heix", "hevc", "hevx", "heim", "heis", "hevm", "hevs", "mif1", "msf1"});
}

// Either byte order, classic or BigTIFF.
Match tiff(const uint8_t* d, std::size_t n) {
  // The version is a two-byte number, 42 ('*') for classic and 43 ('+') for BigTIFF, so its NUL
  // comes after it in II files and before it in MM files.
  return any_at(d, n, 0, {"II*\0", "MM\0*", "II+\0", "MM\0+"}, 4);
}

bool space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// XML whose root element is <svg>, after an optional byte order mark and white space.
Match svg(const uint8_t* d, std::size_t n) {
  // A file cut inside the mark, say after EF BB, stays undecided; without this return its first
  // byte would be taken for text that is not '<' and give No.
  const Match mark = match_bytes(d, n, 0, "\xEF\xBB\xBF", 3);
  if (mark == Match::Partly) return mark;
  std::size_t i = mark == Match::Yes ? 3 : 0;
  while (i < n && space(d[i])) i++;
  // Nothing but white space so far, so the root may still follow.
  if (i >= n) return Match::Partly;
  // Settles most other files on one byte, before the XML is looked through.
  if (d[i] != '<') return Match::No;
  switch (xml_root(d, n)) {
    case XmlRoot::Svg: return Match::Yes;
    case XmlRoot::More: return Match::Partly;
    case XmlRoot::Other: break;
  }
  return Match::No;
}

constexpr Decoder kCore = Decoder::Core, kCodecs = Decoder::Codecs;

// The order of the rows is the order in which format_of tries them and the lists print them. The
// name column is also a key: decode_program.cpp finds its row by passing its KIND argument to
// format_named.
const FormatRow kFormats[] = {
    {Format::Png, "PNG", "PNG", true, png, kCore, true,
     "libpng, row by row (a small one inflated whole by libdeflate); an interlaced one too "
     "large to hold whole by libvips"},
    {Format::Jpeg, "JPEG", "JPEG", true, jpeg, kCore, true,
     "libjpeg, with its own 1/2, 1/4 or 1/8 scaling"},
    {Format::Bmp, "BMP", "BMP", false, bmp, kCore, false, "stb_image, whole"},
    {Format::Gif, "GIF", "GIF", false, gif, kCore, false, "stb_image, whole (its first frame)"},
    {Format::Pnm, "PNM", "PNM", false, pnm, kCore, false,
     "stb_image, whole (binary greymaps and pixmaps, P5 and P6)"},
    {Format::WebP, "WebP", "WebP", true, webp, kCodecs, false,
     "libwebp, scaled as it decodes; an animation by libvips"},
    {Format::Heif, "HEIF", "HEIF/HEIC", true, heif, kCodecs, false,
     "libheif with our HEVC decoder over libde265; a picture coded whole from the decoder's "
     "planes, a grid from libheif's RGB planes, a row at a time"},
    {Format::Avif, "AVIF", "AVIF", true, avif, kCodecs, false,
     "libheif with our AV1 decoder over dav1d, one frame at a time; read as a HEIF"},
    {Format::Tiff, "TIFF", "TIFF", true, tiff, Decoder::Tiff, true,
     "libtiff, a strip or a row of tiles at a time; by libvips where it has a colour profile, "
     "planes apart, premultiplied alpha, CMYK or other samples"},
    {Format::Svg, "SVG", "SVG", true, svg, Decoder::SvgChild, false,
     "librsvg in a process of its own, drawn at the view's size"},
};

// "A, B, ... or Z".
std::string joined(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); i++) {
    // Two names give "A or B"; one stands alone, and none gives an empty string.
    if (i) out += i + 1 == names.size() ? " or " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

const FormatRow* formats_begin() { return std::begin(kFormats); }
const FormatRow* formats_end() { return std::end(kFormats); }

// Partly counts as no match here, so a file cut inside its signature gives null, as an unknown one
// does.
const FormatRow* format_of(const uint8_t* data, std::size_t size) {
  for (const FormatRow& row : kFormats) {
    if (row.recognise(data, size) == Match::Yes) return &row;
  }
  return nullptr;
}

// Exact and case-sensitive, against name and not help_name: "HEIF" is found, "HEIF/HEIC" is not.
// The name must not be null.
const FormatRow* format_named(const char* name) {
  for (const FormatRow& row : kFormats) {
    if (!std::strcmp(row.name, name)) return &row;
  }
  return nullptr;
}

std::string format_list() {
  std::vector<const char*> names;
  for (const FormatRow& row : kFormats) names.push_back(row.name);
  return joined(names);
}

std::string help_format_list() {
  // The most brought first, then the rest, each in the table's order.
  std::vector<const char*> names;
  // Two passes keep the table's order within each group: PNG, JPEG, WebP, HEIF/HEIC, AVIF, TIFF,
  // SVG, then BMP, GIF or PNM.
  for (bool first : {true, false}) {
    for (const FormatRow& row : kFormats) {
      if (row.help_first == first) names.push_back(row.help_name);
    }
  }
  return joined(names);
}

std::string format_table_markdown() {
  std::string out =
      "| format | read by | in | from its file as it is decoded |\n"
      "|---|---|---|---|\n";
  for (const FormatRow& row : kFormats) {
    // The last branch takes whatever is left, today SvgChild alone; a new Decoder value needs a
    // branch of its own or it is listed under the SVG program.
    const char* where = row.decoder == Decoder::Core     ? "the picture library"
                        : row.decoder == Decoder::Codecs ? "`epd29-codecs.so`"
                        : row.decoder == Decoder::Tiff   ? "`epd29-tiff.so`"
                                                         : "`epd29-svg-draw`";
    // The row's texts go in unescaped, so a vertical bar in read_by would split its cell.
    out += std::string("| ") + row.help_name + " | " + row.read_by + " | " + where + " | " +
           (row.streams ? "yes, when it is large" : "no, held whole") + " |\n";
  }
  return out;
}

}  // namespace detail
}  // namespace picture
