// The drawing library. set_pixel maps one pixel; the shapes and text write rectangles of one
// colour through the run writer below, which maps a whole canvas rectangle the same way and
// writes it with byte masks. Each operation first works out which of its pixels can land on
// the canvas, so its time follows what it draws, not the size of its arguments. The per-pixel
// reference walk of the tests (tests/reference) is what these must match bit for bit.
//
// Every operation is a file-local function on the canvas record it is given (set_pixel_on,
// draw_line_on, ...); the members of epd29::CanvasView call it with the view's record, the
// fixed C names at the end with the record Image.
#include "gui/epd_gui.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "epd_gui_walks.h"
#include "gui/canvas.h"

CanvasDesc Image;

using gui_internal::beyond_canvas;
using gui_internal::u16;

namespace epd29 {

// ---------------------------------------------------------------------------------------------
// Canvas

CanvasDesc canvas_record(uint8_t* buffer, uint16_t width, uint16_t height, uint16_t rotate,
                         uint16_t color) {
  CanvasDesc c{};
  c.Buffer = buffer;
  c.MemWidth = width;
  c.MemHeight = height;
  c.Color = color;
  c.WidthBytes = u16(width / 8 + (width % 8 != 0 ? 1 : 0));
  c.HeightBytes = height;
  // Stored unchecked: an invalid rotation makes set_pixel drop every pixel until a valid one
  // is set, which is safer than guessing what the caller meant.
  c.Rotate = rotate;
  c.Mirror = FLIP_X;
  if (rotate == 0 || rotate == 180) {
    c.Width = width;
    c.Height = height;
  } else {
    c.Width = height;
    c.Height = width;
  }
  return c;
}

void CanvasView::set_rotate(uint16_t rotate) {
  if (rotate == 0 || rotate == 90 || rotate == 180 || rotate == 270) d_->Rotate = rotate;
}

void CanvasView::set_mirror(uint8_t mirror) {
  if (mirror <= FLIP_XY) d_->Mirror = mirror;
}

namespace {

bool valid_rotation(uint16_t rotate) {
  return rotate == 0 || rotate == 90 || rotate == 180 || rotate == 270;
}

}  // namespace

Canvas::Canvas(uint16_t width, uint16_t height, uint16_t rotate, uint8_t mirror, uint16_t fill)
    : CanvasView(desc_) {
  if (!valid_rotation(rotate)) throw std::invalid_argument("rotation must be 0, 90, 180 or 270");
  if (mirror > FLIP_XY) throw std::invalid_argument("mirror must be a MirrorMode (0 to 3)");
  // width and height are the canvas as drawn on; the buffer is turned by the rotation.
  const bool turned = rotate == 90 || rotate == 270;
  const uint16_t memWidth = turned ? height : width;
  const uint16_t memHeight = turned ? width : height;
  desc_ = canvas_record(nullptr, memWidth, memHeight, rotate);
  desc_.Mirror = mirror;
  buffer_.assign(static_cast<size_t>(desc_.WidthBytes) * desc_.HeightBytes,
                 static_cast<uint8_t>(fill));
  desc_.Buffer = buffer_.data();
}

Canvas::Canvas(const Canvas& other)
    : CanvasView(other), buffer_(other.buffer_), desc_(other.desc_) {
  rebind(desc_);
  desc_.Buffer = buffer_.data();
}

Canvas::Canvas(Canvas&& other) noexcept
    : CanvasView(std::move(other)), buffer_(std::move(other.buffer_)), desc_(other.desc_) {
  rebind(desc_);
  desc_.Buffer = buffer_.data();
  other.buffer_.clear();
  other.desc_ = CanvasDesc{};
}

Canvas& Canvas::operator=(const Canvas& other) {
  if (this != &other) *this = Canvas(other);
  return *this;
}

Canvas& Canvas::operator=(Canvas&& other) noexcept {
  if (this != &other) {
    CanvasView::operator=(std::move(other));
    rebind(desc_);
    buffer_ = std::move(other.buffer_);
    desc_ = other.desc_;
    desc_.Buffer = buffer_.data();
    other.buffer_.clear();
    other.desc_ = CanvasDesc{};
  }
  return *this;
}

static void set_pixel_on(const CanvasDesc& c, uint16_t x, uint16_t y, uint16_t color) {
  if (x >= c.Width || y >= c.Height) return;

  // All in 16 bits: a subtraction that goes below zero wraps to a large value, which the
  // buffer bounds below reject. That is what keeps a rotation set after Image_Init (which
  // does not exchange Width and Height) from writing outside the buffer.
  const uint16_t lastX = u16(c.MemWidth - 1u);
  const uint16_t lastY = u16(c.MemHeight - 1u);
  uint16_t bx;
  uint16_t by;
  switch (c.Rotate) {
    case 0:
      bx = x;
      by = y;
      break;
    case 90:
      bx = u16(lastX - y);
      by = x;
      break;
    case 180:
      bx = u16(lastX - x);
      by = u16(lastY - y);
      break;
    case 270:
      bx = y;
      by = u16(lastY - x);
      break;
    default: return;
  }
  switch (c.Mirror) {
    case FLIP_NONE: break;
    case FLIP_X: bx = u16(lastX - bx); break;
    case FLIP_Y: by = u16(lastY - by); break;
    case FLIP_XY:
      bx = u16(lastX - bx);
      by = u16(lastY - by);
      break;
    default: return;
  }
  if (bx >= c.MemWidth || by >= c.MemHeight) return;

  uint8_t& byte = c.Buffer[bx / 8 + static_cast<uint32_t>(by) * c.WidthBytes];
  const uint8_t mask = static_cast<uint8_t>(0x80u >> (bx % 8));
  if (color != 0) {
    byte = static_cast<uint8_t>(byte | mask);
  } else {
    byte = static_cast<uint8_t>(byte & ~mask);
  }
}

namespace {

constexpr int64_t kWrap = 65536;  // coordinates wrap at 16 bits

// An inclusive range of coordinates; the ranges handed around here are never empty.
struct Span {
  int32_t lo;
  int32_t hi;
};

// The values u16(start + i) for 0 <= i < count that lie below limit, as at most two spans
// (two when the range wraps past 65535 back to 0). A count of 65536 or more covers every value.
inline int wrapped_spans(int64_t start, uint64_t count, int32_t limit, Span out[2]) {
  if (count == 0 || limit <= 0) return 0;
  // The usual case: the range does not reach round to the canvas again from either side, so
  // clipping it as plain integers gives the same values.
  const int64_t end = start + static_cast<int64_t>(std::min<uint64_t>(count, kWrap)) - 1;
  if (start >= limit - kWrap && end < kWrap) {
    if (end < 0 || start >= limit) return 0;
    out[0] = {static_cast<int32_t>(std::max<int64_t>(start, 0)),
              static_cast<int32_t>(std::min<int64_t>(end, limit - 1))};
    return 1;
  }
  if (count >= static_cast<uint64_t>(kWrap)) {
    out[0] = {0, limit - 1};
    return 1;
  }
  const int32_t first = static_cast<int32_t>(start & (kWrap - 1));
  const int32_t last = first + static_cast<int32_t>(count) - 1;  // may pass 65535
  int n = 0;
  if (first < limit) out[n++] = {first, std::min(last, limit - 1)};
  if (last >= kWrap) out[n++] = {0, std::min(static_cast<int32_t>(last - kWrap), limit - 1)};
  return n;
}

// How canvas coordinates land in the buffer, worked out once per operation from Rotate and
// Mirror; the same mapping as Gui_SetPixel's. Rotation and mirroring each either keep a
// buffer axis or turn it around (v becomes last - v, modulo 2^16), so together they do one of
// the two per axis, and canvas x runs along buffer X or, when swapped, along buffer Y.
//
// A canvas coordinate reaches the buffer exactly when it is below the canvas size and below
// the size of the buffer axis it lands on: turned around, a coordinate past the end of that
// axis comes out below zero, which modulo 2^16 is a value Gui_SetPixel rejects.
struct Mapping {
  bool swap;   // canvas x along buffer Y, canvas y along buffer X
  bool flipX;  // buffer X = lastX - source
  bool flipY;  // buffer Y = lastY - source
  int32_t lastX;
  int32_t lastY;
  int32_t limitX;  // canvas x below this reaches the buffer
  int32_t limitY;
  // The canvas itself, copied from its record once per operation.
  uint8_t* buffer;
  uint32_t stride;  // bytes per buffer row
  uint32_t rows;    // buffer rows
  int32_t width;    // canvas size as drawn on
  int32_t height;
};

// False when the rotation or the mirror is not a valid one, and nothing may be drawn.
bool canvas_mapping(const CanvasDesc& c, Mapping* m) {
  switch (c.Rotate) {
    case 0: *m = {false, false, false, 0, 0, 0, 0, nullptr, 0, 0, 0, 0}; break;
    case 90: *m = {true, true, false, 0, 0, 0, 0, nullptr, 0, 0, 0, 0}; break;
    case 180: *m = {false, true, true, 0, 0, 0, 0, nullptr, 0, 0, 0, 0}; break;
    case 270: *m = {true, false, true, 0, 0, 0, 0, nullptr, 0, 0, 0, 0}; break;
    default: return false;
  }
  switch (c.Mirror) {
    case FLIP_NONE: break;
    case FLIP_X: m->flipX = !m->flipX; break;
    case FLIP_Y: m->flipY = !m->flipY; break;
    case FLIP_XY:
      m->flipX = !m->flipX;
      m->flipY = !m->flipY;
      break;
    default: return false;
  }
  m->lastX = c.MemWidth - 1;
  m->lastY = c.MemHeight - 1;
  m->limitX = std::min<int32_t>(c.Width, m->swap ? c.MemHeight : c.MemWidth);
  m->limitY = std::min<int32_t>(c.Height, m->swap ? c.MemWidth : c.MemHeight);
  m->buffer = c.Buffer;
  m->stride = c.WidthBytes;
  m->rows = c.HeightBytes;
  m->width = c.Width;
  m->height = c.Height;
  return true;
}

// Stores n copies of a byte. Short runs (the inside of one row of a shape) take a few
// overlapping word stores; a loop here would become a library call per row.
inline void store_bytes(uint8_t* p, int32_t n, uint8_t value) {
  const uint64_t word = value * 0x0101010101010101ull;
  if (n > 16) {
    std::memset(p, value, static_cast<size_t>(n));
  } else if (n >= 8) {
    std::memcpy(p, &word, 8);
    std::memcpy(p + n - 8, &word, 8);
  } else if (n >= 4) {
    std::memcpy(p, &word, 4);
    std::memcpy(p + n - 4, &word, 4);
  } else if (n >= 2) {
    std::memcpy(p, &word, 2);
    std::memcpy(p + n - 2, &word, 2);
  } else if (n == 1) {
    *p = value;
  }
}

// The masked bits of a byte take the fill's value; the others keep theirs.
inline void put_masked(uint8_t* byte, uint8_t fill, uint8_t mask) {
  *byte = static_cast<uint8_t>(*byte ^ ((*byte ^ fill) & mask));
}

// The run writer: buffer pixels X0..X1 of rows Y0..Y1, all inside the buffer, set to one
// colour. Partial bytes at the ends of a row are masked; whole bytes between are stored.
void fill_buffer_rect(const Mapping& m, int32_t X0, int32_t X1, int32_t Y0, int32_t Y1,
                      uint16_t color) {
  const uint8_t fill = color != 0 ? 0xFF : 0x00;
  const uint32_t stride = m.stride;
  uint8_t* row = m.buffer + static_cast<uint32_t>(Y0) * stride;
  const uint32_t rows = static_cast<uint32_t>(Y1 - Y0 + 1);
  const int32_t b0 = X0 / 8;
  const int32_t b1 = X1 / 8;
  const uint8_t headMask = static_cast<uint8_t>(0xFFu >> (X0 % 8));
  const uint8_t tailMask = static_cast<uint8_t>(0xFFu << (7 - X1 % 8));
  if (b0 == b1) {
    // A few bits in each row, as where a canvas row runs down the buffer: one OR or AND each.
    // Four rows a round: the loop's own steps cost as much as the byte's.
    const uint8_t mask = headMask & tailMask;
    const uint8_t set = fill & mask;
    const auto keep = static_cast<uint8_t>(~mask);
    uint8_t* p = row + b0;
    uint32_t i = 0;
    for (; i + 4 <= rows; i += 4, p += 4 * stride) {
      p[0] = static_cast<uint8_t>((p[0] & keep) | set);
      p[stride] = static_cast<uint8_t>((p[stride] & keep) | set);
      p[2 * stride] = static_cast<uint8_t>((p[2 * stride] & keep) | set);
      p[3 * stride] = static_cast<uint8_t>((p[3 * stride] & keep) | set);
    }
    for (; i < rows; ++i, p += stride) *p = static_cast<uint8_t>((*p & keep) | set);
    return;
  }
  // Whole rows, one after the other: one store for the lot.
  if (headMask == 0xFF && tailMask == 0xFF && b0 == 0 && static_cast<uint32_t>(b1) + 1 == stride) {
    std::memset(row, fill, static_cast<size_t>(rows) * stride);
    return;
  }
  const int32_t inner = b1 - b0 - 1;
  for (uint32_t i = 0; i < rows; ++i, row += stride) {
    put_masked(row + b0, fill, headMask);
    store_bytes(row + b0 + 1, inner, fill);
    put_masked(row + b1, fill, tailMask);
  }
}

// A canvas rectangle x0..x1 by y0..y1, every coordinate below the mapping's limits.
void fill_canvas_rect(const Mapping& m, Span xs, Span ys, uint16_t color) {
  const Span alongX = m.swap ? ys : xs;  // the canvas span that runs along buffer X
  const Span alongY = m.swap ? xs : ys;
  const int32_t X0 = m.flipX ? m.lastX - alongX.hi : alongX.lo;
  const int32_t X1 = m.flipX ? m.lastX - alongX.lo : alongX.hi;
  const int32_t Y0 = m.flipY ? m.lastY - alongY.hi : alongY.lo;
  const int32_t Y1 = m.flipY ? m.lastY - alongY.lo : alongY.hi;
  fill_buffer_rect(m, X0, X1, Y0, Y1, color);
}

// One canvas pixel, below the mapping's limits.
inline void put_pixel(const Mapping& m, int32_t x, int32_t y, uint16_t color) {
  const int32_t alongX = m.swap ? y : x;
  const int32_t alongY = m.swap ? x : y;
  const int32_t X = m.flipX ? m.lastX - alongX : alongX;
  const int32_t Y = m.flipY ? m.lastY - alongY : alongY;
  put_masked(m.buffer + static_cast<uint32_t>(Y) * m.stride + X / 8, color != 0 ? 0xFF : 0x00,
             static_cast<uint8_t>(0x80u >> (X % 8)));
}

// Every canvas pixel (u16(x + i), u16(y + j)) for i < w and j < h: the pixels a loop of
// Gui_SetPixel calls over that range would write, without the loop.
void fill_wrapped(const Mapping& m, int64_t x, uint64_t w, int64_t y, uint64_t h, uint16_t color) {
  Span xs[2];
  Span ys[2];
  const int nx = wrapped_spans(x, w, m.limitX, xs);
  const int ny = wrapped_spans(y, h, m.limitY, ys);
  for (int i = 0; i < nx; ++i) {
    for (int j = 0; j < ny; ++j) fill_canvas_rect(m, xs[i], ys[j], color);
  }
}

// The union of PT_SPREAD dots of the given width at the positions (u16(px + i), u16(py + j))
// for i < nx and j < ny, each dot subject to the point's own entry test. The positions that
// pass form at most two spans per axis, and the dots of a span overlap into one rectangle.
void dot_block(const Mapping& m, int64_t px, uint64_t nx, int64_t py, uint64_t ny, uint16_t color,
               uint32_t width) {
  Span xs[2];
  Span ys[2];
  const int cx = wrapped_spans(px, nx, m.width + 1, xs);
  const int cy = wrapped_spans(py, ny, m.height + 1, ys);
  if (width == 1) {
    // Size 1 dots are the pixels one up and to the left of their positions; position 0 would
    // wrap to 65535, which no canvas reaches.
    for (int i = 0; i < cx; ++i) {
      const Span px1 = {std::max(xs[i].lo - 1, 0), std::min(xs[i].hi - 1, m.limitX - 1)};
      if (px1.lo > px1.hi) continue;
      for (int j = 0; j < cy; ++j) {
        const Span py1 = {std::max(ys[j].lo - 1, 0), std::min(ys[j].hi - 1, m.limitY - 1)};
        if (py1.lo <= py1.hi) fill_canvas_rect(m, px1, py1, color);
      }
    }
    return;
  }
  const uint64_t side = 2ull * width - 1;
  for (int i = 0; i < cx; ++i) {
    for (int j = 0; j < cy; ++j) {
      fill_wrapped(m, static_cast<int64_t>(xs[i].lo) - width, side + (xs[i].hi - xs[i].lo),
                   static_cast<int64_t>(ys[j].lo) - width, side + (ys[j].hi - ys[j].lo), color);
    }
  }
}

void dot(const Mapping& m, int64_t x, int64_t y, uint16_t color, uint32_t width) {
  if (width != 1) {
    dot_block(m, x, 1, y, 1, color, width);
    return;
  }
  // Size 1, the common case: the one pixel (x - 1, y - 1), after the point's entry test.
  const int32_t px = static_cast<int32_t>(x & (kWrap - 1));
  const int32_t py = static_cast<int32_t>(y & (kWrap - 1));
  if (px > m.width || py > m.height) return;
  if (px == 0 || py == 0 || px > m.limitX || py > m.limitY) return;
  put_pixel(m, px - 1, py - 1, color);
}

}  // namespace

static void clear_on(const CanvasDesc& c, uint16_t color) {
  const size_t size = static_cast<size_t>(c.WidthBytes) * c.HeightBytes;
  if (size != 0) std::memset(c.Buffer, static_cast<uint8_t>(color), size);
}

static void clear_window_on(const CanvasDesc& c, uint16_t xStart, uint16_t yStart, uint16_t xEnd,
                            uint16_t yEnd, uint16_t color) {
  Mapping m;
  if (xStart >= xEnd || yStart >= yEnd || !canvas_mapping(c, &m)) return;
  fill_wrapped(m, xStart, xEnd - xStart, yStart, yEnd - yStart, color);
}

static void draw_bitmap_on(const CanvasDesc& c, const uint8_t* source) {
  const size_t size = static_cast<size_t>(c.WidthBytes) * c.HeightBytes;
  if (size != 0) std::memmove(c.Buffer, source, size);
}

// ---------------------------------------------------------------------------------------------
// Shapes

static void draw_point_on(const CanvasDesc& c, uint16_t x, uint16_t y, uint16_t color,
                          uint32_t size, PointStyle style) {
  Mapping m;
  // A size of 0 has no square.
  if (beyond_canvas(c, x, y) || size == 0 || !canvas_mapping(c, &m)) return;
  if (style == PT_SPREAD) {
    dot(m, x, y, color, size);
  } else {
    fill_wrapped(m, x - 1, size, y - 1, size, color);
  }
}

namespace {

// A solid line along one axis is a block of dots: one rectangle per span of positions.
void straight_line(const Mapping& m, uint16_t x0, uint16_t y0, uint16_t x1, uint16_t y1,
                   uint16_t color, uint32_t width) {
  const uint16_t xLow = std::min(x0, x1);
  const uint16_t yLow = std::min(y0, y1);
  dot_block(m, xLow, 1u + std::max(x0, x1) - xLow, yLow, 1u + std::max(y0, y1) - yLow, color,
            width);
}

// Two one-pixel lines that run down the buffer side by side, canvas coordinates a and b (-1
// for none) on the axis along buffer X, over the canvas span `down` of the other axis: the
// same buffer rows, one bit each, written in one pass.
void two_runs_down(const Mapping& m, int32_t a, int32_t b, Span down, uint16_t color) {
  if (a < 0) a = b;
  if (b < 0) b = a;
  if (a < 0) return;
  const int32_t Y0 = m.flipY ? m.lastY - down.hi : down.lo;
  const int32_t Y1 = m.flipY ? m.lastY - down.lo : down.hi;
  const int32_t Xa = m.flipX ? m.lastX - a : a;
  const int32_t Xb = m.flipX ? m.lastX - b : b;
  const uint8_t fill = color != 0 ? 0xFF : 0x00;
  auto maskA = static_cast<uint8_t>(0x80u >> (Xa % 8));
  const auto maskB = static_cast<uint8_t>(0x80u >> (Xb % 8));
  const uint32_t stride = m.stride;
  uint8_t* pa = m.buffer + static_cast<uint32_t>(Y0) * stride + Xa / 8;
  uint8_t* pb = m.buffer + static_cast<uint32_t>(Y0) * stride + Xb / 8;
  if (pa == pb) {
    // Both bits in one byte: one store with both.
    maskA = static_cast<uint8_t>(maskA | maskB);
    const auto keep = static_cast<uint8_t>(~maskA);
    const auto set = static_cast<uint8_t>(fill & maskA);
    for (int32_t y = Y0; y <= Y1; ++y, pa += stride) *pa = static_cast<uint8_t>((*pa & keep) | set);
    return;
  }
  const auto keepA = static_cast<uint8_t>(~maskA);
  const auto keepB = static_cast<uint8_t>(~maskB);
  const auto setA = static_cast<uint8_t>(fill & maskA);
  const auto setB = static_cast<uint8_t>(fill & maskB);
  // The offset from a to b is the same in every row; four rows a round, as for one run.
  const std::ptrdiff_t toB = pb - pa;
  const auto put = [&](uint8_t* p) {
    p[0] = static_cast<uint8_t>((p[0] & keepA) | setA);
    p[toB] = static_cast<uint8_t>((p[toB] & keepB) | setB);
  };
  int32_t y = Y0;
  for (; y + 3 <= Y1; y += 4, pa += 4 * stride) {
    put(pa);
    put(pa + stride);
    put(pa + 2 * stride);
    put(pa + 3 * stride);
  }
  for (; y <= Y1; ++y, pa += stride) put(pa);
}

// The outline of width 1: its pixels are one up and to the left of the corner positions, all
// of which passed the rectangle's entry test. The two sides that run along buffer X are byte
// runs; the two that run down it share their rows and go in one pass.
void thin_outline(const Mapping& m, uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                  uint16_t color) {
  const auto clip = [](int32_t lo, int32_t hi, int32_t limit) {
    return Span{std::max(lo, 0), std::min(hi, limit - 1)};
  };
  const auto on = [](int32_t c, int32_t limit) { return c >= 0 && c < limit ? c : -1; };
  const Span xs = clip(std::min(xStart, xEnd) - 1, std::max(xStart, xEnd) - 1, m.limitX);
  const Span ys = clip(std::min(yStart, yEnd) - 1, std::max(yStart, yEnd) - 1, m.limitY);
  const int32_t top = on(yStart - 1, m.limitY);
  const int32_t bottom = on(yEnd - 1, m.limitY);
  const int32_t left = on(xStart - 1, m.limitX);
  const int32_t right = on(xEnd - 1, m.limitX);
  if (m.swap) {
    // Canvas rows run down the buffer, columns along it.
    if (xs.lo <= xs.hi) two_runs_down(m, top, bottom, xs, color);
    if (ys.lo <= ys.hi) {
      if (left >= 0) fill_canvas_rect(m, {left, left}, ys, color);
      if (right >= 0) fill_canvas_rect(m, {right, right}, ys, color);
    }
  } else {
    if (ys.lo <= ys.hi) two_runs_down(m, left, right, ys, color);
    if (xs.lo <= xs.hi) {
      if (top >= 0) fill_canvas_rect(m, xs, {top, top}, color);
      if (bottom >= 0) fill_canvas_rect(m, xs, {bottom, bottom}, color);
    }
  }
}

}  // namespace

static void draw_line_on(const CanvasDesc& c, uint16_t xStart, uint16_t yStart, uint16_t xEnd,
                         uint16_t yEnd, uint16_t color, uint32_t width, LineStyle style) {
  Mapping m;
  // Any other style, and a width of 0, draw nothing; the walk itself has no effect.
  if ((style != LN_SOLID && style != LN_DOTTED) || width == 0 || !canvas_mapping(c, &m)) return;
  if (style == LN_SOLID && (xStart == xEnd || yStart == yEnd)) {
    straight_line(m, xStart, yStart, xEnd, yEnd, color, width);
    return;
  }

  gui_internal::LineWalk walk = gui_internal::line_walk(xStart, yStart, xEnd, yEnd);
  for (uint32_t count = 1;; ++count) {
    // The walk never wraps and moves one way on each axis: once a position has passed the
    // canvas's far edge, every later dot fails the point's entry test.
    if ((walk.sx > 0 && walk.x > c.Width) || (walk.sy > 0 && walk.y > c.Height)) return;
    if ((style == LN_SOLID || count % 3 == 0) && !beyond_canvas(c, u16(walk.x), u16(walk.y))) {
      dot(m, walk.x, walk.y, color, width);
    }
    if (gui_internal::line_at_end(walk)) return;
    gui_internal::line_step(&walk);
  }
}

static void draw_rectangle_on(const CanvasDesc& c, uint16_t xStart, uint16_t yStart, uint16_t xEnd,
                              uint16_t yEnd, uint16_t color, FillMode fill, uint32_t width) {
  Mapping m;
  if (beyond_canvas(c, xStart, yStart) || beyond_canvas(c, xEnd, yEnd) || width == 0 ||
      !canvas_mapping(c, &m)) {
    return;
  }

  if (fill == SHAPE_FILLED) {
    // The rows yStart up to yEnd - 1, each a line from xStart to xEnd: one block of dots.
    if (yStart < yEnd) {
      straight_line(m, xStart, yStart, xEnd, u16(yEnd - 1u), color, width);
    }
    return;
  }
  // Every other fill value draws the outline.
  if (width == 1) {
    thin_outline(m, xStart, yStart, xEnd, yEnd, color);
    return;
  }
  straight_line(m, xStart, yStart, xEnd, yStart, color, width);
  straight_line(m, xStart, yStart, xStart, yEnd, color, width);
  straight_line(m, xEnd, yStart, xEnd, yEnd, color, width);
  straight_line(m, xStart, yEnd, xEnd, yEnd, color, width);
}

namespace {

// The steps x of the circle walk at which a dot position c + sign * x (modulo 2^16) passes the
// point's entry test, position <= bound: the x with ((x - first) mod 2^16) < count.
struct StepWindow {
  int32_t first;
  int32_t count;
};

StepWindow step_window(uint16_t c, int sign, uint16_t bound) {
  const int32_t count = bound + 1;
  if (sign > 0) return {static_cast<int32_t>((kWrap - c) & (kWrap - 1)), count};
  return {static_cast<int32_t>((c - bound) & (kWrap - 1)), count};
}

bool holds(const StepWindow& w, int32_t x) { return ((x - w.first) & (kWrap - 1)) < w.count; }

// The largest x in 0..most that the window holds, or -1.
int32_t last_within(const StepWindow& w, int32_t most) {
  if (w.first <= most) return std::min<int32_t>(most, w.first + w.count - 1);
  const int32_t wrappedEnd = static_cast<int32_t>(w.first + w.count - 1 - kWrap);
  return wrappedEnd >= 0 ? std::min(wrappedEnd, most) : -1;
}

// A filled circle of width 1 is one run per column, centred on the centre's row. In relative
// terms, the walk's steps x = 0 .. N - 1 with heights y(x) fill (u, v) when u or v is a step and
// the other lies within that step's height. For a step u every v with |v| < N lies within
// y(u) (which exceeds N - 1), so column u is |v| <= y(u); for u >= N it is |v| <= the last step
// whose height reaches u. The shape is the same turned by 90 degrees, so the runs can go along
// whichever canvas axis runs along buffer X, where they are byte runs.
//
// Pixels are one up and to the left of the dot positions; the caller has made sure that no
// coordinate of the circle wraps round onto the canvas, so clipping is plain.
void filled_disc(const Mapping& m, int32_t cx, int32_t cy, uint16_t radius, uint16_t color) {
  const int32_t across = m.swap ? cx - 1 : cy - 1;  // the centre on the axis the columns cross
  const int32_t along = m.swap ? cy - 1 : cx - 1;
  const int32_t acrossLimit = m.swap ? m.limitX : m.limitY;
  const int32_t alongLimit = m.swap ? m.limitY : m.limitX;
  const int32_t reach = std::min<int32_t>(radius, std::max(across, acrossLimit - 1 - across));
  const auto column = [&](int32_t u, int32_t h) {
    const Span run = {std::max(along - h, 0), std::min(along + h, alongLimit - 1)};
    if (run.lo > run.hi) return;
    for (const int32_t c : {across + u, across - u}) {
      if (c >= 0 && c < acrossLimit) {
        fill_canvas_rect(m, m.swap ? Span{c, c} : run, m.swap ? run : Span{c, c}, color);
      }
      if (u == 0) break;
    }
  };
  // Columns of the steps, nearest first.
  gui_internal::CircleWalk w = gui_internal::circle_walk(radius);
  for (; w.y > w.x; gui_internal::circle_step(&w)) {
    if (w.x > reach) return;
    column(w.x, w.y);
  }
  const int32_t steps = w.x;
  if (steps == 0) return;
  // Columns past the steps, farthest first, so that the last step reaching them only grows.
  gui_internal::CircleWalk last = gui_internal::circle_walk(radius);
  for (int32_t u = reach; u >= steps; --u) {
    for (;;) {
      gui_internal::CircleWalk next = last;
      gui_internal::circle_step(&next);
      if (next.x >= steps || next.y < u) break;
      last = next;
    }
    column(u, last.x);
  }
}

}  // namespace

static bool draw_circle_on(const CanvasDesc& c, const CanvasLog& log, uint16_t xCenter,
                           uint16_t yCenter, uint16_t radius, uint16_t color, FillMode fill,
                           uint32_t width) {
  if (beyond_canvas(c, xCenter, yCenter)) {
    if (log) log("circle center point out of screen area");
    return false;
  }
  Mapping m;
  // Fill values other than the two draw nothing (the rectangle draws its outline instead).
  if ((fill != SHAPE_OUTLINE && fill != SHAPE_FILLED) || width == 0 || !canvas_mapping(c, &m)) {
    return true;
  }

  const int64_t lowest = -static_cast<int64_t>(radius) - 1;  // pixels reach 1 + radius back
  if (fill == SHAPE_FILLED && width == 1 && xCenter + radius <= kWrap - 1 &&
      yCenter + radius <= kWrap - 1 && xCenter + lowest >= m.limitX - kWrap &&
      yCenter + lowest >= m.limitY - kWrap) {
    filled_disc(m, xCenter, yCenter, radius, color);
    return true;
  }

  // Each of the eight dots (or runs, filled) of a step has one coordinate at distance x from
  // the centre. A step whose four such positions all fail the entry test draws nothing, and
  // past the last step where one passes, the walk can stop.
  const int64_t cx = xCenter;
  const int64_t cy = yCenter;
  const StepWindow right = step_window(xCenter, +1, c.Width);
  const StepWindow left = step_window(xCenter, -1, c.Width);
  const StepWindow below = step_window(yCenter, +1, c.Height);
  const StepWindow above = step_window(yCenter, -1, c.Height);
  // The walk ends before its x passes y, so x never exceeds radius / sqrt(2); checked for every
  // radius, its last step is at most floor(radius / sqrt(2)), one below this bound.
  const auto mostStep = static_cast<int32_t>(std::sqrt(radius * (radius / 2.0))) + 1;
  const int32_t lastStep =
      std::max(std::max(last_within(right, mostStep), last_within(left, mostStep)),
               std::max(last_within(below, mostStep), last_within(above, mostStep)));

  gui_internal::CircleWalk w = gui_internal::circle_walk(radius);
  for (; w.y > w.x && w.x <= lastStep; gui_internal::circle_step(&w)) {
    const int32_t x = w.x;
    const int32_t y = w.y;
    const bool r = holds(right, x);
    const bool l = holds(left, x);
    const bool b = holds(below, x);
    const bool a = holds(above, x);
    if (fill == SHAPE_OUTLINE) {
      if (r) dot(m, cx + x, cy + y, color, width);
      if (b) dot(m, cx + y, cy + x, color, width);
      if (l) dot(m, cx - x, cy + y, color, width);
      if (b) dot(m, cx - y, cy + x, color, width);
      if (l) dot(m, cx - x, cy - y, color, width);
      if (a) dot(m, cx - y, cy - x, color, width);
      if (r) dot(m, cx + x, cy - y, color, width);
      if (a) dot(m, cx + y, cy - x, color, width);
    } else {
      // The dots for s from x to y in the eight directions, as blocks: in column cx + x they
      // run from cy + x to cy + y and from cy - y to cy - x. The rows between are dots of the
      // earlier steps (row cy + x' holds cx - y' .. cx + y' for each x' < x, and y' >= y > x),
      // so the column can be drawn from cy - y to cy + y in one block; so can the rows.
      const uint64_t across = 2 * static_cast<uint64_t>(y) + 1;
      if (r) dot_block(m, cx + x, 1, cy - y, across, color, width);
      if (l && x != 0) dot_block(m, cx - x, 1, cy - y, across, color, width);
      if (b) dot_block(m, cx - y, across, cy + x, 1, color, width);
      if (a && x != 0) dot_block(m, cx - y, across, cy - x, 1, color, width);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Text and numbers

namespace {

constexpr char kDigits[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};

// The 8 bytes from p as one word with the first byte on top, the buffer's bit order, and
// back: one load or store, turned round on a little-endian host; byte by byte where the
// compiler does not say the byte order.
inline uint64_t load_word(const uint8_t* p) {
  uint64_t v = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(&v, p, 8);
  v = __builtin_bswap64(v);
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  std::memcpy(&v, p, 8);
#else
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
#endif
  return v;
}
inline void store_word(uint8_t* p, uint64_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  std::memcpy(p, &v, 8);
#else
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
#endif
}

// Writes a run of up to 56 pixels into a buffer row from bit X on: the run's pixel i is bit
// 63 - i of ink (set: foreground) and of cover (set: part of the run; ink lies inside it).
// Without a painted background only the ink is written. The run lies in at most 8 bytes; where
// 8 bytes fit before the buffer's end they go as one word (bytes past the run, in this row or
// the next, are written back as they were), else byte by byte.
inline void put_word(uint8_t* row, int32_t X, uint64_t ink, uint64_t cover, uint8_t foreground,
                     uint8_t background, bool painted, const uint8_t* end) {
  const int shift = X % 8;
  ink >>= shift;
  cover >>= shift;
  uint8_t* p = row + X / 8;
  if (end - p >= 8) {
    const uint64_t mask = painted ? cover : ink;
    const uint64_t value = (ink & (foreground * 0x0101010101010101ull)) |
                           (~ink & (background * 0x0101010101010101ull));
    const uint64_t old = load_word(p);
    store_word(p, old ^ ((old ^ value) & mask));
    return;
  }
  for (int i = 0; cover != 0; ++i, ink <<= 8, cover <<= 8) {
    const auto in = static_cast<uint8_t>(ink >> 56);
    const auto on = static_cast<uint8_t>(cover >> 56);
    const uint8_t mask = painted ? on : in;
    const uint8_t value = static_cast<uint8_t>((in & foreground) | (~in & background));
    p[i] = static_cast<uint8_t>(p[i] ^ ((p[i] ^ value) & mask));
  }
}

// Transposes an 8 x 8 bit block: byte i (from the most significant) is row i, its bit 7 - j
// column j; afterwards byte j holds column j the same way.
inline uint64_t transpose8(uint64_t v) {
  uint64_t t = (v ^ (v >> 7)) & 0x00AA00AA00AA00AAull;
  v = v ^ t ^ (t << 7);
  t = (v ^ (v >> 14)) & 0x0000CCCC0000CCCCull;
  v = v ^ t ^ (t << 14);
  t = (v ^ (v >> 28)) & 0x00000000F0F0F0F0ull;
  return v ^ t ^ (t << 28);
}

constexpr int32_t kWordCell = 56;  // the largest glyph side the word path takes

// The bits of a word in the opposite order.
inline uint64_t reversed(uint64_t v) {
  v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
  v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
  v = ((v >> 4) & 0x0F0F0F0F0F0F0F0Full) | ((v & 0x0F0F0F0F0F0F0F0Full) << 4);
  v = ((v >> 8) & 0x00FF00FF00FF00FFull) | ((v & 0x00FF00FF00FF00FFull) << 8);
  v = ((v >> 16) & 0x0000FFFF0000FFFFull) | ((v & 0x0000FFFF0000FFFFull) << 16);
  return (v >> 32) | (v << 32);
}

// A run of n pixels from canvas coordinate c on, along the canvas axis that runs along buffer
// X: where that axis is turned round, the run goes leftwards from lastX - c, so it is written
// from its other end with its bits reversed.
inline void put_run(const Mapping& m, uint8_t* row, int32_t c, int32_t n, uint64_t ink,
                    uint64_t cover, uint8_t foreground, uint8_t background, bool painted,
                    const uint8_t* end) {
  if (m.flipX) {
    put_word(row, m.lastX - (c + n - 1), reversed(ink) << (64 - n), cover, foreground, background,
             painted, end);
  } else {
    put_word(row, c, ink, cover, foreground, background, painted, end);
  }
}

// The cell of a glyph, clipped to glyph columns k0..k1 and rows r0..r1, written a word at a
// time. A glyph row runs along buffer X unless the canvas is turned; then each glyph column is
// one buffer row, and the glyph is transposed in 8 x 8 blocks first.
void glyph_words(const Mapping& m, const uint8_t* glyph, uint32_t rowBytes, int32_t x, int32_t y,
                 Span ks, Span rs, uint8_t foreground, uint8_t background, bool painted) {
  const int32_t nk = ks.hi - ks.lo + 1;
  const int32_t nr = rs.hi - rs.lo + 1;
  // Each visible glyph row as a word, column ks.lo in the top bit.
  uint64_t rowWords[kWordCell];
  for (int32_t t = 0; t < nr; ++t) {
    const uint8_t* row = glyph + static_cast<uint32_t>(rs.lo + t) * rowBytes;
    uint64_t w = 0;
    for (uint32_t j = 0; j < rowBytes; ++j) w |= static_cast<uint64_t>(row[j]) << (56 - 8 * j);
    rowWords[t] = (w << ks.lo) & (~0ull << (64 - nk));
  }
  const uint32_t stride = m.stride;
  const uint8_t* const end = m.buffer + stride * m.rows;
  if (!m.swap) {
    const uint64_t cover = ~0ull << (64 - nk);
    for (int32_t t = 0; t < nr; ++t) {
      const int32_t cy = y + rs.lo + t;
      const int32_t Y = m.flipY ? m.lastY - cy : cy;
      put_run(m, m.buffer + static_cast<uint32_t>(Y) * stride, x + ks.lo, nk, rowWords[t], cover,
              foreground, background, painted, end);
    }
    return;
  }
  // Eight glyph columns at a time: transpose their 8 x 8 blocks, then write each column.
  const uint64_t cover = ~0ull << (64 - nr);
  for (int32_t c = 0; c < nk; c += 8) {
    uint64_t columns[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int32_t g = 0; g < nr; g += 8) {
      uint64_t block = 0;
      for (int32_t i = 0; i < 8 && g + i < nr; ++i) {
        block |= ((rowWords[g + i] >> (56 - c)) & 0xFF) << (56 - 8 * i);
      }
      if (block == 0) continue;
      block = transpose8(block);
      for (int32_t j = 0; j < 8; ++j) columns[j] |= ((block >> (56 - 8 * j)) & 0xFF) << (56 - g);
    }
    for (int32_t j = 0; j < 8 && c + j < nk; ++j) {
      if (!painted && columns[j] == 0) continue;
      const int32_t cx = x + ks.lo + c + j;
      const int32_t Y = m.flipY ? m.lastY - cx : cx;
      put_run(m, m.buffer + static_cast<uint32_t>(Y) * stride, y + rs.lo, nr, columns[j], cover,
              foreground, background, painted, end);
    }
  }
}

// The ink of glyph columns k0..k1 of one glyph row, canvas pixels (cx0 + k - k0, cy), all
// reaching the buffer. Only set bits are visited. Along the row, one buffer coordinate stays
// fixed, so each ink pixel is one step from the previous: a bit when the row runs along buffer
// X, a buffer row when it runs along buffer Y (as on the demo's canvas).
void ink_run(const Mapping& m, const uint8_t* row, int32_t k0, int32_t k1, int32_t cx0, int32_t cy,
             uint8_t fill) {
  const uint32_t stride = m.stride;
  // Buffer position of the cell column k0, and the step per column.
  int32_t X;
  int32_t Y;
  int32_t stepX = 0;
  int32_t stepY = 0;
  if (m.swap) {
    X = m.flipX ? m.lastX - cy : cy;
    Y = m.flipY ? m.lastY - cx0 : cx0;
    stepY = m.flipY ? -1 : 1;
  } else {
    X = m.flipX ? m.lastX - cx0 : cx0;
    Y = m.flipY ? m.lastY - cy : cy;
    stepX = m.flipX ? -1 : 1;
  }
  uint8_t* const buffer = m.buffer;
  for (int32_t j = k0 / 8; j <= k1 / 8; ++j) {
    // The byte's ink bits, those outside k0..k1 masked off; bit 7 is column 8 * j.
    uint32_t bits = row[j];
    if (j == k0 / 8) bits &= 0xFFu >> (k0 % 8);
    if (j == k1 / 8) bits &= 0xFFu << (7 - k1 % 8);
    while (bits != 0) {
      const int b = 31 - __builtin_clz(bits);  // the leftmost remaining column
      bits &= ~(1u << b);
      const int32_t dk = j * 8 + 7 - b - k0;
      const int32_t bx = X + stepX * dk;
      const int32_t by = Y + stepY * dk;
      uint8_t& byte = buffer[static_cast<uint32_t>(by) * stride + static_cast<uint32_t>(bx) / 8];
      const uint8_t mask = static_cast<uint8_t>(0x80u >> (bx % 8));
      byte = static_cast<uint8_t>(byte ^ ((byte ^ fill) & mask));
    }
  }
}

}  // namespace

static void draw_char_on(const CanvasDesc& c, uint16_t x, uint16_t y, uint8_t character,
                         const FontDesc* font, uint16_t background, uint16_t foreground) {
  Mapping m;
  if (beyond_canvas(c, x, y) || !canvas_mapping(c, &m)) return;

  const uint16_t width = font->GlyphWidth;
  const uint16_t height = font->GlyphHeight;
  const bool painted = background != gui_internal::kTransparent;
  uint32_t rowBytes;
  const uint8_t* glyph = gui_internal::glyph_of(font, character, &rowBytes);
  // Only the rows and columns of the cell that reach the buffer are read.
  Span cols[2];
  Span rows[2];
  const int ncols = wrapped_spans(x, width, m.limitX, cols);
  const int nrows = wrapped_spans(y, height, m.limitY, rows);
  if (ncols == 0 || nrows == 0) return;
  const uint8_t fill = foreground != 0 ? 0xFF : 0x00;

  // A cell that does not wrap round the 16-bit coordinates, of a usual size: whole words at a
  // time, background and ink in one pass.
  if (glyph != nullptr && x + width <= kWrap && y + height <= kWrap && width <= kWordCell &&
      height <= kWordCell) {
    glyph_words(m, glyph, rowBytes, x, y, {cols[0].lo - x, cols[0].hi - x},
                {rows[0].lo - y, rows[0].hi - y}, fill, background != 0 ? 0xFF : 0x00, painted);
    return;
  }

  // Otherwise a painted background is the whole cell and the ink goes over it. No two pixels
  // of a cell share a bit of the buffer, so this gives the same picture as one pass.
  if (painted) fill_wrapped(m, x, width, y, height, background);
  if (glyph == nullptr) return;
  for (int ri = 0; ri < nrows; ++ri) {
    for (int32_t cy = rows[ri].lo; cy <= rows[ri].hi; ++cy) {
      const uint8_t* row = glyph + static_cast<uint32_t>((cy - y) & (kWrap - 1)) * rowBytes;
      for (int ci = 0; ci < ncols; ++ci) {
        const int32_t k0 = (cols[ci].lo - x) & (kWrap - 1);
        ink_run(m, row, k0, k0 + cols[ci].hi - cols[ci].lo, cols[ci].lo, cy, fill);
      }
    }
  }
}

static void draw_str_on(const CanvasDesc& c, uint16_t x, uint16_t y, const char* text,
                        const FontDesc* font, uint16_t background, uint16_t foreground) {
  gui_internal::walk_str(c, x, y, text, font, [&](uint16_t cx, uint16_t cy, uint8_t ch) {
    draw_char_on(c, cx, cy, ch, font, background, foreground);
  });
}

static void draw_num_on(const CanvasDesc& c, uint16_t x, uint16_t y, int32_t value,
                        const FontDesc* font, uint16_t background, uint16_t foreground) {
  if (beyond_canvas(c, x, y)) return;

  // The magnitude in unsigned arithmetic, so that INT32_MIN needs no positive counterpart.
  uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  char reversed[10];  // ten digits hold any 32-bit magnitude
  int count = 0;
  do {
    reversed[count++] = kDigits[magnitude % 10];
    magnitude /= 10;
  } while (magnitude != 0);

  char text[12];  // sign, ten digits, terminator
  int n = 0;
  if (value < 0) text[n++] = '-';
  while (count > 0) text[n++] = reversed[--count];
  text[n] = '\0';
  draw_str_on(c, x, y, text, font, background, foreground);
}

static void draw_time_on(const CanvasDesc& c, uint16_t x, uint16_t y, const TimeDesc& time,
                         const FontDesc* font, uint16_t background, uint16_t foreground) {
  const uint32_t w = font->GlyphWidth;
  // Each field is drawn modulo 100, so its tens digit always exists.
  const auto tens = [](uint8_t v) { return kDigits[v / 10 % 10]; };
  const auto units = [](uint8_t v) { return kDigits[v % 10]; };
  const struct {
    uint32_t offset;
    char c;
  } cells[8] = {
      {0, tens(time.Hour)},
      {w, units(time.Hour)},
      {w + w / 4 + w / 2, ':'},
      {2 * w + w / 2, tens(time.Min)},
      {3 * w + w / 2, units(time.Min)},
      {4 * w + w / 2 - w / 4, ':'},
      {5 * w, tens(time.Sec)},
      {6 * w, units(time.Sec)},
  };
  for (const auto& cell : cells) {
    draw_char_on(c, u16(x + cell.offset), y, static_cast<uint8_t>(cell.c), font, background,
                 foreground);
  }
}

// The members: the operations on this view's record.

void CanvasView::set_pixel(uint16_t x, uint16_t y, uint16_t color) {
  set_pixel_on(*d_, x, y, color);
}
void CanvasView::clear(uint16_t color) { clear_on(*d_, color); }
void CanvasView::clear_window(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                              uint16_t color) {
  clear_window_on(*d_, xStart, yStart, xEnd, yEnd, color);
}
void CanvasView::draw_bitmap(const uint8_t* source) { draw_bitmap_on(*d_, source); }
void CanvasView::draw_point(uint16_t x, uint16_t y, uint16_t color, uint32_t size,
                            PointStyle style) {
  draw_point_on(*d_, x, y, color, size, style);
}
void CanvasView::draw_line(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                           uint16_t color, uint32_t width, LineStyle style) {
  draw_line_on(*d_, xStart, yStart, xEnd, yEnd, color, width, style);
}
void CanvasView::draw_rectangle(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                                uint16_t color, FillMode fill, uint32_t width) {
  draw_rectangle_on(*d_, xStart, yStart, xEnd, yEnd, color, fill, width);
}
bool CanvasView::draw_circle(uint16_t xCenter, uint16_t yCenter, uint16_t radius, uint16_t color,
                             FillMode fill, uint32_t width) {
  return draw_circle_on(*d_, log_, xCenter, yCenter, radius, color, fill, width);
}
void CanvasView::draw_char(uint16_t x, uint16_t y, uint8_t character, const FontDesc* font,
                           uint16_t background, uint16_t foreground) {
  draw_char_on(*d_, x, y, character, font, background, foreground);
}
void CanvasView::draw_str(uint16_t x, uint16_t y, const char* text, const FontDesc* font,
                          uint16_t background, uint16_t foreground) {
  draw_str_on(*d_, x, y, text, font, background, foreground);
}
void CanvasView::draw_num(uint16_t x, uint16_t y, int32_t value, const FontDesc* font,
                          uint16_t background, uint16_t foreground) {
  draw_num_on(*d_, x, y, value, font, background, foreground);
}
void CanvasView::draw_time(uint16_t x, uint16_t y, const TimeDesc& time, const FontDesc* font,
                           uint16_t background, uint16_t foreground) {
  draw_time_on(*d_, x, y, time, font, background, foreground);
}

}  // namespace epd29

// ---------------------------------------------------------------------------------------------
// The fixed C names: the same operations on the default canvas, the record Image, with a log
// hook of its own. They read Image as directly as they did before there were objects.

namespace {

// The demo's line, as the library printed it before it had hooks.
void print_message(const char* message) { std::printf("ERR:%s!\r\n", message); }

// The default canvas's hook: made on first use and never destroyed, so that the C names work
// from anywhere until the program ends.
epd29::CanvasLog& default_log() {
  static auto* log = new epd29::CanvasLog(print_message);
  return *log;
}

}  // namespace

void Gui_SetLog(GuiLogFn fn, void* context) {
  if (fn == nullptr) {
    default_log() = print_message;
  } else {
    default_log() = [fn, context](const char* message) { fn(context, message); };
  }
}

void Image_Init(uint8_t* buffer, uint16_t width, uint16_t height, uint16_t rotate, uint16_t color) {
  Image = epd29::canvas_record(buffer, width, height, rotate, color);
}

void Gui_SelectImage(uint8_t* buffer) { Image.Buffer = buffer; }
void Gui_SetRotate(uint16_t rotate) { epd29::CanvasView(Image).set_rotate(rotate); }
void Gui_SetMirror(uint8_t mirror) { epd29::CanvasView(Image).set_mirror(mirror); }
void Gui_SetPixel(uint16_t x, uint16_t y, uint16_t color) {
  epd29::set_pixel_on(Image, x, y, color);
}
void Gui_Clear(uint16_t color) { epd29::clear_on(Image, color); }
void Gui_ClearWindows(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                      uint16_t color) {
  epd29::clear_window_on(Image, xStart, yStart, xEnd, yEnd, color);
}
void Gui_DrawBitMap(const uint8_t* source) { epd29::draw_bitmap_on(Image, source); }
void Gui_Draw_Point(uint16_t x, uint16_t y, uint16_t color, uint32_t size, PointStyle style) {
  epd29::draw_point_on(Image, x, y, color, size, style);
}
void Gui_Draw_Line(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd, uint16_t color,
                   uint32_t width, LineStyle style) {
  epd29::draw_line_on(Image, xStart, yStart, xEnd, yEnd, color, width, style);
}
void Gui_Draw_Rectangle(uint16_t xStart, uint16_t yStart, uint16_t xEnd, uint16_t yEnd,
                        uint16_t color, FillMode fill, uint32_t width) {
  epd29::draw_rectangle_on(Image, xStart, yStart, xEnd, yEnd, color, fill, width);
}
void Gui_Draw_Circle(uint16_t xCenter, uint16_t yCenter, uint16_t radius, uint16_t color,
                     FillMode fill, uint32_t width) {
  epd29::draw_circle_on(Image, default_log(), xCenter, yCenter, radius, color, fill, width);
}
void Gui_Draw_Char(uint16_t x, uint16_t y, uint8_t character, const FontDesc* font,
                   uint16_t background, uint16_t foreground) {
  epd29::draw_char_on(Image, x, y, character, font, background, foreground);
}
void Gui_Draw_Str(uint16_t x, uint16_t y, const char* text, const FontDesc* font,
                  uint16_t background, uint16_t foreground) {
  epd29::draw_str_on(Image, x, y, text, font, background, foreground);
}
void Gui_Draw_Num(uint16_t x, uint16_t y, int32_t value, const FontDesc* font, uint16_t background,
                  uint16_t foreground) {
  epd29::draw_num_on(Image, x, y, value, font, background, foreground);
}
void Gui_draw_time(uint16_t x, uint16_t y, const TimeDesc* time, const FontDesc* font,
                   uint16_t background, uint16_t foreground) {
  epd29::draw_time_on(Image, x, y, *time, font, background, foreground);
}
