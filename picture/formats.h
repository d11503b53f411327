// The formats the picture pipeline reads, one row each: how a file of it begins, which decoder
// reads it and where that decoder is, whether it is decoded as it is read from its file, and
// the names messages, the help and the README give it. Decoding, the first look at a stream
// (sniff.h), decoding apart (decode_apart) and the texts that list formats all go by this one
// table: a new format is a new row. Internal to the picture library.
#ifndef EPD_PICTURE_FORMATS_H
#define EPD_PICTURE_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace picture {
namespace detail {

enum class Format { Png, Jpeg, Bmp, Gif, Pnm, WebP, Heif, Avif, Tiff, Svg };

// Where a format's decoder is.
enum class Decoder {
  Core,      // the picture library's own, over libpng, libjpeg and stb_image
  Codecs,    // the module over the formats' own libraries (epd29-codecs.so), which leaves what it
             // does not read plainly to the module over libvips (epd29-decoders.so)
  Tiff,      // the module over libtiff (epd29-tiff.so), which leaves likewise
  SvgChild,  // the SVG drawing program, in a process of its own
};

// What the first bytes of a file say of one format: they begin it, they cannot, or they are too
// few to tell (they begin what would begin it).
enum class Match { Yes, No, Partly };

struct FormatRow {
  Format kind;
  const char* name;       // as messages name it: "not a readable HEIF: ..."; the modules' kind
  const char* help_name;  // as the help lists it: "HEIF/HEIC"
  bool help_first;        // listed among the formats people bring most, ahead of the rest
  Match (*recognise)(const uint8_t* data, std::size_t size);  // on the file's first bytes
  Decoder decoder;
  bool streams;         // decoded as it is read from a regular file, never held whole
  const char* read_by;  // how it is read, in the README's words
};

// Every row, in the order messages list them; where a file's first bytes would begin two
// formats, the first row's is the one.
const FormatRow* formats_begin();
const FormatRow* formats_end();

// The row of the format the whole file (or its head) `data` is, or nullptr for none.
const FormatRow* format_of(const uint8_t* data, std::size_t size);

// The row of the format messages name so ("TIFF"), or nullptr.
const FormatRow* format_named(const char* name);

// "PNG, JPEG, BMP, ... or SVG": every format's message name, for "not a ... file".
std::string format_list();

// "PNG, JPEG, WebP, HEIF/HEIC, ... or PNM": the help's list, the most brought first.
std::string help_format_list();

// The README's table of formats (Markdown, one row a format).
std::string format_table_markdown();

}  // namespace detail
}  // namespace picture

#endif
