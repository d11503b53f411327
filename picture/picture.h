// The picture pipeline of the `epd` tool: decode a picture file, fit and rotate it onto the
// panel's view, resample it in linear light and turn it into the 1-bit picture the panel shows.
// The tool and the Python binding both use it, so that both give the very same pixels.
//
// It touches no hardware and calls no lgpio function; packing into the panel's frame image
// goes through the drawing library's canvas. Decoding uses libpng, libjpeg and stb_image.
#ifndef EPD_PICTURE_PICTURE_H
#define EPD_PICTURE_PICTURE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "epd/model.h"

namespace picture {

// The panel seen landscape (as the virtual panel's frames show it) is 296 x 128; portrait is
// the same panel turned a quarter turn clockwise, 128 x 296.
constexpr int kLandscapeWidth = epd29::kModel.view_width;
constexpr int kLandscapeHeight = epd29::kModel.view_height;
constexpr int kFrameBytes = epd29::kModel.frame_bytes;  // 128 pixels across, 296 rows

// A picture is refused before it is decoded when decoding it would take more than this.
constexpr std::size_t kMaxDecodeBytes = std::size_t{256} << 20;

// A file larger than this is refused before it is read (a regular file by its size, a stream
// as soon as it passes it): every picture that decodes within kMaxDecodeBytes fits, since no
// format needs more bytes of file than of decoded pixels, and so does any text a panel shows.
constexpr std::size_t kMaxInputBytes = kMaxDecodeBytes;

// A JPEG is refused once its scans pass either bound, instead of being decoded for minutes:
// each scan is a pass over every block of the picture, however few bytes it holds. Encoders
// write about 10 progressive scans, and successive approximation of every coefficient of a
// grey picture can give about 900, so 500 is the limit libjpeg-turbo's own tools and fuzzers
// use against files made only to be slow. The pixels times scans bound is about a second of
// decoding: it lets a 100-megapixel photograph have 20 scans, the 10 of the usual ones twice.
constexpr int kMaxJpegScans = 500;
constexpr double kMaxJpegScanPixels = 2e9;

// Pictures read in strips (through libvips) hold only a few rows at a time, so their bound is
// on pixels and time instead of memory: 512 megapixels is four times a 24-megapixel photo's
// width and height at once, far beyond any camera, yet a 20000 x 20000 scan still passes; and
// a file that keeps the decoder busy for 30 s (a few seconds is the slowest honest picture
// here) is a bomb, not a picture. An SVG is drawn in a process of its own, killed at the same
// bound.
constexpr long long kMaxPixels = 512LL << 20;
constexpr double kMaxDecodeSeconds = 30;

// Luminance in linear light, 0 black to 1 white, row after row.
struct Grey {
  int width = 0;
  int height = 0;
  std::vector<float> value;
  // What draws the eye besides detail, where the decoder saw colour: colourfulness plus skin
  // (0 none .. 1.5), on a coarse grid of its own of salience_width x salience_height cells
  // spread evenly over the whole picture (cell (i, j) covers i / salience_width to
  // (i + 1) / salience_width of its width, and so down), row after row. Empty for none (a grey
  // picture, or pixels given as luminance): --gravity attention then goes by detail alone.
  std::vector<float> salience;
  int salience_width = 0;
  int salience_height = 0;
  // The EXIF orientation (2..8) the decoder turned the picture upright by; 1 where it was
  // kept as stored.
  int orientation = 1;
};

// A 1-bit picture as the panel shows it: one byte per pixel, 1 white, 0 black.
struct View {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> white;
  bool operator==(const View& other) const {
    return width == other.width && height == other.height && white == other.white;
  }
};

enum class Fit { Contain, Cover, Stretch };
// Auto: two-level where the picture is drawn (line art, text, screenshots, charts, codes), a
// flat light background white; error diffusion where it is photographic; decided per region.
// Refined: Floyd-Steinberg, then each pixel flipped or swapped with a neighbour wherever that
// brings the picture as an eye sees it (blurred) closer to the original; what auto uses for
// photographs.
enum class Dither { FloydSteinberg, Atkinson, Ordered, Threshold, Auto, Refined };
// Smooth: linear-light filters (an area filter shrinking, Catmull-Rom enlarging); sharp: the
// area filter shrinking, nearest neighbour enlarging, so that hard edges (a QR code's modules)
// land as blocks of whole pixels; auto: sharp for a drawn picture, smooth for a photograph.
enum class Scale { Auto, Smooth, Sharp };
// Which part of the picture --fit cover keeps: its middle, an edge (of the picture as turned
// for the view), or where the eye goes (attention: the window with the most edges and
// texture, and in a colour picture the most colour and skin, which is where faces and
// subjects usually are).
enum class Gravity { Attention, Center, North, South, East, West };

struct Options {
  bool portrait = false;
  Fit fit = Fit::Contain;  // contain: whole picture, white margins; cover: fills, crops
                           // the centre; stretch: fills, aspect not kept
  int rotate = 0;          // 0, 90, 180 or 270 degrees clockwise, before fitting
  Dither dither = Dither::Auto;
  Scale scale = Scale::Auto;
  Gravity gravity = Gravity::Attention;  // for Fit::Cover
  int threshold = 128;     // 0..255 on the file's own scale: a pixel at least this light
                           // is white (Dither::Threshold only)
  bool invert = false;     // black and white swapped in the result, margins included
  bool autorotate = true;  // the picture turned upright by its EXIF orientation first
  // Tone, applied to the fitted picture (not the margins) in this order, on sRGB levels:
  bool auto_levels = false;  // its darkest 0.5 % black, its lightest 0.5 % white
  int brightness = 0;        // -100..100: added, 100 being the whole range
  int contrast = 0;          // -100..100: spread about mid grey; -100 flat, 100 two-level
  double gamma = 1;          // 0.1..10: above 1 lightens the mid tones, below 1 darkens
  double sharpen = 0;        // 0..10: unsharp masking of the fitted picture, in linear light
  // The view's size where it is not the panel's (a box on a canvas the picture is pasted
  // into); 0 for the panel's, as `portrait` gives it.
  int width = 0;
  int height = 0;
};

// What the decoders' libraries (libvips, librsvg, GLib) would say about a file they read but
// pass over in part (an unknown tag, an unused profile) goes to this hook; by default, and
// with nullptr, nowhere.
using WarningHook = void (*)(const char* message);
void set_warning_hook(WarningHook hook);

// Stops every SVG being drawn at once (its decode fails, saying the program is ending), and
// refuses those asked for later: for a program that is ending, so that a drawing under way on
// any of its threads does not hold it up. Safe to call from a signal handler.
void stop_decoding();

// The names the command line uses: "contain", "fs", ... False for an unknown name.
bool parse_fit(const std::string& name, Fit& fit);
bool parse_dither(const std::string& name, Dither& dither);
bool parse_scale(const std::string& name, Scale& scale);
bool parse_gravity(const std::string& name, Gravity& gravity);
const char* fit_name(Fit fit);
const char* dither_name(Dither dither);
const char* scale_name(Scale scale);

// What the automatic choices chose, in words, for -v.
struct Report {
  std::string scale;   // "sharp (drawn: ...)"
  std::string dither;  // "two-level at sRGB level 131 (drawn: ...)"
  // "turned upright by its EXIF orientation 6 (a quarter turn clockwise)"; empty where the
  // picture was shown as stored.
  std::string upright;
};

// The view's size for the options: 296 x 128, or 128 x 296 with `portrait`, unless the options
// give one of their own.
int view_width(const Options& options);
int view_height(const Options& options);

// Reads a whole file, or standard input for "-". On failure `error` says why (not readable,
// a directory, more than `max_bytes`, ...) without the file's name. A regular file over
// `max_bytes` is refused by its size, unread; a stream is read no further than just past it.
bool read_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error,
               std::size_t max_bytes = kMaxInputBytes);

// read_file for a picture: refused as soon as its first bytes match no format the pipeline
// reads (with decode's message, "not a PNG, JPEG, ..."), so that a stream of something else is
// not read on to the bound. `unreadable`, where given, tells a file that could not be read from
// one that is no picture.
bool read_picture_file(const std::string& path, std::vector<uint8_t>& bytes, std::string& error,
                       bool* unreadable = nullptr);

// Reads and decodes a file, or standard input for "-", with the bounds and messages of
// read_picture_file and decode together; `unreadable`, where given, tells a file that could not
// be read (its error as read_file gives it) from one that is no readable picture. A PNG, JPEG or
// TIFF in a regular file is decoded as it is read, never held whole, so that a large one takes no
// more memory than its decoding needs; other files, and standard input from a pipe, are read
// whole first.
bool decode_file(const std::string& path, const Options& options, Grey& out, std::string& error,
                 bool* unreadable = nullptr);

// decode_file, then finish: `epd render FILE` and `epd show FILE`.
bool render_file(const std::string& path, const Options& options, View& out, std::string& error,
                 Report* report = nullptr);

// Text from outside (a file name, an option's value) as a message may show it on a terminal:
// control characters as \n, \t, \r or \xNN, and so are bytes that are not UTF-8 and the C1
// controls; everything else, other scripts included, as it is. (epd29::util::printable, for the
// pipeline's callers.)
std::string printable(const std::string& text);

// Decodes PNG, JPEG, BMP, GIF (its first frame), PNM, WebP, HEIF/HEIC, AVIF, TIFF or SVG, of
// any size, colour or grey, 8 or 16 bits, into linear-light luminance with alpha composited on
// white, turned upright by its EXIF orientation (unless options.autorotate is off) and through
// its ICC profile to sRGB. A JPEG much larger than the view is decoded at 1/2, 1/4 or 1/8 of
// its size by the decoder itself, which keeps large photographs fast; an SVG is drawn at the
// view's size. Refuses, before decoding, a JPEG, BMP, GIF or PNM that would need more than
// `max_bytes` held whole; a PNG beyond that is read row by row (by libvips in strips where it
// is interlaced) and averaged down as it arrives, as are the formats read through libvips,
// bounded by kMaxPixels and kMaxDecodeSeconds. A JPEG past kMaxJpegScans or kMaxJpegScanPixels is
// refused as soon as it passes them, and a file that holds fewer pixels than its header promises.
// On failure `error` is the reason ("not a picture file ...", "truncated PNG: ...").
bool decode(const uint8_t* data, std::size_t size, const Options& options, Grey& out,
            std::string& error, std::size_t max_bytes = kMaxDecodeBytes);

// decode, with the formats whose decoders are loaded as a module (WebP, HEIF/HEIC, AVIF, TIFF,
// an interlaced PNG too large to hold whole) decoded in a child process that ends when it is
// done, so that their libraries, which stay mapped once loaded, and all they held go with it:
// for a program that runs for days (epd serve). The child is a program the library carries,
// started afresh (never a fork of the caller, whose other threads may hold locks), so any
// thread may call this. The same picture and messages as decode; SVG is drawn in a process of
// its own as by decode, the other formats are decoded here. What the child's libraries warn of
// goes to the warning hook here, on the calling thread. A child that dies or hangs is a refusal
// that says so, within kMaxDecodeSeconds and a few more; stop_decoding() ends one at once.
bool decode_apart(const uint8_t* data, std::size_t size, const Options& options, Grey& out,
                  std::string& error, std::size_t max_bytes = kMaxDecodeBytes);

// Pixels a program has decoded already (the Python module's pictures): 8-bit sRGB samples,
// `channels` a pixel (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA), rows packed, into luminance
// as decode gives it for the same samples. Refuses a picture that would need more than
// `max_bytes`.
bool from_pixels(const uint8_t* pixels, int width, int height, int channels, Grey& out,
                 std::string& error, std::size_t max_bytes = kMaxDecodeBytes);

// Rotates and fits `picture` onto a view of width x height (both 1 or more) and resamples it
// in linear light: an area filter where it shrinks, Catmull-Rom where it grows. Margins are
// white (1).
Grey fit(const Grey& picture, const Options& options, int width, int height);

// To 1 bit by the options' method, then inverted when asked.
View dither(const Grey& view, const Options& options);

// A decoded picture onto the panel's view: the automatic choices made, fitted, dithered.
View finish(const Grey& decoded, const Options& options, Report* report = nullptr);

// finish, with the picture's opacity (`opacity`, 0 transparent to 1 opaque, the size of
// `decoded`) fitted onto the view exactly as the picture was: `shown` is its opacity there, 0 in
// the margins.
View finish(const Grey& decoded, const Options& options, const Grey& opacity, Grey& shown);

// The whole pipeline onto the panel's view: decode, fit, dither.
bool render(const uint8_t* data, std::size_t size, const Options& options, View& out,
            std::string& error, Report* report = nullptr);

// The view (296 x 128 or 128 x 296) as the panel's frame image, drawn through the drawing
// library on a canvas of its own, and back. `frame` holds kFrameBytes.
void to_frame(const View& view, uint8_t* frame);
View from_frame(const uint8_t* frame, bool portrait);

// The view as a black-and-white PNG. write_png writes under a temporary name beside `path`
// (beside what it links to, for a symbolic link) and renames it, so that no half-written file
// is ever left; a device or a pipe is written as it is, never replaced; "-" writes standard
// output.
std::vector<uint8_t> encode_png(const View& view);
// A grey picture as an 8-bit grey PNG, its light coded as sRGB levels (what decode reads back
// to within a level).
std::vector<uint8_t> encode_png(const Grey& grey);
bool write_png(const View& view, const std::string& path, std::string& error);
// What write_png does with its encoded bytes, for a path other than "-".
bool write_file(const std::vector<uint8_t>& bytes, const std::string& path, std::string& error);

}  // namespace picture

#endif
