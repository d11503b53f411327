// Our threaded HEVC decoder for libheif against libheif's own: chosen for HEVC once registered,
// and the same pixels and colour description, byte for byte, for the kinds of HEIC there are
// (x265's wavefront rows, odd sizes libheif crops, 4:4:4, grey, alpha, 10 bits, a phone's grid
// of tiles). Our AV1 decoder (dav1d, one frame at a time) the same against libheif's dav1d.
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "heif_grid.h"
#include "picture/heif_decoder.h"
#include "picture/picture.h"

namespace {

using picture::detail::kBoundedAv1DecoderId;
using picture::detail::kThreadedHeifDecoderId;

// Colour gradients with noise, so every tile and row holds something to code.
std::vector<uint8_t> gradients(int width, int height, int channels) {
  std::vector<uint8_t> p(std::size_t(width) * std::size_t(height) * std::size_t(channels));
  uint32_t seed = 7;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      for (int c = 0; c < channels; c++) {
        seed = seed * 1664525 + 1013904223;
        const int noise = int(seed >> 28) - 8;
        const int base = c == 0 ? x * 255 / width : c == 1 ? y * 255 / height : c == 2 ? 128 : 200;
        p[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * std::size_t(channels) +
          std::size_t(c)] = uint8_t(std::min(255, std::max(0, base + noise)));
      }
    }
  }
  return p;
}

// The picture written by libvips (libheif and x265) with `suffix`, or nothing where it cannot.
std::vector<uint8_t> vips_heic(int width, int height, int channels, const char* suffix) {
  static const bool started = vips_init("epd-test") == 0;
  EXPECT_TRUE(started);
  const std::vector<uint8_t> pixels = gradients(width, height, channels);
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height,
                                                     channels, VIPS_FORMAT_UCHAR);
  if (channels <= 2) image->Type = VIPS_INTERPRETATION_B_W;
  std::vector<uint8_t> out;
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_image_write_to_buffer(image, suffix, &buffer, &length, nullptr) == 0) {
    out.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
    g_free(buffer);
  } else {
    vips_error_clear();
  }
  g_object_unref(image);
  return out;
}

// The same gradients in Display P3, the profile embedded, written with `suffix`.
std::vector<uint8_t> vips_p3(int width, int height, const char* suffix) {
  const std::vector<uint8_t> pixels = gradients(width, height, 3);
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, 3,
                                                     VIPS_FORMAT_UCHAR);
  VipsImage* p3 = nullptr;
  std::vector<uint8_t> out;
  void* buffer = nullptr;
  std::size_t length = 0;
  if (vips_icc_transform(image, &p3, "p3", "input_profile", "srgb", "embedded", TRUE, nullptr) ==
          0 &&
      vips_image_write_to_buffer(p3, suffix, &buffer, &length, nullptr) == 0) {
    out.assign(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
    g_free(buffer);
  } else {
    vips_error_clear();
  }
  if (p3) g_object_unref(p3);
  g_object_unref(image);
  return out;
}

// `file` with bytes in the middle of its coded data flipped: libde265 decodes on past them, so
// the picture comes out (spoiled), the same from both decoders.
std::vector<uint8_t> spoiled_inside(std::vector<uint8_t> file) {
  for (std::size_t i = file.size() / 2; i < file.size() / 2 + 400 && i < file.size(); i++)
    file[i] ^= 0x5A;
  return file;
}

// What one decoder makes of a file: every plane's rows, and the colour description.
struct Decoded {
  std::string error;
  std::vector<std::vector<uint8_t>> planes;
  std::vector<int> sizes;  // width, height and bits of each plane
  std::string colour;
};

Decoded decode(const std::vector<uint8_t>& file, const char* decoder, heif_colorspace space,
               heif_chroma chroma) {
  Decoded out;
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  heif_decoding_options* options = heif_decoding_options_alloc();
  options->decoder_id = decoder;
  heif_error error =
      heif_context_read_from_memory_without_copy(context, file.data(), file.size(), nullptr);
  if (error.code == heif_error_Ok) error = heif_context_get_primary_image_handle(context, &handle);
  if (error.code == heif_error_Ok)
    error = heif_decode_image(handle, &image, space, chroma, options);
  if (error.code != heif_error_Ok) {
    out.error = error.message ? error.message : "?";
  } else {
    for (heif_channel channel :
         {heif_channel_Y, heif_channel_Cb, heif_channel_Cr, heif_channel_R, heif_channel_G,
          heif_channel_B, heif_channel_Alpha, heif_channel_interleaved}) {
      if (!heif_image_has_channel(image, channel)) continue;
      const int w = heif_image_get_width(image, channel), h = heif_image_get_height(image, channel);
      const int bits = heif_image_get_bits_per_pixel(image, channel);
      int stride = 0;
      const uint8_t* data = heif_image_get_plane_readonly(image, channel, &stride);
      const std::size_t row = std::size_t(w) * std::size_t((bits + 7) / 8);
      std::vector<uint8_t> rows;
      for (int y = 0; y < h; y++) {
        const uint8_t* from = data + std::size_t(y) * std::size_t(stride);
        rows.insert(rows.end(), from, from + row);
      }
      out.planes.push_back(std::move(rows));
      out.sizes.insert(out.sizes.end(), {int(channel), w, h, bits});
    }
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_get_nclx_color_profile(image, &nclx).code == heif_error_Ok && nclx) {
      out.colour = std::to_string(nclx->color_primaries) + "/" +
                   std::to_string(nclx->transfer_characteristics) + "/" +
                   std::to_string(nclx->matrix_coefficients) + "/" +
                   std::to_string(nclx->full_range_flag);
      heif_nclx_color_profile_free(nclx);
    }
  }
  heif_decoding_options_free(options);
  if (image) heif_image_release(image);
  if (handle) heif_image_handle_release(handle);
  heif_context_free(context);
  return out;
}

TEST(HeifDecoder, OursIsRegisteredOnceAboveLibheifsOwn) {
  ASSERT_TRUE(picture::detail::use_threaded_heif_decoder());
  ASSERT_TRUE(picture::detail::use_threaded_heif_decoder());  // again: still one of ours
  const heif_decoder_descriptor* found[8] = {};
  const int n = heif_get_decoder_descriptors(heif_compression_HEVC, found, 8);
  std::vector<std::string> ids;
  for (int i = 0; i < n; i++) {
    const char* id = heif_decoder_descriptor_get_id_name(found[i]);
    ids.push_back(id ? id : "");
  }
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], kThreadedHeifDecoderId);  // listed by priority: the one libheif picks
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kThreadedHeifDecoderId), 1);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "libde265"), ids.end());
  EXPECT_GE(picture::detail::heif_decoder_threads(), 1);
  EXPECT_LE(picture::detail::heif_decoder_threads(), 8);
}

// The ids of libheif's decoders for `format`, by priority (the first is the one it picks).
std::vector<std::string> decoder_ids(heif_compression_format format) {
  const heif_decoder_descriptor* found[8] = {};
  const int n = heif_get_decoder_descriptors(format, found, 8);
  std::vector<std::string> ids;
  for (int i = 0; i < n; i++) {
    const char* id = heif_decoder_descriptor_get_id_name(found[i]);
    ids.push_back(id ? id : "");
  }
  return ids;
}

TEST(HeifDecoder, OurAv1DecoderIsRegisteredOnceAboveLibheifsOwn) {
  ASSERT_TRUE(picture::detail::use_bounded_av1_decoder());
  ASSERT_TRUE(picture::detail::use_bounded_av1_decoder());  // again: still one of ours
  const std::vector<std::string> ids = decoder_ids(heif_compression_AV1);
  ASSERT_GE(ids.size(), 2u);
  EXPECT_EQ(ids[0], kBoundedAv1DecoderId);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), kBoundedAv1DecoderId), 1);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "dav1d"), ids.end());
}

// Every plane and the colour description from our decoder and from libheif's own (`theirs_id`),
// for each way of asking libheif for the picture.
void expect_same_as(const char* theirs_id, const char* ours_id, const char* name,
                    const std::vector<uint8_t>& file) {
  for (auto [space, chroma] :
       {std::pair{heif_colorspace_undefined, heif_chroma_undefined},
        std::pair{heif_colorspace_YCbCr, heif_chroma_420},
        std::pair{heif_colorspace_RGB, heif_chroma_interleaved_RGBA},
        std::pair{heif_colorspace_RGB, heif_chroma_interleaved_RRGGBBAA_LE}}) {
    const Decoded theirs = decode(file, theirs_id, space, chroma);
    const Decoded ours = decode(file, ours_id, space, chroma);
    // A picture one refuses the other refuses too (ours says why in words of its own).
    EXPECT_EQ(ours.error.empty(), theirs.error.empty()) << name << ": " << ours.error;
    if (!theirs.error.empty()) continue;
    ASSERT_FALSE(theirs.planes.empty()) << name;
    EXPECT_EQ(ours.sizes, theirs.sizes) << name;
    EXPECT_EQ(ours.colour, theirs.colour) << name;
    EXPECT_TRUE(ours.planes == theirs.planes)
        << name << ": the pixels differ (chroma " << int(chroma) << ")";
  }
}

TEST(HeifDecoder, OurAv1DecoderGivesTheSamePixelsAsLibheifsOwnForEveryKindOfAvif) {
  ASSERT_TRUE(picture::detail::use_bounded_av1_decoder());
  if (decoder_ids(heif_compression_AV1).size() < 2)
    GTEST_SKIP() << "this libheif has no dav1d decoder of its own to compare with";
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  const std::vector<uint8_t> plain = vips_heic(1280, 720, 3, ".avif[Q=50,speed=8]");
  const Case cases[] = {
      {"4:2:0, as libvips writes it", plain},
      {"spoiled", spoiled_inside(plain)},
      {"4:4:4", vips_heic(1280, 720, 3, ".avif[Q=50,speed=8,subsample-mode=off]")},
      {"an odd size", vips_heic(1001, 667, 3, ".avif[Q=60,speed=8]")},
      {"lossless", vips_heic(320, 240, 3, ".avif[lossless,speed=8]")},
      {"grey", vips_heic(640, 480, 1, ".avif[Q=60,speed=8]")},
      {"alpha", vips_heic(640, 480, 4, ".avif[Q=60,speed=8]")},
      // (No 10-bit case: Debian 12's libaom aborts the process writing one.)
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.file.empty()) << c.name << ": the test file could not be made";
    expect_same_as("dav1d", kBoundedAv1DecoderId, c.name, c.file);
  }
}

TEST(HeifDecoder, GivesTheSamePixelsAsLibheifsOwnForEveryKindOfHeic) {
  ASSERT_TRUE(picture::detail::use_threaded_heif_decoder());
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool needed;  // false: this libheif or x265 may not write it, and the case is skipped
  };
  const std::vector<uint8_t> grid_pixels = gradients(1100, 700, 3);
  const std::vector<uint8_t> rows = vips_heic(1280, 720, 3, ".heic[Q=80]");
  const std::vector<uint8_t> grid = heifgrid::grid_heic(grid_pixels, 1100, 700, 256);
  const Case cases[] = {
      {"wavefront rows, 4:2:0", rows, true},
      {"rows spoiled", spoiled_inside(rows), true},
      {"an odd size libheif crops", vips_heic(1001, 667, 3, ".heic[Q=70]"), true},
      {"4:4:4", vips_heic(640, 480, 3, ".heic[Q=90,subsample-mode=off]"), true},
      {"lossless", vips_heic(320, 240, 3, ".heic[lossless]"), true},
      {"grey", vips_heic(640, 480, 1, ".heic[Q=80]"), true},
      {"alpha", vips_heic(640, 480, 4, ".heic[Q=80]"), true},
      {"10 bits", vips_heic(640, 480, 3, ".heic[Q=80,bitdepth=10]"), false},
      {"a grid of 256 x 256 tiles", grid, true},
      {"a tile spoiled", spoiled_inside(grid), true},
  };
  for (const Case& c : cases) {
    if (c.file.empty()) {
      EXPECT_FALSE(c.needed) << c.name << ": the test file could not be made";
      continue;
    }
    for (auto [space, chroma] :
         {std::pair{heif_colorspace_undefined, heif_chroma_undefined},
          std::pair{heif_colorspace_RGB, heif_chroma_interleaved_RGBA},
          std::pair{heif_colorspace_RGB, heif_chroma_interleaved_RRGGBBAA_LE}}) {
      const Decoded theirs = decode(c.file, "libde265", space, chroma);
      const Decoded ours = decode(c.file, kThreadedHeifDecoderId, space, chroma);
      ASSERT_EQ(theirs.error, "") << c.name;
      EXPECT_EQ(ours.error, "") << c.name;
      ASSERT_FALSE(theirs.planes.empty()) << c.name;
      EXPECT_EQ(ours.sizes, theirs.sizes) << c.name;
      EXPECT_EQ(ours.colour, theirs.colour) << c.name;
      EXPECT_TRUE(ours.planes == theirs.planes)
          << c.name << ": the pixels differ (chroma " << int(chroma) << ")";
    }
  }
}

// An 8-bit picture is read from libheif's RGB planes, or coded whole straight from our
// decoders' planes, doing here what libheif did to make its YCbCr 4:2:0 planes: the picture the
// pipeline makes is the same to the last bit either way, for every kind of HEIC and AVIF (those
// it does not take those ways give the same by the planes).
TEST(HeifDecoder, ReadFromRgbPlanesThePictureIsTheSameAsFromYcbcrPlanes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  const Case cases[] = {
      {"a grid of tiles, the last ones cut",
       heifgrid::grid_heic(gradients(1100, 700, 3), 1100, 700, 256)},
      {"HEIC coded whole", vips_heic(1280, 720, 3, ".heic[Q=70]")},
      {"an odd size", vips_heic(1001, 667, 3, ".heic[Q=70]")},
      {"4:4:4", vips_heic(640, 480, 3, ".heic[Q=90,subsample-mode=off]")},
      {"grey", vips_heic(640, 480, 1, ".heic[Q=80]")},
      {"alpha (by the planes)", vips_heic(640, 480, 4, ".heic[Q=80]")},
      {"an ICC profile", vips_p3(640, 480, ".heic[Q=80]")},
      {"AVIF", vips_heic(1280, 720, 3, ".avif[Q=50,speed=8]")},
      {"AVIF of an odd size", vips_heic(1001, 667, 3, ".avif[Q=60,speed=8]")},
      {"AVIF 4:4:4", vips_heic(640, 480, 3, ".avif[Q=60,speed=8,subsample-mode=off]")},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.file.empty()) << c.name << ": the test file could not be made";
    for (picture::Fit fit : {picture::Fit::Contain, picture::Fit::Cover}) {
      picture::Options options;
      options.fit = fit;
      picture::Grey by_planes, by_rgb;
      std::string planes_error, rgb_error;
      picture::detail::set_heif_from_rgb_planes(false);
      const bool planes_ok =
          picture::decode(c.file.data(), c.file.size(), options, by_planes, planes_error);
      picture::detail::set_heif_from_rgb_planes(true);
      const bool rgb_ok = picture::decode(c.file.data(), c.file.size(), options, by_rgb, rgb_error);
      ASSERT_TRUE(planes_ok) << c.name << ": " << planes_error;
      ASSERT_TRUE(rgb_ok) << c.name << ": " << rgb_error;
      EXPECT_EQ(by_rgb.width, by_planes.width) << c.name;
      EXPECT_EQ(by_rgb.height, by_planes.height) << c.name;
      EXPECT_TRUE(by_rgb.value == by_planes.value) << c.name << ": the levels differ";
      EXPECT_TRUE(by_rgb.salience == by_planes.salience) << c.name;
    }
  }
}

}  // namespace
