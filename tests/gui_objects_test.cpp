// Canvases as objects: epd29::Canvas and epd29::CanvasView draw the very bytes the C names
// draw, on their own buffers and records, without touching the default canvas or each other;
// and the library's one message reaches a log hook instead of the terminal.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fonts/fonts.h"
#include "gui/canvas.h"
#include "gui/epd_gui.h"
#include "tests/gui_testing.h"

using guitest::art;

namespace {

// Log hook that drops the message. It has to be a real function, because a null hook makes the
// default canvas print its line instead of staying quiet.
void ignore(void*, const char*) {}

// The buffer of a canvas as a picture, one line per buffer row ('#' black), as the tests of
// the C names print theirs.
std::string picture(const epd29::CanvasView& canvas, int bufferWidth) {
  std::string out;
  for (int Y = 0; Y < canvas.rows(); ++Y) {
    for (int X = 0; X < bufferWidth; ++X) {
      // The leftmost pixel is the highest bit and a clear bit is black. With 16-byte rows, X = 10
      // in row 2 reads byte 2 * 16 + 1 = 33 with mask 0x80 >> 2 = 0x20.
      const uint8_t byte = canvas.data()[static_cast<size_t>(Y) * canvas.row_bytes() + X / 8];
      out += (byte & (0x80 >> (X % 8))) == 0 ? '#' : '.';
    }
    out += '\n';
  }
  return out;
}

TEST(CanvasObject, GeometryFollowsTheCanvasAsDrawnOn) {
  struct Case {
    uint16_t width, height, rotate;
    uint16_t bufferWidth, bufferHeight, rowBytes;
  };
  // Width and height are given as drawn on, so the buffer has them swapped at 90 and 270. Rows are
  // rounded up to whole bytes: 10 pixels take 2.
  const Case cases[] = {
      {296, 128, 90, 128, 296, 16},  // the panel seen landscape: the demo's canvas
      {128, 296, 0, 128, 296, 16},   // portrait
      {296, 128, 270, 128, 296, 16}, {10, 3, 180, 10, 3, 2},
      {3, 10, 90, 10, 3, 2},         {0, 0, 0, 0, 0, 0},  // empty: every operation a no-op
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " rotate " << c.rotate);
    // FLIP_Y differs from FLIP_X, the mirror a fresh record gets, so a constructor that ignored
    // the argument would show up here.
    const epd29::Canvas canvas(c.width, c.height, c.rotate, FLIP_Y, 0x00);
    EXPECT_EQ(canvas.width(), c.width);
    EXPECT_EQ(canvas.height(), c.height);
    EXPECT_EQ(canvas.rotate(), c.rotate);
    EXPECT_EQ(canvas.mirror(), FLIP_Y);
    EXPECT_EQ(canvas.buffer_width(), c.bufferWidth);
    EXPECT_EQ(canvas.buffer_height(), c.bufferHeight);
    EXPECT_EQ(canvas.row_bytes(), c.rowBytes);
    EXPECT_EQ(canvas.size(), static_cast<size_t>(c.rowBytes) * c.bufferHeight);
    EXPECT_EQ(std::vector<uint8_t>(canvas.data(), canvas.data() + canvas.size()),
              std::vector<uint8_t>(canvas.size(), 0x00))
        << "filled with the given colour";
  }
}

TEST(CanvasObject, RefusesARotationOrMirrorItCannotDraw) {
  // A rotation has to be one of 0, 90, 180 and 270. The random test below draws with mirrors 0 to
  // 3, which makes 4 the first value beyond them.
  EXPECT_THROW(epd29::Canvas(296, 128, 45), std::invalid_argument);
  EXPECT_THROW(epd29::Canvas(296, 128, 90, 4), std::invalid_argument);
}

// The same random operations on an epd29::Canvas and, through the C names, on the default
// canvas over a buffer of the same geometry: the bytes must be the same after every one.
TEST(CanvasObject, DrawsTheBytesTheCNamesDraw) {
  // With a fixed seed mt19937 gives the same sequence on every standard library, so a failing
  // round can be run again. The plain remainder in pick keeps that property, which a standard
  // distribution would not promise.
  std::mt19937 rnd(19);
  const auto pick = [&](int n) { return static_cast<uint16_t>(rnd() % static_cast<unsigned>(n)); };
  const FontDesc* fonts[] = {&Font8, &Font12, &Font16, &Font20, &Font24};
  const uint16_t rotations[] = {0, 90, 180, 270};
  for (int round = 0; round < 40; ++round) {
    const uint16_t rotate = rotations[round % 4];
    // The mirror changes every four rounds while the rotation changes every round, so 16 rounds
    // cover each pairing. Round 13, for example, has rotation 90 (13 % 4 = 1) and mirror 3 (13 / 4
    // % 4).
    const auto mirror = static_cast<uint8_t>(round / 4 % 4);
    const uint16_t w = 20 + pick(90);
    const uint16_t h = 20 + pick(90);
    epd29::Canvas canvas(w, h, rotate, mirror);
    // White to begin with, like a Canvas built without a fill colour; the comparison after the
    // first operation relies on equal starting bytes.
    std::vector<uint8_t> buffer(canvas.size(), 0xFF);
    const bool turned = rotate == 90 || rotate == 270;
    // Image_Init wants the geometry of the buffer, while the Canvas constructor takes the one
    // drawn on, hence the swap for a quarter turn. For w = 30, h = 50 at 90 it gets 50 and 30, and
    // Image.Width is 30 again.
    Image_Init(buffer.data(), turned ? h : w, turned ? w : h, rotate, COLOR_WHITE);
    // Has to follow Image_Init, which sets the mirror to its default.
    Gui_SetMirror(mirror);
    ASSERT_EQ(Image.Width, w);
    ASSERT_EQ(Image.Height, h);
    for (int op = 0; op < 60; ++op) {
      // Coordinates run from 0 to 19 past the size, so clipped and refused shapes are compared
      // too. Each pick is in a declarator of its own, which fixes their order; as arguments of a
      // single call they could be evaluated in any order.
      const uint16_t x0 = pick(w + 20), y0 = pick(h + 20), x1 = pick(w + 20), y1 = pick(h + 20);
      const uint16_t color = pick(2) != 0 ? COLOR_WHITE : COLOR_BLACK;
      const uint32_t size = 1 + pick(4);
      const FontDesc* font = fonts[pick(5)];
      switch (pick(9)) {
        case 0:
          canvas.set_pixel(x0, y0, color);
          Gui_SetPixel(x0, y0, color);
          break;
        case 1: {
          const PointStyle style = pick(2) != 0 ? PT_SPREAD : PT_CORNER;
          canvas.draw_point(x0, y0, color, size, style);
          Gui_Draw_Point(x0, y0, color, size, style);
          break;
        }
        case 2:
          canvas.draw_line(x0, y0, x1, y1, color, size, LN_SOLID);
          Gui_Draw_Line(x0, y0, x1, y1, color, size, LN_SOLID);
          break;
        case 3: {
          const FillMode fill = pick(2) != 0 ? SHAPE_FILLED : SHAPE_OUTLINE;
          canvas.draw_rectangle(x0, y0, x1, y1, color, fill, size);
          Gui_Draw_Rectangle(x0, y0, x1, y1, color, fill, size);
          break;
        }
        case 4: {
          const FillMode fill = pick(2) != 0 ? SHAPE_FILLED : SHAPE_OUTLINE;
          const uint16_t radius = pick(40);
          // Only the default canvas needs this, since a Canvas without a hook is silent.
          Gui_SetLog(&ignore, nullptr);  // centres beyond the canvas come up here
          canvas.draw_circle(x0, y0, radius, color, fill, size);
          Gui_Draw_Circle(x0, y0, radius, color, fill, size);
          Gui_SetLog(nullptr, nullptr);
          break;
        }
        case 5: {
          const uint16_t background = pick(2) != 0 ? 0x00FF : COLOR_BLACK;  // or transparent
          canvas.draw_str(x0, y0, "Hello, panel", font, background, color);
          Gui_Draw_Str(x0, y0, "Hello, panel", font, background, color);
          break;
        }
        case 6:
          canvas.draw_num(x0, y0, -4096, font, COLOR_WHITE, color);
          Gui_Draw_Num(x0, y0, -4096, font, COLOR_WHITE, color);
          {
            // The extra braces limit the scope of t: without them the later case labels would jump
            // past its initialisation, which does not compile.
            const TimeDesc t = {{0, 0, 0, 0}, 12, 34, 56};
            canvas.draw_time(x1, y1, t, font, COLOR_WHITE, color);
            Gui_draw_time(x1, y1, &t, font, COLOR_WHITE, color);
          }
          break;
        case 7:
          canvas.clear_window(x0, y0, x1, y1, color);
          Gui_ClearWindows(x0, y0, x1, y1, color);
          break;
        default:
          canvas.set_rotate(rotations[pick(4)]);
          // Reads the rotation back instead of picking again, so both canvases turn alike. What is
          // already drawn stays, and later operations land on it under the new rotation.
          Gui_SetRotate(canvas.rotate());
          break;
      }
      // Checked after each operation, so the count in the message names the first one that
      // differs. The rotation printed is the one the round began with, even if an operation has
      // changed it since.
      ASSERT_EQ(0, std::memcmp(canvas.data(), buffer.data(), buffer.size()))
          << w << " x " << h << " rotate " << rotate << " mirror " << int{mirror} << ", after "
          << op + 1 << " operations";
    }
  }
}

TEST(CanvasObject, CanvasesAndTheDefaultCanvasKeepTheirOwnState) {
  std::vector<uint8_t> buffer(2 * 4, 0xFF);
  Image_Init(buffer.data(), 16, 4, 0, COLOR_WHITE);
  const CanvasDesc before = Image;

  epd29::Canvas a(8, 3, 0, FLIP_NONE);
  epd29::Canvas b(8, 3, 180, FLIP_NONE);
  a.draw_line(1, 1, 8, 1, COLOR_BLACK, 1, LN_SOLID);
  // Position (1, 1) is the first pixel, which a rotation of 180 puts in the last column and row of
  // the buffer.
  b.draw_point(1, 1, COLOR_BLACK, 1, PT_SPREAD);
  // Turning a after drawing must leave its bytes alone: the line stays in the top row.
  a.set_rotate(180);

  EXPECT_EQ(picture(a, 8), art({"########", "........", "........"}));
  EXPECT_EQ(picture(b, 8), art({"........", "........", ".......#"}));
  EXPECT_EQ(a.rotate(), 180);
  EXPECT_EQ(b.rotate(), 180);
  EXPECT_EQ(std::memcmp(&before, &Image, sizeof Image), 0) << "the default canvas is untouched";
  EXPECT_EQ(buffer, std::vector<uint8_t>(8, 0xFF));
}

TEST(CanvasObject, CopiesAreDeepAndMovedFromCanvasesEmpty) {
  epd29::Canvas original(8, 2, 0, FLIP_NONE);
  original.draw_point(1, 1, COLOR_BLACK, 1, PT_SPREAD);

  epd29::Canvas copy = original;
  copy.draw_point(8, 2, COLOR_BLACK, 1, PT_SPREAD);
  EXPECT_NE(copy.data(), original.data());
  EXPECT_EQ(picture(original, 8), art({"#.......", "........"}));
  EXPECT_EQ(picture(copy, 8), art({"#.......", ".......#"}));

  // Starts at another size, so the assignment has to replace the geometry along with the bytes.
  epd29::Canvas assigned(1, 1);
  assigned = copy;
  EXPECT_EQ(picture(assigned, 8), picture(copy, 8));
  EXPECT_NE(assigned.data(), copy.data());

  epd29::Canvas moved = std::move(copy);
  EXPECT_EQ(picture(moved, 8), art({"#.......", ".......#"}));
  moved.draw_point(2, 1, COLOR_BLACK, 1, PT_SPREAD);
  EXPECT_EQ(picture(moved, 8), art({"##......", ".......#"})) << "draws on its own buffer";
  // The moved-from canvas is empty and draws nothing, rather than into a buffer it lost.
  EXPECT_EQ(copy.size(), 0u);  // NOLINT(bugprone-use-after-move)
  // An empty canvas has to accept drawing calls without touching memory.
  copy.clear(COLOR_BLACK);
  copy.draw_rectangle(0, 0, 8, 2, COLOR_BLACK, SHAPE_FILLED, 1);
  EXPECT_EQ(copy.width(), 0);

  assigned = std::move(moved);
  EXPECT_EQ(picture(assigned, 8), art({"##......", ".......#"}));
  assigned = assigned;  // self-assignment keeps the picture
  EXPECT_EQ(picture(assigned, 8), art({"##......", ".......#"}));
}

// A view draws through a record the caller keeps, over the caller's buffer, as the C names do
// through Image.
TEST(CanvasView, DrawsIntoTheCallersBuffer) {
  std::vector<uint8_t> buffer(16, 0xFF);  // 16 rows of one byte
  // Takes the geometry of the buffer, as Image_Init does and unlike the Canvas constructor: 3 x 16
  // turned by 90 is drawn on as 16 x 3.
  CanvasDesc record = epd29::canvas_record(buffer.data(), 3, 16, 90);
  EXPECT_EQ(record.Width, 16);
  EXPECT_EQ(record.Height, 3);
  EXPECT_EQ(record.Mirror, FLIP_X) << "the default mirror, as Image_Init gives it";
  // The view works on the record itself and not on a copy, so the record and the buffer must
  // outlive it.
  epd29::CanvasView view(record);
  view.set_mirror(FLIP_NONE);
  // The top row of the canvas, 16 long, becomes the last of the three buffer columns at 90 without
  // a mirror.
  view.draw_line(1, 1, 16, 1, COLOR_BLACK, 1, LN_SOLID);
  EXPECT_EQ(picture(view, 3), art({"..#", "..#", "..#", "..#", "..#", "..#", "..#", "..#", "..#",
                                   "..#", "..#", "..#", "..#", "..#", "..#", "..#"}));
  EXPECT_EQ(record.Mirror, FLIP_NONE) << "the setters change the caller's record";
}

// What a log hook is given: the sentence, once per message.
struct Heard {
  std::vector<std::string> messages;
  // Static, so that it fits a plain function pointer; the object comes back through the context.
  // The text is stored as a string of its own and does not depend on how long the pointer stays
  // valid.
  static void hook(void* context, const char* message) {
    static_cast<Heard*>(context)->messages.emplace_back(message);
  }
};

TEST(GuiLog, TheDefaultCanvasPrintsTheDemosLineUntilAHookIsSet) {
  std::vector<uint8_t> buffer(16 * 296, 0xFF);
  Image_Init(buffer.data(), 128, 296, 90, COLOR_WHITE);

  testing::internal::CaptureStdout();
  // The canvas is 296 x 128 as drawn on, so 297 is the first x that is refused.
  Gui_Draw_Circle(297, 5, 3, COLOR_BLACK, SHAPE_OUTLINE, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERR:circle center point out of screen area!\r\n");

  Heard heard;
  // The library now holds a pointer to a local, so the hook must be taken out before the test
  // returns.
  Gui_SetLog(&Heard::hook, &heard);
  testing::internal::CaptureStdout();
  Gui_Draw_Circle(5, 129, 3, COLOR_BLACK, SHAPE_OUTLINE, 1);
  Gui_Draw_Circle(5, 5, 3, COLOR_BLACK, SHAPE_OUTLINE, 1);  // inside: nothing to say
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The hook gets the bare sentence, without the "ERR:" and the "!\r\n" of the printed line.
  EXPECT_EQ(heard.messages, std::vector<std::string>{"circle center point out of screen area"});

  // A null hook brings the demo's line back.
  Gui_SetLog(nullptr, nullptr);
  testing::internal::CaptureStdout();
  Gui_Draw_Circle(5, 129, 3, COLOR_BLACK, SHAPE_OUTLINE, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "ERR:circle center point out of screen area!\r\n");
}

TEST(GuiLog, ACanvasSaysNothingUnlessGivenAHook) {
  epd29::Canvas canvas(296, 128, 90);
  testing::internal::CaptureStdout();
  // A refused circle is reported by the return value even when no hook is set.
  EXPECT_FALSE(canvas.draw_circle(297, 5, 3, COLOR_BLACK, SHAPE_OUTLINE, 1));
  EXPECT_TRUE(canvas.draw_circle(296, 128, 3, COLOR_BLACK, SHAPE_OUTLINE, 1)) << "edge passes";
  Heard heard;
  canvas.set_log([&heard](const char* message) { Heard::hook(&heard, message); });
  EXPECT_FALSE(canvas.draw_circle(5, 200, 3, COLOR_BLACK, SHAPE_FILLED, 1));
  const epd29::Canvas copy = canvas;  // the hook goes with the copy
  // By now the hook has passed through two copies, from canvas to copy and from there to the
  // temporary.
  epd29::Canvas(copy).draw_circle(400, 5, 3, COLOR_BLACK, SHAPE_FILLED, 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // One message from canvas (y = 200) and one from the temporary (x = 400); the circle refused
  // before set_log left none.
  EXPECT_EQ(heard.messages.size(), 2u);
}

}  // namespace
