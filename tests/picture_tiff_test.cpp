// Our TIFF reader over libtiff against libvips's: the same picture, sample for sample, for the
// kinds of TIFF people bring (grey of 1, 8 and 16 bits, RGB and RGBA of 8 and 16, palettes,
// strips and tiles, each compression, turned by the orientation tag), read from memory and from
// the file; and the kinds it leaves to libvips still read by it. The files are written here
// with libtiff.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "picture/picture.h"
#include "picture/vips_backend.h"

namespace {

namespace fs = std::filesystem;
using picture::Grey;
using picture::Options;

struct Kind {
  const char* name;
  uint16_t photometric;
  int bits;
  int samples;  // stored a pixel
  uint16_t compression;
  bool tiled;
  int orientation;
  int width, height;
  uint16_t extra = EXTRASAMPLE_UNASSALPHA;  // the fourth (or second) sample's meaning
  bool planar = false;                      // planes apart
  bool profile = false;                     // an ICC profile
  bool grey_palette = false;
  bool eight_bit_palette = false;  // an old writer's 8-bit levels in the colour map
};

// Gradients with noise in every sample, so each strip and tile holds something to code.
uint32_t next(uint32_t& seed) { return seed = seed * 1664525 + 1013904223; }

// Writes `kind` to `path` with libtiff; false where it could not.
bool write_tiff(const Kind& kind, const fs::path& path) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (!tiff) return false;
  const int w = kind.width, h = kind.height, spp = kind.samples;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, kind.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, kind.photometric);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, kind.compression);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG,
               kind.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, kind.orientation);
  if (kind.compression == COMPRESSION_JPEG) TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 80);
  if (kind.photometric == PHOTOMETRIC_YCBCR) {
    TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  }
  if (kind.compression == COMPRESSION_DEFLATE || kind.compression == COMPRESSION_LZW)
    TIFFSetField(tiff, TIFFTAG_PREDICTOR, kind.bits >= 8 ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE);
  const bool alpha = (kind.photometric == PHOTOMETRIC_RGB && spp == 4) ||
                     (kind.photometric == PHOTOMETRIC_MINISBLACK && spp == 2);
  if (alpha) {
    const uint16_t extra[] = {kind.extra};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  if (kind.profile) {
    // sRGB as lcms writes it would do; any profile sends the file to libvips, so a small one
    // that lcms opens is enough: a grey or RGB profile's header and no tags is refused by
    // lcms and passed over, which is all the same to this test.
    std::vector<uint8_t> icc(128, 0);
    TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(icc.size()), icc.data());
  }
  if (kind.photometric == PHOTOMETRIC_PALETTE) {
    const int entries = 1 << kind.bits;
    std::vector<uint16_t> r(entries), g(entries), b(entries);
    for (int i = 0; i < entries; i++) {
      const int level = i * 255 / (entries - 1);
      r[i] = uint16_t(level * 257);
      g[i] = kind.grey_palette ? r[i] : uint16_t((255 - level) * 257);
      b[i] = kind.grey_palette ? r[i] : uint16_t((level * 7 % 256) * 257);
      if (kind.eight_bit_palette) r[i] >>= 8, g[i] >>= 8, b[i] >>= 8;
    }
    TIFFSetField(tiff, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  const int planes = kind.planar ? spp : 1, per_plane = kind.planar ? 1 : spp;
  const std::size_t row_bytes = (std::size_t(w) * per_plane * kind.bits + 7) / 8;
  // Row y of plane p.
  auto make_row = [&](int y, int p, std::vector<uint8_t>& row) {
    row.assign(row_bytes, 0);
    uint32_t seed = uint32_t(y * 131 + p * 7 + 1);
    for (int x = 0; x < w; x++) {
      for (int c = 0; c < per_plane; c++) {
        const int band = p + c;
        const int noise = int(next(seed) >> 28) - 8;
        const double base = band == 0   ? double(x) / w
                            : band == 1 ? double(y) / h
                            : band == 2 ? 0.5
                                        : 0.8;
        const double v = std::min(1.0, std::max(0.0, base + noise / 256.0));
        const std::size_t i = std::size_t(x) * per_plane + std::size_t(c);
        if (kind.bits == 16) {
          const uint16_t s = uint16_t(v * 65535);
          std::memcpy(&row[i * 2], &s, 2);
        } else if (kind.bits == 8) {
          row[i] = uint8_t(v * 255);
        } else {
          const unsigned top = (1u << kind.bits) - 1;
          const unsigned s = unsigned(v * top + 0.5) & top;
          const std::size_t bit = i * kind.bits;
          row[bit / 8] |= uint8_t(s << (8 - kind.bits - bit % 8));
        }
      }
    }
  };
  std::vector<uint8_t> row;
  bool ok = true;
  if (kind.tiled) {
    const int tw = 64, th = 48;
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tw);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, th);
    const std::size_t tile_row = (std::size_t(tw) * per_plane * kind.bits + 7) / 8;
    std::vector<uint8_t> tile(tile_row * th);
    for (int p = 0; p < planes; p++) {
      for (int y0 = 0; y0 < h; y0 += th) {
        for (int x0 = 0; x0 < w; x0 += tw) {
          std::fill(tile.begin(), tile.end(), 0);
          for (int r = 0; r < th && y0 + r < h; r++) {
            make_row(y0 + r, p, row);
            // Whole bytes: the tiles' widths are multiples of 16 pixels.
            const std::size_t from = std::size_t(x0) * per_plane * kind.bits / 8;
            const std::size_t n = std::min(tile_row, row_bytes - from);
            std::memcpy(&tile[r * tile_row], &row[from], n);
          }
          ok = ok &&
               TIFFWriteTile(tiff, tile.data(), uint32_t(x0), uint32_t(y0), 0, uint16_t(p)) >= 0;
        }
      }
    }
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
    for (int p = 0; p < planes; p++) {
      for (int y = 0; y < h; y++) {
        make_row(y, p, row);
        ok = ok && TIFFWriteScanline(tiff, row.data(), uint32_t(y), uint16_t(p)) >= 0;
      }
    }
  }
  TIFFClose(tiff);
  return ok;
}

std::vector<uint8_t> slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

// Whether two decodings are the same picture, sample for sample.
void expect_same(const Grey& ours, int our_orientation, const Grey& theirs, int their_orientation,
                 const std::string& what) {
  EXPECT_EQ(our_orientation, their_orientation) << what;
  EXPECT_EQ(ours.width, theirs.width) << what;
  EXPECT_EQ(ours.height, theirs.height) << what;
  EXPECT_TRUE(ours.value == theirs.value) << what;

  EXPECT_EQ(ours.salience_width, theirs.salience_width) << what;
  EXPECT_TRUE(ours.salience == theirs.salience) << what;
}

const uint16_t kNone = COMPRESSION_NONE, kDeflate = COMPRESSION_ADOBE_DEFLATE,
               kLzw = COMPRESSION_LZW, kJpeg = COMPRESSION_JPEG, kPackBits = COMPRESSION_PACKBITS;
const uint16_t kBlack = PHOTOMETRIC_MINISBLACK, kWhite = PHOTOMETRIC_MINISWHITE,
               kRgb = PHOTOMETRIC_RGB, kPalette = PHOTOMETRIC_PALETTE, kYcbcr = PHOTOMETRIC_YCBCR;

// Sizes that are no multiple of the tiles or strips, and one large enough to be averaged down.
const Kind kKinds[] = {
    {"grey 8 strips deflate", kBlack, 8, 1, kDeflate, false, 1, 301, 157},
    {"grey 8 tiles none, 1000 x 700", kBlack, 8, 1, kNone, true, 1, 1000, 700},
    {"grey 8 white is zero", kWhite, 8, 1, kLzw, false, 1, 301, 157},
    {"grey 16 strips LZW", kBlack, 16, 1, kLzw, false, 1, 301, 157},
    {"grey 16 tiles deflate, turned 6", kBlack, 16, 1, kDeflate, true, 6, 333, 222},
    {"grey and alpha 8", kBlack, 8, 2, kDeflate, false, 1, 301, 157},
    {"grey and alpha 16, tiles", kBlack, 16, 2, kDeflate, true, 1, 301, 157},
    {"grey 16 white is zero", kWhite, 16, 1, kNone, false, 2, 301, 157},
    {"grey JPEG tiles", kBlack, 8, 1, kJpeg, true, 1, 301, 157},
    {"bilevel strips", kBlack, 1, 1, kPackBits, false, 1, 301, 157},
    {"bilevel fax, tiles, white is zero", kWhite, 1, 1, kDeflate, true, 1, 1000, 700},
    {"RGB 8 strips deflate, 1000 x 700", kRgb, 8, 3, kDeflate, false, 1, 1000, 700},
    {"RGB 8 tiles deflate", kRgb, 8, 3, kDeflate, true, 1, 301, 157},
    {"RGB 8 strips none, turned 8", kRgb, 8, 3, kNone, false, 8, 301, 157},
    {"RGB 8 strips LZW, turned 3", kRgb, 8, 3, kLzw, false, 3, 301, 157},
    {"RGB 16 strips deflate", kRgb, 16, 3, kDeflate, false, 1, 301, 157},
    {"RGB 16 tiles none, turned 5", kRgb, 16, 3, kNone, true, 5, 301, 157},
    {"RGBA 8 strips deflate", kRgb, 8, 4, kDeflate, false, 1, 301, 157},
    {"RGBA 8 of unspecified extra", kRgb, 8, 4, kLzw, true, 1, 301, 157, EXTRASAMPLE_UNSPECIFIED},
    {"RGBA 16 tiles", kRgb, 16, 4, kDeflate, true, 1, 301, 157},
    {"YCbCr JPEG strips", kYcbcr, 8, 3, kJpeg, false, 1, 304, 160},
    {"YCbCr JPEG tiles, 1000 x 700", kYcbcr, 8, 3, kJpeg, true, 1, 1000, 700},
    {"RGB JPEG strips", kRgb, 8, 3, kJpeg, false, 1, 301, 157},
    {"palette 8 strips", kPalette, 8, 1, kDeflate, false, 1, 301, 157},
    {"palette 4 tiles", kPalette, 4, 1, kLzw, true, 1, 301, 157},
    {"palette 2 strips, 8-bit levels", kPalette, 2, 1, kNone, false, 1, 301, 157, 0, false, false,
     false, true},
    {"palette 1 grey", kPalette, 1, 1, kPackBits, false, 1, 301, 157, 0, false, false, true},
    {"palette 8 grey tiles", kPalette, 8, 1, kDeflate, true, 1, 301, 157, 0, false, false, true},
};

// Left to libvips: premultiplied alpha, planes apart, a colour profile.
const Kind kLeft[] = {
    {"RGBA premultiplied", kRgb, 8, 4, kDeflate, false, 1, 301, 157, EXTRASAMPLE_ASSOCALPHA},
    {"RGB in planes", kRgb, 8, 3, kDeflate, false, 1, 301, 157, 0, true},
    {"RGB with a profile", kRgb, 8, 3, kDeflate, false, 1, 301, 157, 0, false, true},
};

class TiffReader : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    codecs_ = picture::detail::tiff_backend(error);
    vips_ = picture::detail::vips_backend(error);
    ASSERT_TRUE(codecs_ && vips_) << error;
    ASSERT_NE(codecs_->decode_file, nullptr);
    dir_ = fs::path(testing::TempDir()) / ("epd-tiff-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  const picture::detail::VipsBackend* codecs_ = nullptr;
  const picture::detail::VipsBackend* vips_ = nullptr;
  fs::path dir_;
};

TEST_F(TiffReader, GivesLibvipsPictureSampleForSampleFromMemoryAndFromTheFile) {
  for (const Kind& kind : kKinds) {
    const fs::path path = dir_ / "picture.tif";
    ASSERT_TRUE(write_tiff(kind, path)) << kind.name;
    const std::vector<uint8_t> bytes = slurp(path);
    for (bool portrait : {false, true}) {
      Options options;
      options.portrait = portrait;
      const std::string what = std::string(kind.name) + (portrait ? ", portrait" : "");
      const int vw = picture::view_width(options), vh = picture::view_height(options);
      Grey theirs, ours, from_file;
      int their_turn = -1, our_turn = -1, file_turn = -1;
      std::string their_error, our_error, file_error;
      ASSERT_TRUE(vips_->decode(bytes.data(), bytes.size(), "TIFF", options, vw, vh,
                                picture::kMaxDecodeBytes, theirs, their_turn, their_error))
          << what << ": " << their_error;
      ASSERT_TRUE(codecs_->decode(bytes.data(), bytes.size(), "TIFF", options, vw, vh,
                                  picture::kMaxDecodeBytes, ours, our_turn, our_error))
          << what << ": " << (our_turn == 0 ? "left to libvips" : our_error);
      expect_same(ours, our_turn, theirs, their_turn, what);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_TRUE(codecs_->decode_file(fd, bytes.size(), "TIFF", options, vw, vh,
                                       picture::kMaxDecodeBytes, from_file, file_turn, file_error))
          << what << ": " << file_error;
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << what << ": the file's offset moved";
      ::close(fd);
      expect_same(from_file, file_turn, theirs, their_turn, what + ", from the file");
    }
  }
}

// What the reader leaves to libvips is still read, by libvips; and the whole pipeline's
// decode_file, which reads a TIFF larger than its first megabyte from the file as it decodes
// (or whole, where libvips is to read it), gives what decode gives from memory.
TEST_F(TiffReader, LeavesTheRestToLibvipsAndTheFileDecodesAsMemoryDoes) {
  const struct {
    Kind kind;
    bool left;
  } cases[] = {
      {kLeft[0], true},
      {kLeft[1], true},
      {kLeft[2], true},
      {{"large RGB in planes", kRgb, 8, 3, kNone, false, 1, 1000, 700, 0, true}, true},
      {{"large RGB turned 6", kRgb, 8, 3, kNone, false, 6, 1000, 700}, false},
      {{"large grey tiles turned 7", kBlack, 16, 1, kNone, true, 7, 1000, 700}, false},
  };
  for (const auto& c : cases) {
    const Kind& kind = c.kind;
    const fs::path path = dir_ / "picture.tif";
    ASSERT_TRUE(write_tiff(kind, path)) << kind.name;
    const std::vector<uint8_t> bytes = slurp(path);
    const Options options;
    Grey grey;
    int turn = -1;
    std::string error;
    const bool ours = codecs_->decode(bytes.data(), bytes.size(), "TIFF", options, 296, 128,
                                      picture::kMaxDecodeBytes, grey, turn, error);
    EXPECT_EQ(!ours && turn == 0, c.left) << kind.name << ": " << error;
    Grey memory, file;
    std::string memory_error, file_error;
    ASSERT_TRUE(picture::decode(bytes.data(), bytes.size(), options, memory, memory_error))
        << kind.name << ": " << memory_error;
    ASSERT_TRUE(picture::decode_file(path.string(), options, file, file_error))
        << kind.name << ": " << file_error;
    expect_same(file, file.orientation, memory, memory.orientation, kind.name);
    if (kind.width == 1000) {
      EXPECT_GT(bytes.size(), 1u << 20) << kind.name << ": read whole";
    }
  }
}

}  // namespace
