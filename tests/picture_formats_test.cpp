// The picture pipeline's table of formats: each format known by its first bytes alone, one
// verdict for decoding and for the first look at a stream, and the README's table written
// from it.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "picture/formats.h"
#include "picture/picture.h"
#include "picture/sniff.h"

namespace {

namespace fs = std::filesystem;
using picture::detail::Format;
using picture::detail::Sniff;

std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

TEST(FormatTable, TheReadmeTableIsTheOneTheTableWrites) {
  std::ifstream in(std::string(EPD_SOURCE_DIR) + "/README.md");
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string start = "<!-- formats: written from picture/formats.cpp -->\n",
                    end = "<!-- end of formats -->";
  const std::size_t from = readme.find(start), to = readme.find(end);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(readme.substr(from + start.size(), to - from - start.size()),
            picture::detail::format_table_markdown())
      << "put this between the README's two lines:\n"
      << picture::detail::format_table_markdown();
}

// Each format by its first bytes, and what a file's start says before it is all there: the
// same verdict for the stream's first look (sniff) as for decoding (format_of).
TEST(FormatTable, EachFormatIsKnownByItsFirstBytes) {
  const std::string none = "none";
  struct Case {
    std::string start;
    const char* format;  // the row's name, or "none"
  } const cases[] = {
      {"\x89PNG\r\n\x1a\n....", "PNG"},
      {std::string("\xFF\xD8\xFF\xE0", 4), "JPEG"},
      {"BM......", "BMP"},
      {"GIF87a..", "GIF"},
      {"GIF89a..", "GIF"},
      {"P6\n1 1\n255\n...", "PNM"},
      {"P1\n", "PNM"},  // refused by the PNM decoder with a message of its own
      {"RIFF....WEBPVP8 ", "WebP"},
      {std::string("\0\0\0\x18"
                   "ftypavif",
                   12),
       "AVIF"},
      {std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       "HEIF"},
      {std::string("\0\0\0\x18"
                   "ftypmif1",
                   12),
       "HEIF"},
      {std::string("\0\0\0\x18"
                   "ftypmp42",
                   12),
       "none"},
      {std::string("II*\0", 4), "TIFF"},
      {std::string("MM\0*", 4), "TIFF"},
      {std::string("II+\0", 4), "TIFF"},  // BigTIFF, either byte order
      {std::string("MM\0+", 4), "TIFF"},
      {"\xEF\xBB\xBF <svg xmlns='http://www.w3.org/2000/svg'/>", "SVG"},
      {"<?xml version='1.0'?><!-- a --><svg/>", "SVG"},
      // A comment that spells a HEIF box where one would be is still an SVG's.
      {"<!--ftypmp42--><svg xmlns='http://www.w3.org/2000/svg'/>", "SVG"},
      {"<html></html>", "none"},
      {"hello", "none"},
      {"P9 and more", "none"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = bytes_of(c.start);
    const picture::detail::FormatRow* row = picture::detail::format_of(bytes.data(), bytes.size());
    EXPECT_EQ(row ? row->name : none, c.format) << c.start;
    EXPECT_EQ(picture::detail::sniff(bytes.data(), bytes.size()), row ? Sniff::Picture : Sniff::Not)
        << c.start;
  }
}

// Files the old dispatch refused though their first look took them: a BigTIFF ("not a PNG,
// JPEG, ... TIFF or SVG file"), and an SVG whose opening comment spells a HEIF box.
TEST(FormatTable, EveryFileItsFirstLookTakesIsDecodedAsThatFormat) {
  const fs::path dir = fs::path(testing::TempDir()) / ("epd-formats-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto tiff = [&](const char* mode) {
    const fs::path path = dir / "grey.tif";
    TIFF* t = TIFFOpen(path.c_str(), mode);
    EXPECT_NE(t, nullptr);
    if (!t) return std::vector<uint8_t>();
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 64);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 32);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 8);
    std::vector<uint8_t> row(64);
    for (int y = 0; y < 32; y++) {
      for (int x = 0; x < 64; x++) row[x] = uint8_t(x < 32 ? 0 : 255);
      TIFFWriteScanline(t, row.data(), uint32_t(y), 0);
    }
    TIFFClose(t);
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  };
  const std::vector<uint8_t> classic = tiff("w"), big = tiff("w8");
  ASSERT_EQ(std::string(big.begin(), big.begin() + 4), std::string("II+\0", 4));
  const std::string svg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='32'>"
      "<rect width='32' height='32'/><rect x='32' width='32' height='32' "
      "fill='white'/></svg>";
  const struct {
    const char* name;
    std::vector<uint8_t> bytes, like;
  } cases[] = {
      {"BigTIFF", big, classic},
      {"SVG opening with a comment", bytes_of("<!--ftypmp42--> " + svg), bytes_of(svg)},
  };
  for (const auto& c : cases) {
    picture::View view, like;
    std::string error, like_error;
    EXPECT_TRUE(picture::render(c.bytes.data(), c.bytes.size(), picture::Options{}, view, error))
        << c.name << ": " << error;
    ASSERT_TRUE(picture::render(c.like.data(), c.like.size(), picture::Options{}, like, like_error))
        << c.name << ": " << like_error;
    EXPECT_TRUE(view == like) << c.name;
  }
  fs::remove_all(dir);
}

}  // namespace
