// The canvas: geometry, the setters, pixel addressing under every rotation and mirror, the
// bounds, and the whole-buffer and window operations.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gui/epd_gui.h"
#include "tests/gui_testing.h"

using guitest::art;
using guitest::Canvas;
using guitest::DemoCanvas;
using guitest::Points;

namespace {

// Width and Height change places for 90 and 270, while MemWidth, MemHeight and WidthBytes keep
// describing the buffer as it lies in memory. WidthBytes rounds up: 9 pixels need 2 bytes.
TEST(ImageInit, Geometry) {
  struct Case {
    uint16_t width, height, rotate;
    uint16_t canvasWidth, canvasHeight, widthBytes;
  };
  const Case cases[] = {
      {128, 296, 0, 128, 296, 16},
      {128, 296, 90, 296, 128, 16},
      {128, 296, 180, 128, 296, 16},
      {128, 296, 270, 296, 128, 16},
      {122, 250, 0, 122, 250, 16},  // 122 is no multiple of 8: one partly used byte per row
      {8, 3, 0, 8, 3, 1},
      {9, 3, 0, 9, 3, 2},
      {128, 296, 45, 296, 128, 16},  // an invalid rotation is stored and exchanges the sides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " rotate " << c.rotate);
    std::vector<uint8_t> buffer(static_cast<size_t>(c.widthBytes) * c.height, 0x3C);
    // Sets a mirror other than the expected FLIP_X first, so the check below proves that
    // Image_Init resets the mirror and does not inherit the previous one from the shared Image.
    Gui_SetMirror(FLIP_XY);
    Image_Init(buffer.data(), c.width, c.height, c.rotate, 0x1234);
    EXPECT_EQ(Image.Buffer, buffer.data());
    EXPECT_EQ(Image.Width, c.canvasWidth);
    EXPECT_EQ(Image.Height, c.canvasHeight);
    EXPECT_EQ(Image.MemWidth, c.width);
    EXPECT_EQ(Image.MemHeight, c.height);
    EXPECT_EQ(Image.WidthBytes, c.widthBytes);
    EXPECT_EQ(Image.HeightBytes, c.height);
    EXPECT_EQ(Image.Rotate, c.rotate);
    EXPECT_EQ(Image.Mirror, FLIP_X);
    EXPECT_EQ(Image.Color, 0x1234);
    EXPECT_EQ(std::vector<uint8_t>(buffer.size(), 0x3C), buffer) << "the buffer is not touched";
  }
}

TEST(ImageInit, InvalidRotationDropsPixelsUntilAValidOneIsSet) {
  // Rotation 45 exchanges the sides, so the canvas is 3 wide and 8 high. The 8 x 8 loop covers all
  // of it and also goes past its right edge.
  Canvas canvas(8, 3, 45, FLIP_X);
  for (uint16_t x = 0; x < 8; ++x) {
    for (uint16_t y = 0; y < 8; ++y) Gui_SetPixel(x, y, COLOR_BLACK);
  }
  EXPECT_EQ(Points{}, canvas.black_pixels());

  Gui_Clear(COLOR_BLACK);  // whole-byte operations still work
  // 3 rows of 8 pixels, with no padding bits, make 24.
  EXPECT_EQ(24u, canvas.black_pixels().size());

  Gui_Clear(COLOR_WHITE);
  Gui_SetRotate(270);
  Gui_SetPixel(0, 0, COLOR_BLACK);
  EXPECT_EQ(1u, canvas.black_pixels().size());
}

TEST(CanvasSetters, ChangeOneFieldAndIgnoreInvalidValues) {
  Canvas canvas(128, 296, 90, FLIP_X);
  const CanvasDesc before = Image;

  Gui_SetRotate(180);
  EXPECT_EQ(180, Image.Rotate);
  EXPECT_EQ(296, Image.Width) << "Width and Height keep the values of Image_Init";
  EXPECT_EQ(128, Image.Height);

  // Unlike Image_Init, which stores an invalid rotation, the setter ignores it, so the 180 set
  // before must survive both calls.
  Gui_SetRotate(45);
  Gui_SetRotate(360);
  EXPECT_EQ(180, Image.Rotate);

  Gui_SetMirror(FLIP_Y);
  EXPECT_EQ(FLIP_Y, Image.Mirror);
  Gui_SetMirror(4);
  Gui_SetMirror(0xFF);
  EXPECT_EQ(FLIP_Y, Image.Mirror);

  // One byte is enough because nothing is drawn while this buffer is selected; only its address is
  // compared.
  uint8_t other[1];
  Gui_SelectImage(other);
  EXPECT_EQ(other, Image.Buffer);

  EXPECT_EQ(before.Width, Image.Width);
  EXPECT_EQ(before.Height, Image.Height);
  EXPECT_EQ(before.MemWidth, Image.MemWidth);
  EXPECT_EQ(before.MemHeight, Image.MemHeight);
  EXPECT_EQ(before.Color, Image.Color);
  EXPECT_EQ(before.WidthBytes, Image.WidthBytes);
  EXPECT_EQ(before.HeightBytes, Image.HeightBytes);
  Gui_SelectImage(canvas.data());
}

// Where canvas points land in a 6 x 4 buffer (not square, so the two sides cannot be confused)
// for every rotation and mirror. The FLIP_X rows are the combinations that Image_Init gives.
TEST(SetPixel, RotationAndMirrorPlaceThePixel) {
  // Both points fit a 6 x 4 canvas as well as the exchanged 4 x 6 one, so no rotation drops them.
  struct Case {
    uint16_t rotate;
    uint8_t mirror;
    guitest::Point at12;  // buffer (X, Y) of canvas point (1, 2)
    guitest::Point at30;  // buffer (X, Y) of canvas point (3, 0)
  };
  // The mirror acts on buffer coordinates, after the rotation. Rotation 90 takes canvas (x, y) to
  // buffer (5 - y, x), so (1, 2) lands on (3, 1). FLIP_X then replaces X by 5 - X and gives (2,
  // 1); FLIP_Y replaces Y by 3 - Y and gives (3, 2).
  const Case cases[] = {
      {0, FLIP_NONE, {1, 2}, {3, 0}},   {0, FLIP_X, {4, 2}, {2, 0}},
      {0, FLIP_Y, {1, 1}, {3, 3}},      {0, FLIP_XY, {4, 1}, {2, 3}},
      {90, FLIP_NONE, {3, 1}, {5, 3}},  {90, FLIP_X, {2, 1}, {0, 3}},
      {90, FLIP_Y, {3, 2}, {5, 0}},     {90, FLIP_XY, {2, 2}, {0, 0}},
      {180, FLIP_NONE, {4, 1}, {2, 3}}, {180, FLIP_X, {1, 1}, {3, 3}},
      {180, FLIP_Y, {4, 2}, {2, 0}},    {180, FLIP_XY, {1, 2}, {3, 0}},
      {270, FLIP_NONE, {2, 2}, {0, 0}}, {270, FLIP_X, {3, 2}, {5, 0}},
      {270, FLIP_Y, {2, 1}, {0, 3}},    {270, FLIP_XY, {3, 1}, {5, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rotate " << c.rotate << " mirror " << int(c.mirror));
    {
      Canvas canvas(6, 4, c.rotate, c.mirror);
      Gui_SetPixel(1, 2, COLOR_BLACK);
      // Comparing the whole list also catches a stray second pixel, not just a missing one.
      EXPECT_EQ(Points{c.at12}, canvas.black_pixels());
    }
    {
      // The other way round: one white pixel on black.
      Canvas canvas(6, 4, c.rotate, c.mirror, 0x00);
      Gui_SetPixel(3, 0, COLOR_WHITE);
      Points white;
      for (int Y = 0; Y < 4; ++Y) {
        for (int X = 0; X < 6; ++X) {
          if (!canvas.black(X, Y)) white.emplace_back(X, Y);
        }
      }
      EXPECT_EQ(Points{c.at30}, white);
    }
  }
}

TEST(SetPixel, WorkedBytesOfThePanelBuffer) {
  struct Case {
    uint16_t rotate;
    uint16_t x, y;
    size_t byte;
    uint8_t mask;
  };
  // A row takes 16 bytes and the leftmost pixel is the top bit. In the second case canvas (10, 3)
  // becomes buffer (3, 10): byte 10 * 16 + 3 / 8 = 160, mask 0x80 >> 3 = 0x10. In the first,
  // FLIP_X moves X from 0 to 127: byte 15, mask 0x01.
  const Case cases[] = {
      {0, 0, 0, 15, 0x01},
      {90, 10, 3, 160, 0x10},
      {90, 295, 127, 4735, 0x01},  // the last byte of the buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rotate " << c.rotate << " (" << c.x << ", " << c.y << ")");
    Canvas canvas(128, 296, c.rotate, FLIP_X);
    Gui_SetPixel(c.x, c.y, COLOR_BLACK);
    std::vector<uint8_t> expected(4736, 0xFF);
    // Black is a cleared bit, so exactly one bit of the white buffer may change.
    expected[c.byte] = static_cast<uint8_t>(0xFF & ~c.mask);
    EXPECT_EQ(expected, std::vector<uint8_t>(canvas.data(), canvas.data() + canvas.size()));
  }
}

TEST(SetPixel, AnyNonZeroColourIsWhite) {
  Canvas canvas(8, 1, 0, FLIP_NONE, 0x00);
  // The low byte of 0x0100 is zero, so this pixel turns white only if all 16 bits of the colour
  // are tested. Gui_Clear differs: it stores the low byte alone.
  Gui_SetPixel(0, 0, 0x0100);
  Gui_SetPixel(7, 0, 0x0001);
  EXPECT_EQ(art({".######."}), canvas.picture());
}

TEST(SetPixel, PointsAtOrPastTheEdgesAreDropped) {
  DemoCanvas canvas;
  // The canvas is 296 x 128, so 296 and 128 are the first coordinates outside. Pairing each with 0
  // tests one bound at a time.
  const uint16_t outside[][2] = {{296, 0}, {0, 128}, {296, 128}, {0xFFFF, 0}, {0, 0xFFFF}};
  for (const auto& p : outside) Gui_SetPixel(p[0], p[1], COLOR_BLACK);
  EXPECT_EQ(Points{}, canvas.black_pixels());
  EXPECT_TRUE(canvas.guard_intact());
}

// Every rotation set after Image_Init (which keeps Width and Height), with every mirror, over
// the whole canvas and past it: no write lands behind the buffer or in a row's padding bits.
TEST(SetPixel, NeverWritesOutsideThePixelsOfTheBuffer) {
  const uint16_t rotations[] = {0, 90, 180, 270};
  // Values on both sides of the two side lengths, 3 and 10, and the top of the 16-bit range, where
  // a sum or difference could wrap back into the canvas.
  const uint16_t around[] = {0, 1, 2, 3, 4, 8, 9, 10, 11, 12, 0xFFFE, 0xFFFF};
  for (uint16_t initial : rotations) {
    for (uint16_t later : rotations) {
      for (uint8_t mirror = FLIP_NONE; mirror <= FLIP_XY; ++mirror) {
        SCOPED_TRACE(testing::Message()
                     << initial << " then " << later << ", mirror " << int(mirror));
        // Both fills are needed: white sets bits on 0x00 and black clears them on 0xFF, so a stray
        // write always changes the padding.
        for (uint8_t fill : {0x00, 0xFF}) {
          Canvas canvas(10, 3, initial, mirror, fill);  // 2 bytes a row, 6 padding bits
          // The canvas size now may not fit the buffer. Starting at 0 and turning to 90, canvas
          // point (9, 0) passes the 10 x 3 canvas bounds but would fall in buffer row 9 of 3, so
          // the buffer's own bounds must be checked too.
          Gui_SetRotate(later);
          for (uint16_t x : around) {
            for (uint16_t y : around) Gui_SetPixel(x, y, fill == 0 ? COLOR_WHITE : COLOR_BLACK);
          }
          EXPECT_TRUE(canvas.guard_intact());
          for (int row = 0; row < 3; ++row) {
            // The second byte of a row holds pixels 8 and 9 in its top two bits; 0x3F selects the
            // six bits behind them.
            EXPECT_EQ(fill & 0x3F, canvas.data()[row * 2 + 1] & 0x3F) << "padding of row " << row;
          }
        }
      }
    }
  }
}

TEST(Clear, StoresTheLowByteEverywhere) {
  for (uint16_t color : {uint16_t{0x0F}, uint16_t{0x1234}}) {
    DemoCanvas canvas;
    // Rotation and mirror must make no difference, since the clear works on whole bytes. Colour
    // 0x1234 fills the buffer with 0x34.
    Gui_SetRotate(180);
    Gui_SetMirror(FLIP_XY);
    Gui_Clear(color);
    EXPECT_EQ(std::vector<uint8_t>(4736, static_cast<uint8_t>(color)),
              std::vector<uint8_t>(canvas.data(), canvas.data() + canvas.size()));
    EXPECT_TRUE(canvas.guard_intact());
  }
}

TEST(ClearWindows, StartInclusiveEndExclusive) {
  {
    Canvas canvas(6, 4, 0, FLIP_NONE);
    Gui_ClearWindows(1, 1, 4, 3, COLOR_BLACK);
    EXPECT_EQ(art({
                  "......",
                  ".###..",
                  ".###..",
                  "......",
              }),
              canvas.picture());
  }
  {
    Canvas canvas(6, 4, 0, FLIP_NONE);
    // Empty and reversed ranges draw nothing: here x would run from 5 up to but not including 5,
    // and in the next call the start 3 lies past the end 2.
    Gui_ClearWindows(5, 5, 5, 10, COLOR_BLACK);
    Gui_ClearWindows(3, 1, 2, 3, COLOR_BLACK);
    EXPECT_EQ(Points{}, canvas.black_pixels());
  }
  {
    // In canvas coordinates: under rotation 90 and FLIP_X, canvas (x, y) is buffer (y, x).
    Canvas canvas(6, 4, 90, FLIP_X);
    Gui_ClearWindows(0, 0, 2, 1, COLOR_BLACK);
    EXPECT_EQ(art({
                  "#.....",
                  "#.....",
                  "......",
                  "......",
              }),
              canvas.picture());
  }
  {
    // Clipped at the canvas edge like every pixel write.
    Canvas canvas(6, 4, 0, FLIP_NONE, 0x00);
    // Asks for x 4 to 8 and y 2 to 6; only x 4 and 5 in rows 2 and 3 exist.
    Gui_ClearWindows(4, 2, 9, 7, COLOR_WHITE);
    EXPECT_EQ(art({
                  "######",
                  "######",
                  "####..",
                  "####..",
              }),
              canvas.picture());
    EXPECT_TRUE(canvas.guard_intact());
  }
}

TEST(DrawBitMap, CopiesBytesWhateverTheRotationAndMirror) {
  Canvas canvas(10, 3, 90, FLIP_XY);
  Gui_SetRotate(270);
  // Three rows of 2 bytes. Some second bytes, such as 0x42, have ink in the padding bits, and the
  // comparison expects these to be copied too, which pixel writes never do.
  const uint8_t source[6] = {0x81, 0x42, 0x24, 0x18, 0xF0, 0x0F};
  Gui_DrawBitMap(source);
  EXPECT_EQ(0, std::memcmp(source, canvas.data(), sizeof source));
  EXPECT_TRUE(canvas.guard_intact());
}

}  // namespace
