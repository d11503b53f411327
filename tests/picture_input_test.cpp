// What the picture pipeline takes from outside before it decodes: a file's kind told from its
// first bytes (and a stream refused on them), and SVG drawn without following what it names
// outside itself and within the decode's time bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "picture/picture.h"
#include "picture/sniff.h"

namespace {

using picture::detail::Sniff;

std::vector<uint8_t> bytes_of(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

const char kNotAPicture[] = "not a PNG, JPEG, BMP, GIF, PNM, WebP, HEIF, AVIF, TIFF or SVG file";

// The verdict on a file's first bytes, and, for one that is the whole file, decode's: a start
// taken as no picture is one decode refuses with its "not a ..." message, and a start taken
// as a picture never is, so that refusing a stream early says what reading it whole would.
TEST(PictureKind, FirstBytesTellAPictureFromWhatCanBeNoneAsDecodeDoes) {
  const std::string comment = "<!--" + std::string(5000, '-') + " x -->";
  struct Case {
    std::string head;
    Sniff verdict;
  };
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), Sniff::Picture},
      {std::string("\x89PN", 3), Sniff::More},
      {"\xFF\xD8\xFF", Sniff::Picture},
      {"GIF89a", Sniff::Picture},
      {"GIF8", Sniff::More},
      {"GIF90a", Sniff::Not},
      {"BM", Sniff::Picture},
      {"P6\n1 1\n255\n", Sniff::Picture},
      {"P1", Sniff::Picture},  // a PNM decode names as not supported
      {"P", Sniff::More},
      {"P9\n1 1\n255\n", Sniff::Not},
      {"P9", Sniff::More},  // as the first bytes of a HEIF's box length
      {std::string("II*\0", 4), Sniff::Picture},
      {std::string("MM\0*", 4), Sniff::Picture},
      {std::string("RIFF\x10\0\0\0WEBP", 12), Sniff::Picture},
      {std::string("RIFF\x10\0\0\0WAVE", 12), Sniff::Not},
      {std::string("\0\0\0\x18" "ftypavif", 12), Sniff::Picture},
      {std::string("\0\0\0\x18" "ftypmp42", 12), Sniff::Not},
      {std::string(8, '\0'), Sniff::Not},
      {std::string(3, '\0'), Sniff::More},  // a HEIF's box length can be anything
      {"hello, world\n", Sniff::Not},
      {"   \n", Sniff::More},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", Sniff::Picture},
      {"\xEF\xBB\xBF<?xml version='1.0'?>\n<svg:svg xmlns:svg='http://www.w3.org/2000/svg'/>",
       Sniff::Picture},
      {comment + "<svg width='1' height='1'/>", Sniff::Picture},
      {"<!DOCTYPE svg [<!ENTITY a '<svg> ]>'> <!-- ]> --> <?pi > ?>]>\n<svg/>", Sniff::Picture},
      {"<?xml version='1.0'?><html><svg/></html>", Sniff::Not},
      {"<!-- <svg> -->\n<html/>", Sniff::Not},
      {"<!-- never closed <svg", Sniff::More},
      {"<svg", Sniff::More},
      {"<svgx/>", Sniff::Not},
      {"<![CDATA[<svg/>]]>", Sniff::Not},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> head = bytes_of(c.head);
    EXPECT_EQ(int(picture::detail::sniff(head.data(), head.size())), int(c.verdict))
        << "0 picture, 1 none, 2 more: " << c.head;
    picture::Grey out;
    std::string error;
    const bool decoded = picture::decode(head.data(), head.size(), {}, out, error);
    const bool called_none = !decoded && error.rfind(kNotAPicture, 0) == 0;
    if (c.verdict == Sniff::Not) {
      EXPECT_TRUE(called_none) << c.head << ": " << error;
    } else if (c.verdict == Sniff::Picture) {
      EXPECT_FALSE(called_none) << c.head << ": " << error;
    }
  }
}

}  // namespace
