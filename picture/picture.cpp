// Fitting, resampling in linear light, dithering to 1 bit, the panel's frame image and PNG
// output of the picture pipeline.
#include "picture/picture.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "gui/canvas.h"
#include "gui/epd_gui.h"
#include "picture/classify.h"
#include "util/files.h"

namespace picture {

namespace {

struct Named {
  const char* name;
  int value;
};
constexpr Named kFits[] = {
    {"contain", int(Fit::Contain)}, {"cover", int(Fit::Cover)}, {"stretch", int(Fit::Stretch)}};
constexpr Named kDithers[] = {
    {"fs", int(Dither::FloydSteinberg)}, {"atkinson", int(Dither::Atkinson)},
    {"ordered", int(Dither::Ordered)},   {"threshold", int(Dither::Threshold)},
    {"auto", int(Dither::Auto)},         {"refined", int(Dither::Refined)}};
constexpr Named kGravities[] = {
    {"attention", int(Gravity::Attention)}, {"center", int(Gravity::Center)},
    {"north", int(Gravity::North)},         {"south", int(Gravity::South)},
    {"east", int(Gravity::East)},           {"west", int(Gravity::West)}};
constexpr Named kScales[] = {
    {"auto", int(Scale::Auto)}, {"smooth", int(Scale::Smooth)}, {"sharp", int(Scale::Sharp)}};

template <std::size_t N>
bool find(const Named (&table)[N], const std::string& name, int& value) {
  for (const Named& entry : table) {
    if (name == entry.name) {
      value = entry.value;
      return true;
    }
  }
  return false;
}

template <std::size_t N>
const char* name_of(const Named (&table)[N], int value) {
  for (const Named& entry : table) {
    if (entry.value == value) return entry.name;
  }
  return "?";
}

// The contributions of source samples to each destination sample along one axis: the
// destination's n samples cover the source span [from, from + span).
struct Taps {
  std::vector<int> first;     // per destination sample: its first source index
  std::vector<int> count;     // and how many follow
  std::vector<float> weight;  // count weights each, `stride` apart
  int stride = 0;
};

// Catmull-Rom: interpolating (it passes through the samples) and sharp when enlarging.
float catmull_rom(float t) {
  t = std::fabs(t);
  if (t < 1) return 1.5f * t * t * t - 2.5f * t * t + 1;
  if (t < 2) return -0.5f * t * t * t + 2.5f * t * t - 4 * t + 2;
  return 0;
}

Taps make_taps(int source_size, double from, double span, int n, bool sharp) {
  Taps taps;
  const double step = span / n;  // source samples per destination sample
  if (sharp) {
    // Nearest neighbour: each destination sample is the source sample its centre falls in.
    taps.stride = 1;
    taps.first.resize(n);
    taps.count.assign(n, 1);
    taps.weight.assign(n, 1.0f);
    for (int i = 0; i < n; i++) {
      const int j = static_cast<int>(std::floor(from + (i + 0.5) * step));
      taps.first[i] = std::max(0, std::min(source_size - 1, j));
    }
    return taps;
  }
  if (step >= 1.0) {
    // Shrinking: each destination sample is the average of the source area it covers.
    taps.stride = static_cast<int>(std::ceil(step)) + 2;
  } else {
    taps.stride = 4;
  }
  taps.first.resize(n);
  taps.count.resize(n);
  taps.weight.assign(static_cast<std::size_t>(n) * taps.stride, 0.0f);
  for (int i = 0; i < n; i++) {
    float* w = &taps.weight[static_cast<std::size_t>(i) * taps.stride];
    if (step >= 1.0) {
      const double a = from + i * step, b = a + step;
      const int j0 = std::max(0, static_cast<int>(std::floor(a)));
      const int j1 = std::min(source_size - 1, static_cast<int>(std::ceil(b)) - 1);
      double total = 0;
      int k = 0;
      for (int j = j0; j <= j1 && k < taps.stride; j++, k++) {
        const double overlap = std::min(b, j + 1.0) - std::max(a, double(j));
        w[k] = static_cast<float>(std::max(0.0, overlap));
        total += w[k];
      }
      if (k == 0 || total <= 0) {  // a sliver past the last sample: take the edge
        taps.first[i] = std::max(0, std::min(source_size - 1, j0));
        taps.count[i] = 1;
        w[0] = 1;
        continue;
      }
      for (int m = 0; m < k; m++) w[m] = static_cast<float>(w[m] / total);
      taps.first[i] = j0;
      taps.count[i] = k;
    } else {
      const double centre = from + (i + 0.5) * step - 0.5;
      const int base = static_cast<int>(std::floor(centre)) - 1;
      // Samples beyond the edge repeat the edge: fold their weights onto it.
      const int lo = std::max(0, std::min(source_size - 1, base));
      const int hi = std::max(0, std::min(source_size - 1, base + 3));
      taps.first[i] = lo;
      taps.count[i] = hi - lo + 1;
      for (int k = 0; k < 4; k++) {
        const int j = std::max(0, std::min(source_size - 1, base + k));
        w[j - lo] += catmull_rom(static_cast<float>(centre - (base + k)));
      }
    }
  }
  return taps;
}

// One pass along `rows` rows of `in` (`stride` samples apart): out is rows x width. The taps'
// source indices are counted from `first`.
void pass_across(const float* in, std::size_t stride, int rows, const Taps& tx, int first,
                 int width, float* out) {
  for (int y = 0; y < rows; y++) {
    const float* src = in + y * stride - first;
    float* dst = out + static_cast<std::size_t>(y) * width;
    for (int i = 0; i < width; i++) {
      const float* wt = &tx.weight[static_cast<std::size_t>(i) * tx.stride];
      const float* s = src + tx.first[i];
      float sum = 0;
      for (int k = 0; k < tx.count[i]; k++) sum += wt[k] * s[k];
      dst[i] = sum;
    }
  }
}

// One pass down `columns` columns of `in` (rows `stride` samples apart, the taps' rows counted
// from `first`): out is height x columns.
void pass_down(const float* in, std::size_t stride, int columns, const Taps& ty, int first,
               int height, float* out) {
  for (int j = 0; j < height; j++) {
    const float* wt = &ty.weight[static_cast<std::size_t>(j) * ty.stride];
    float* dst = out + static_cast<std::size_t>(j) * columns;
    std::fill(dst, dst + columns, 0.0f);
    for (int k = 0; k < ty.count[j]; k++) {
      const float* src = in + static_cast<std::size_t>(ty.first[j] + k - first) * stride;
      const float weight = wt[k];
      for (int i = 0; i < columns; i++) dst[i] += weight * src[i];
    }
  }
}

// The source region [x0, x0 + w) x [y0, y0 + h) resampled to width x height: two passes, in
// the order that touches fewer samples (a tall picture shrinks down first).
Grey resample(const Grey& source, double x0, double y0, double w, double h, int width, int height,
              bool sharp) {
  const Taps tx = make_taps(source.width, x0, w, width, sharp);
  const Taps ty = make_taps(source.height, y0, h, height, sharp);
  int row_lo = source.height, row_hi = -1, col_lo = source.width, col_hi = -1;
  double taps_x = 0, taps_y = 0;
  for (int j = 0; j < height; j++) {
    row_lo = std::min(row_lo, ty.first[j]);
    row_hi = std::max(row_hi, ty.first[j] + ty.count[j] - 1);
    taps_y += ty.count[j];
  }
  for (int i = 0; i < width; i++) {
    col_lo = std::min(col_lo, tx.first[i]);
    col_hi = std::max(col_hi, tx.first[i] + tx.count[i] - 1);
    taps_x += tx.count[i];
  }
  const int rows = row_hi - row_lo + 1, columns = col_hi - col_lo + 1;
  Grey out;
  out.width = width;
  out.height = height;
  out.value.resize(static_cast<std::size_t>(width) * height);
  const std::size_t stride = static_cast<std::size_t>(source.width);
  if (rows * taps_x + taps_y * width <= columns * taps_y + height * taps_x) {
    std::vector<float> across(static_cast<std::size_t>(rows) * width);
    pass_across(&source.value[row_lo * stride], stride, rows, tx, 0, width, across.data());
    pass_down(across.data(), width, width, ty, row_lo, height, out.value.data());
  } else {
    std::vector<float> down(static_cast<std::size_t>(height) * columns);
    pass_down(&source.value[col_lo], stride, columns, ty, 0, height, down.data());
    pass_across(down.data(), columns, height, tx, col_lo, width, out.value.data());
  }
  for (float& v : out.value) v = std::min(1.0f, std::max(0.0f, v));
  return out;
}

// Turns a picture clockwise by 0, 90, 180 or 270 degrees.
Grey turn(const Grey& in, int degrees) {
  if (degrees == 0) return in;
  Grey out;
  const bool quarter = degrees == 90 || degrees == 270;
  out.width = quarter ? in.height : in.width;
  out.height = quarter ? in.width : in.height;
  out.value.resize(in.value.size());
  for (int y = 0; y < out.height; y++) {
    for (int x = 0; x < out.width; x++) {
      int sx, sy;
      if (degrees == 90) {
        sx = y, sy = in.height - 1 - x;
      } else if (degrees == 180) {
        sx = in.width - 1 - x, sy = in.height - 1 - y;
      } else {
        sx = in.width - 1 - y, sy = x;
      }
      out.value[static_cast<std::size_t>(y) * out.width + x] =
          in.value[static_cast<std::size_t>(sy) * in.width + sx];
    }
  }
  return out;
}

int clamp_size(double value, int limit) {
  return std::max(1, std::min(limit, static_cast<int>(std::lround(value))));
}

// 8 x 8 Bayer matrix: the order in which the cells of a tile turn white as the tone rises.
// Laid out so that each row holds an even spread of thresholds (its columns alternate light
// and dark instead): the long edges of the landscape view then carry no light or dark bias.
// Thresholds 1/65 .. 64/65 give 65 evenly spaced tones.
constexpr uint8_t kBayer[8][8] = {
    {0, 48, 12, 60, 3, 51, 15, 63}, {32, 16, 44, 28, 35, 19, 47, 31},
    {8, 56, 4, 52, 11, 59, 7, 55},  {40, 24, 36, 20, 43, 27, 39, 23},
    {2, 50, 14, 62, 1, 49, 13, 61}, {34, 18, 46, 30, 33, 17, 45, 29},
    {10, 58, 6, 54, 9, 57, 5, 53},  {42, 26, 38, 22, 41, 25, 37, 21},
};

float threshold_linear(int level) {
  const double v = std::max(0, std::min(255, level)) / 255.0;
  return static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

constexpr int kPrimeRows = 8;

// Error diffusion over one row buffer per kernel row: Floyd-Steinberg runs serpentine (every
// other row right to left, its kernel mirrored), Atkinson left to right as it was designed.
// `prime` rows are primed (kPrimeRows unless given); `backward_first`: Floyd-Steinberg's first
// row runs right to left.
void diffuse(const Grey& in, View& out, bool atkinson, int prime_rows = kPrimeRows,
             bool backward_first = true) {
  const int w = in.width, h = in.height;
  const int pad = 2;
  std::vector<float> err[3];
  for (auto& row : err) row.assign(static_cast<std::size_t>(w) + 2 * pad, 0.0f);
  // The first rows, mirrored, are dithered first and thrown away, so that the picture's top
  // rows start with the error a steady run would carry instead of none.
  const int prime = std::min(h, prime_rows);
  for (int r = -prime; r < h; r++) {
    const int y = r < 0 ? -1 - r : r;  // the first rows mirrored above the picture
    const bool back = !atkinson && ((r + prime) % 2 == (backward_first ? 0 : 1));
    for (int i = 0; i < w; i++) {
      const int x = back ? w - 1 - i : i;
      const int d = back ? -1 : 1;
      const float v = in.value[static_cast<std::size_t>(y) * w + x] + err[0][x + pad];
      const bool white = v >= 0.5f;
      if (r >= 0) out.white[static_cast<std::size_t>(y) * w + x] = white;
      const float e = v - (white ? 1.0f : 0.0f);
      if (atkinson) {
        const float e8 = e / 8;
        err[0][x + pad + 1] += e8;
        err[0][x + pad + 2] += e8;
        err[1][x + pad - 1] += e8;
        err[1][x + pad] += e8;
        err[1][x + pad + 1] += e8;
        err[2][x + pad] += e8;
      } else if (i > 0 && i < w - 1) {
        // Inside the row both neighbours are there: the weights' sum is 16, and dividing by
        // it is exact, as a multiplication.
        const float k = e / 16.0f;
        err[0][x + pad + d] += 7 * k;
        err[1][x + pad + d] += 1 * k;
        err[1][x + pad - d] += 3 * k;
        err[1][x + pad] += 5 * k;
      } else {
        // At the picture's edges the weights that would fall outside go to the neighbours
        // that remain, so that no light is lost there.
        const bool ahead = x + d >= 0 && x + d < w, behind = x - d >= 0 && x - d < w;
        const float sum = (ahead ? 8.0f : 0.0f) + (behind ? 3.0f : 0.0f) + 5.0f;
        const float k = e / sum;
        if (ahead) {
          err[0][x + pad + d] += 7 * k;
          err[1][x + pad + d] += 1 * k;
        }
        if (behind) err[1][x + pad - d] += 3 * k;
        err[1][x + pad] += 5 * k;
      }
    }
    std::swap(err[0], err[1]);
    std::swap(err[1], err[2]);
    std::fill(err[2].begin(), err[2].end(), 0.0f);
  }
}

// A picture blurred by a Gaussian of sigma `sigma` (to 3 sigma), edges repeated.
std::vector<float> blurred(const std::vector<float>& in, int w, int h, double sigma) {
  const int r = static_cast<int>(std::ceil(3 * sigma));
  std::vector<float> k(2 * r + 1);
  double total = 0;
  for (int i = -r; i <= r; i++)
    total += k[i + r] = static_cast<float>(std::exp(-i * i / (2 * sigma * sigma)));
  for (float& v : k) v = static_cast<float>(v / total);
  std::vector<float> across(in.size()), out(in.size());
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      float sum = 0;
      for (int i = -r; i <= r; i++)
        sum += k[i + r] * in[static_cast<std::size_t>(y) * w + std::min(w - 1, std::max(0, x + i))];
      across[static_cast<std::size_t>(y) * w + x] = sum;
    }
  }
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      float sum = 0;
      for (int i = -r; i <= r; i++)
        sum += k[i + r] *
               across[static_cast<std::size_t>(std::min(h - 1, std::max(0, y + i))) * w + x];
      out[static_cast<std::size_t>(y) * w + x] = sum;
    }
  }
  return out;
}

// Floyd-Steinberg's result hangs on where its error happens to start: the same picture
// primed with a few more or fewer rows, or run the other way first, gives other patterns of
// the same tone, some closer to the picture than others as an eye sees it. Each of a few such
// starts is plain Floyd-Steinberg; the one whose result, blurred as an eye at reading distance
// blurs it, is nearest the picture's is kept.
void diffuse_best(const Grey& in, View& out) {
  struct Start {
    int prime;
    bool backward_first;
  };
  static const Start kStarts[] = {{kPrimeRows, true}, {kPrimeRows, false}, {4, true},
                                  {4, false},         {16, true},          {16, false}};
  constexpr double kSeen = 1.5;  // the blur of an eye at reading distance, in pixels
  constexpr double kClearlyNearer = 0.02;
  const std::vector<float> target = blurred(in.value, in.width, in.height, kSeen);
  double best = std::numeric_limits<double>::infinity();
  View trial = out;
  std::vector<float> light(in.value.size());
  for (const Start& start : kStarts) {
    diffuse(in, trial, false, start.prime, start.backward_first);
    for (std::size_t i = 0; i < light.size(); i++) light[i] = trial.white[i] ? 1.0f : 0.0f;
    const std::vector<float> seen = blurred(light, in.width, in.height, kSeen);
    double error = 0;
    for (std::size_t i = 0; i < seen.size(); i++)
      error += double(seen[i] - target[i]) * (seen[i] - target[i]);
    // Another start only where it is clearly nearer: a picture changed a little then keeps its
    // pattern, and partial updates of it stay small.
    if (error < best * (1 - kClearlyNearer)) best = error, out.white = trial.white;
  }
}

// Direct binary search over a dithered picture: the error it minimises is the squared
// difference between the 1-bit picture and the original as an eye sees them, through a
// Gaussian of kEyeSigma pixels (the tone) plus kDetailWeight times that through one of
// kDetailSigma (the fine detail, so that the tone is not bought with it). For that error,
// flipping pixel p by a (+1 black to white, -1 back) changes it by a^2 c(0) + 2 a ce(p), and
// swapping p and q by the sum of both plus 2 a_p a_q c(p - q), where c is the filters'
// autocorrelation and ce the error filtered by c, kept up to date as changes are taken. A pass
// visits every pixel; passes stop when almost nothing changes.
constexpr double kEyeSigma = 1.5;
constexpr double kDetailSigma = 0.8;
constexpr double kDetailWeight = 0.15;
constexpr int kEyePasses = 2;

// The autocorrelation of a normalised Gaussian of `sigma` (taken to 3 sigma), along one axis,
// `r` taps a side: beyond that it is left out.
std::vector<float> gaussian_autocorrelation(double sigma, int r) {
  const int gr = static_cast<int>(std::ceil(3 * sigma));
  std::vector<double> g(2 * gr + 1);
  double total = 0;
  for (int i = -gr; i <= gr; i++) total += g[i + gr] = std::exp(-i * i / (2 * sigma * sigma));
  for (double& v : g) v /= total;
  std::vector<float> c1(2 * r + 1, 0.0f);
  for (int i = -gr; i <= gr; i++) {
    for (int j = -gr; j <= gr; j++) {
      if (std::abs(i + j) <= r) c1[i + j + r] += static_cast<float>(g[i + gr] * g[j + gr]);
    }
  }
  return c1;
}

// n outputs, each the sum of `count` taps times the samples `step` apart from its own place
// in `src`, summed from the first tap up, starting from 0. A block of outputs keeps its sums
// in registers over all the taps (lanes the compiler can spread over vectors, in runs of 8
// that it unrolls whole), so that no sum is stored and loaded again between taps; each is the
// very sum it would be alone.
void tap_sums(const float* src, std::ptrdiff_t step, const float* taps, int count, int n,
              float* dst) {
  constexpr int kRun = 8;
  int x = 0;
  for (; x + 2 * kRun <= n; x += 2 * kRun) {
    float first[kRun] = {}, second[kRun] = {};
    const float* s = src + x;
    for (int k = 0; k < count; k++, s += step) {
      const float tap = taps[k];
      for (int j = 0; j < kRun; j++) first[j] += tap * s[j];
      for (int j = 0; j < kRun; j++) second[j] += tap * s[kRun + j];
    }
    for (int j = 0; j < kRun; j++) dst[x + j] = first[j], dst[x + kRun + j] = second[j];
  }
  for (; x + kRun <= n; x += kRun) {
    float sum[kRun] = {};
    const float* s = src + x;
    for (int k = 0; k < count; k++, s += step) {
      const float tap = taps[k];
      for (int j = 0; j < kRun; j++) sum[j] += tap * s[j];
    }
    for (int j = 0; j < kRun; j++) dst[x + j] = sum[j];
  }
  for (; x < n; x++) {
    float sum = 0;
    const float* s = src + x;
    for (int k = 0; k < count; k++, s += step) sum += taps[k] * *s;
    dst[x] = sum;
  }
}

// The separable filter `c1` (2 r + 1 taps) over `in`, edges left out: each output sums its
// taps from the lowest up.
std::vector<float> filter2(const std::vector<float>& in, int w, int h, const std::vector<float>& c1,
                           int r) {
  std::vector<float> across(in.size()), out(in.size());
  for (int y = 0; y < h; y++) {
    const float* src = &in[static_cast<std::size_t>(y) * w];
    float* dst = &across[static_cast<std::size_t>(y) * w];
    // Near the ends of the row some taps fall outside: each such output has its own.
    const int inner_from = std::min(r, w), inner_to = std::max(inner_from, w - r);
    for (int x = 0; x < w; x++) {
      if (x == inner_from) x = inner_to;
      if (x >= w) break;
      const int lo = std::max(-r, -x), hi = std::min(r, w - 1 - x);
      tap_sums(src + x + lo, 1, &c1[lo + r], hi - lo + 1, 1, dst + x);
    }
    if (inner_to > inner_from)
      tap_sums(src + inner_from - r, 1, c1.data(), 2 * r + 1, inner_to - inner_from,
               dst + inner_from);
  }
  for (int y = 0; y < h; y++) {
    const int lo = std::max(-r, -y), hi = std::min(r, h - 1 - y);
    tap_sums(&across[static_cast<std::size_t>(y + lo) * w], w, &c1[lo + r], hi - lo + 1, w,
             &out[static_cast<std::size_t>(y) * w]);
  }
  return out;
}

// The autocorrelation is a Gaussian of sigma * sqrt(2): past 3.3 of those (8 pixels for
// kEyeSigma) it is below half a percent of its peak, and each taken change updates
// (2 kReach + 1)^2 values.
constexpr int kReach = 8;
constexpr int kSide = 2 * kReach + 1;

// dst[i] += a * row[i] over N values (a whole row of the kernel, its length known here so that
// the loop is laid out over vector lanes once), or over n where the window is cut by an edge.
template <int N>
void add_row(float* __restrict dst, const float* __restrict row, float a) {
  for (int i = 0; i < N; i++) dst[i] += a * row[i];
}
void add_row(float* __restrict dst, const float* __restrict row, float a, int n) {
  for (int i = 0; i < n; i++) dst[i] += a * row[i];
}

void refine(const Grey& in, View& out) {
  const int w = in.width, h = in.height;
  if (w < 2 || h < 2) return;
  const int r = kReach;
  assert(r == static_cast<int>(std::ceil(3.3 * kEyeSigma * std::sqrt(2.0))));
  const std::vector<float> tone = gaussian_autocorrelation(kEyeSigma, r);
  const std::vector<float> detail = gaussian_autocorrelation(kDetailSigma, r);
  const int side = 2 * r + 1;
  std::vector<float> c(static_cast<std::size_t>(side) * side);
  for (int dy = -r; dy <= r; dy++) {
    for (int dx = -r; dx <= r; dx++) {
      c[(dy + r) * side + dx + r] = static_cast<float>(
          tone[dx + r] * tone[dy + r] + kDetailWeight * detail[dx + r] * detail[dy + r]);
    }
  }
  auto cat = [&](int dx, int dy) {
    return std::abs(dx) > r || std::abs(dy) > r ? 0.0f : c[(dy + r) * side + dx + r];
  };
  const float c0 = cat(0, 0);
  std::vector<float> e(in.value.size());
  for (std::size_t i = 0; i < e.size(); i++) e[i] = (out.white[i] ? 1.0f : 0.0f) - in.value[i];
  std::vector<float> ce = filter2(e, w, h, tone, r);
  const std::vector<float> fine = filter2(e, w, h, detail, r);
  for (std::size_t i = 0; i < ce.size(); i++) ce[i] += static_cast<float>(kDetailWeight) * fine[i];
  // The error itself is not needed past the filters: only its filtered form is kept up to
  // date. Each row's span is found once, and runs as one plain loop the compiler can spread
  // over vector lanes (a is 1 or -1, so each product is exact and each sum as before).
  auto change = [&](int x, int y, float a) {
    const int x0 = std::max(0, x - r), span = std::min(w - 1, x + r) - x0 + 1;
    const int y0 = std::max(0, y - r), y1 = std::min(h - 1, y + r);
    for (int yy = y0; yy <= y1; yy++) {
      // The kernel's row is indexed from the window's own column, never from before the start
      // of the kernel (a pointer there is undefined, and the fuzzer's sanitizer stops on it).
      const float* row = &c[static_cast<std::size_t>(yy - y + r) * side + (x0 - x + r)];
      float* dst = &ce[static_cast<std::size_t>(yy) * w + x0];
      if (span == kSide)
        add_row<kSide>(dst, row, a);
      else
        add_row(dst, row, a, span);
    }
  };
  // The eight neighbours a pixel may swap with, in the order they are tried, and twice the
  // kernel at each: the first best change wins, so the order is part of the result.
  struct Neighbour {
    int dx, dy;
    float twice_c;
  };
  Neighbour around[8];
  int count = 0;
  for (int dy = -1; dy <= 1; dy++) {
    for (int dx = -1; dx <= 1; dx++) {
      if (dx != 0 || dy != 0) around[count++] = Neighbour{dx, dy, 2 * cat(dx, dy)};
    }
  }
  // The largest kernel among the neighbours across and down, and among the diagonal ones.
  float most_across = 0, most_diagonal = 0;
  for (const Neighbour& n : around) {
    float& most = n.dx == 0 || n.dy == 0 ? most_across : most_diagonal;
    most = std::max(most, n.twice_c);
  }
  // Added to a neighbour's change: nothing where it can swap, infinity where it is of the
  // same colour (adding 0 leaves the sum as it was).
  const float bar[2] = {0.0f, std::numeric_limits<float>::infinity()};
  std::ptrdiff_t offset[8];
  for (int k = 0; k < 8; k++)
    offset[k] = static_cast<std::ptrdiff_t>(around[k].dy) * w + around[k].dx;
  const uint8_t* white = out.white.data();
  for (int pass = 0; pass < kEyePasses; pass++) {
    std::size_t changed = 0;
    for (int y = 0; y < h; y++) {
      const bool inner_row = y > 0 && y < h - 1;
      for (int x = 0; x < w; x++) {
        const std::size_t p = static_cast<std::size_t>(y) * w + x;
        const uint8_t wp = white[p];
        const float ap = wp ? -1.0f : 1.0f;
        const float flip = 2 * ap * ce[p];
        float best = c0 + flip;  // the flip alone
        // A swap's change: both flips less twice the kernel between them. Its first two terms
        // are the same for every neighbour.
        const float both = 2 * c0 + flip;
        const float twice_aq = 2 * -ap;
        int chosen = -1;
        if (inner_row && x > 0 && x < w - 1) {
          // Nearly every pixel has no change to take, which a bound tells for a fraction of
          // the search: a swap's change only grows with the neighbour's term and falls with
          // the kernel, so the least term and the largest kernel of the neighbours across and
          // down, and of the diagonal ones, give sums, in the very same roundings, that no swap
          // falls below. Where neither they nor the flip alone reach the threshold, the search
          // would find nothing.
          const float* above = &ce[p - w - 1];
          const float* below = &ce[p + w - 1];
          // Taken by value, so that each is one minimum instruction rather than a branch.
          auto least = [twice_aq](float a, float b) {
            a *= twice_aq, b *= twice_aq;  // times 2: exact
            return b < a ? b : a;
          };
          auto lesser = [](float a, float b) { return b < a ? b : a; };
          const float across = lesser(least(above[1], ce[p - 1]), least(ce[p + 1], below[1]));
          const float diagonal = lesser(least(above[0], above[2]), least(below[0], below[2]));
          if (best >= -1e-7f && both + across - most_across >= -1e-7f &&
              both + diagonal - most_diagonal >= -1e-7f)
            continue;
          // Away from the edges every neighbour is there: no tests, and none that jumps (a
          // neighbour of the same colour has nothing to swap).
          for (int k = 0; k < 8; k++) {
            const std::size_t q = p + offset[k];
            const float delta = both + twice_aq * ce[q] - around[k].twice_c + bar[white[q] == wp];
            const bool better = delta < best;
            best = better ? delta : best;
            chosen = better ? k : chosen;
          }
        } else {
          for (int k = 0; k < 8; k++) {
            const int qx = x + around[k].dx, qy = y + around[k].dy;
            if (qx < 0 || qy < 0 || qx >= w || qy >= h) continue;
            const std::size_t q = static_cast<std::size_t>(qy) * w + qx;
            if (white[q] == wp) continue;
            const float delta = both + twice_aq * ce[q] - around[k].twice_c;
            if (delta < best) best = delta, chosen = k;
          }
        }
        if (best >= -1e-7f) continue;
        changed++;
        out.white[p] = !wp;
        change(x, y, ap);
        if (chosen >= 0) {
          const int qx = x + around[chosen].dx, qy = y + around[chosen].dy;
          const std::size_t q = static_cast<std::size_t>(qy) * w + qx;
          out.white[q] = !out.white[q];
          change(qx, qy, -ap);
        }
      }
    }
    if (changed < out.white.size() / 500) break;
  }
}

void png_to_vector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

}  // namespace

bool parse_fit(const std::string& name, Fit& fit) {
  int value;
  if (!find(kFits, name, value)) return false;
  fit = static_cast<Fit>(value);
  return true;
}

bool parse_dither(const std::string& name, Dither& dither) {
  int value;
  if (!find(kDithers, name, value)) return false;
  dither = static_cast<Dither>(value);
  return true;
}

bool parse_gravity(const std::string& name, Gravity& gravity) {
  int value;
  if (!find(kGravities, name, value)) return false;
  gravity = static_cast<Gravity>(value);
  return true;
}

bool parse_scale(const std::string& name, Scale& scale) {
  int value;
  if (!find(kScales, name, value)) return false;
  scale = static_cast<Scale>(value);
  return true;
}

const char* scale_name(Scale scale) { return name_of(kScales, int(scale)); }
const char* fit_name(Fit fit) { return name_of(kFits, int(fit)); }
const char* dither_name(Dither dither) { return name_of(kDithers, int(dither)); }

int view_width(const Options& options) {
  if (options.width > 0) return options.width;
  return options.portrait ? kLandscapeHeight : kLandscapeWidth;
}
int view_height(const Options& options) {
  if (options.height > 0) return options.height;
  return options.portrait ? kLandscapeWidth : kLandscapeHeight;
}

namespace {

// How much the salience plane (colour and skin) counts beside detail: each term is taken as
// its share of the whole picture's, salience's twice over, so that a window with the whole
// face beats one with all the texture and a slice of the face. The floor is the mean
// salience below which a picture counts as having none to speak of (a grey photograph's
// chroma noise), so that its faint colour is not blown up into a share as large as detail's.
constexpr double kSalienceWeight = 2.0;
constexpr double kSalienceFloor = 0.05;

// The salience plane sampled at the centres of attention's cells of `step` pixels, cw x ch of
// them; empty where the picture has none or it has no colour at all.
std::vector<double> salience_cells(const Grey& picture, int step, int cw, int ch) {
  std::vector<double> cells;
  const int sw = picture.salience_width, sh = picture.salience_height;
  if (sw <= 0 || sh <= 0 || picture.salience.size() != static_cast<std::size_t>(sw) * sh)
    return cells;
  if (std::all_of(picture.salience.begin(), picture.salience.end(), [](float v) { return v <= 0; }))
    return cells;
  cells.resize(static_cast<std::size_t>(cw) * ch);
  for (int cy = 0; cy < ch; cy++) {
    const double y = std::min(picture.height - 0.5, (cy + 0.5) * step);
    const int j = std::min(sh - 1, static_cast<int>(y * sh / picture.height));
    for (int cx = 0; cx < cw; cx++) {
      const double x = std::min(picture.width - 0.5, (cx + 0.5) * step);
      const int i = std::min(sw - 1, static_cast<int>(x * sw / picture.width));
      cells[static_cast<std::size_t>(cy) * cw + cx] =
          picture.salience[static_cast<std::size_t>(j) * sw + i];
    }
  }
  return cells;
}

// The window of w x h source pixels with the most detail (gradient energy) and, where the
// picture has a salience plane, colour and skin, measured on a copy of at most about 200
// samples a side; among equals, the one nearest the middle.
void attention_window(const Grey& picture, double w, double h, double& x0, double& y0) {
  const int step = std::max(1, std::max(picture.width, picture.height) / 200);
  const int cw = (picture.width + step - 1) / step, ch = (picture.height + step - 1) / step;
  // Energy per cell, summed into a table of prefix sums.
  std::vector<double> sum(static_cast<std::size_t>(cw + 1) * (ch + 1), 0.0);
  const uint8_t* levels = detail::srgb_levels();
  auto value = [&](int x, int y) {
    x = std::min(picture.width - 1, x), y = std::min(picture.height - 1, y);
    return static_cast<double>(
        detail::srgb_level(levels, picture.value[static_cast<std::size_t>(y) * picture.width + x]));
  };
  std::vector<double> energy(static_cast<std::size_t>(cw) * ch);
  double energy_total = 0;
  for (int cy = 0; cy < ch; cy++) {
    for (int cx = 0; cx < cw; cx++) {
      const int x = cx * step, y = cy * step;
      const double gx = value(x + step, y) - value(x, y), gy = value(x, y + step) - value(x, y);
      energy_total += energy[static_cast<std::size_t>(cy) * cw + cx] = std::sqrt(gx * gx + gy * gy);
    }
  }
  const std::vector<double> salience = salience_cells(picture, step, cw, ch);
  if (!salience.empty()) {
    // Salience in units of detail: its share of the picture's whole weighed as detail's share.
    const double cells = double(cw) * ch;
    double salience_total = 0;
    for (double v : salience) salience_total += v;
    const double k = kSalienceWeight * std::max(energy_total, cells) /
                     std::max(salience_total, kSalienceFloor * cells);
    for (std::size_t i = 0; i < energy.size(); i++) energy[i] += k * salience[i];
  }
  for (int cy = 0; cy < ch; cy++) {
    for (int cx = 0; cx < cw; cx++) {
      sum[static_cast<std::size_t>(cy + 1) * (cw + 1) + cx + 1] =
          energy[static_cast<std::size_t>(cy) * cw + cx] +
          sum[static_cast<std::size_t>(cy) * (cw + 1) + cx + 1] +
          sum[static_cast<std::size_t>(cy + 1) * (cw + 1) + cx] -
          sum[static_cast<std::size_t>(cy) * (cw + 1) + cx];
    }
  }
  const int ww = std::max(1, std::min(cw, static_cast<int>(std::lround(w / step))));
  const int wh = std::max(1, std::min(ch, static_cast<int>(std::lround(h / step))));
  double best = -1, best_off = 0;
  int bx = (cw - ww) / 2, by = (ch - wh) / 2;
  for (int y = 0; y + wh <= ch; y++) {
    for (int x = 0; x + ww <= cw; x++) {
      auto s = [&](int i, int j) { return sum[static_cast<std::size_t>(j) * (cw + 1) + i]; };
      const double e = s(x + ww, y + wh) - s(x, y + wh) - s(x + ww, y) + s(x, y);
      const double off = std::abs(x - (cw - ww) / 2.0) + std::abs(y - (ch - wh) / 2.0);
      if (e > best * (1 + 1e-9) || (e >= best * (1 - 1e-9) && off < best_off))
        best = e, best_off = off, bx = x, by = y;
    }
  }
  x0 = std::min(picture.width - w, std::max(0.0, double(bx) * step));
  y0 = std::min(picture.height - h, std::max(0.0, double(by) * step));
}

// Where fit takes the picture from and puts it: the source window, the picture's place on the
// view. Decided once, so that a second plane of the picture (its opacity) lands where it did.
struct Placement {
  double sx0 = 0, sy0 = 0, sw = 0, sh = 0;  // the window, in the stored picture
  detail::Rect placed;                      // on the view
};

Placement place(const Grey& picture, const Options& options, int width, int height) {
  // Sizes in the turned picture's frame, where the fit is decided.
  const bool quarter = options.rotate == 90 || options.rotate == 270;
  const double tw = quarter ? picture.height : picture.width;
  const double th = quarter ? picture.width : picture.height;
  int pw = width, ph = height;  // the picture's place on the view
  double cw = tw, ch = th;      // the part of the turned picture shown
  if (options.fit == Fit::Contain) {
    const double s = std::min(width / tw, height / th);
    pw = clamp_size(tw * s, width);
    ph = clamp_size(th * s, height);
  } else if (options.fit == Fit::Cover) {
    const double s = std::max(width / tw, height / th);
    cw = std::min(tw, width / s);
    ch = std::min(th, height / s);
  }
  Placement p;
  p.sw = quarter ? ch : cw;
  p.sh = quarter ? cw : ch;
  p.sx0 = (picture.width - p.sw) / 2, p.sy0 = (picture.height - p.sh) / 2;
  if (options.fit == Fit::Cover && options.gravity == Gravity::Attention) {
    attention_window(picture, p.sw, p.sh, p.sx0, p.sy0);
  } else if (options.fit == Fit::Cover && options.gravity != Gravity::Center) {
    // The window's place in the turned picture, then the same place in the stored one.
    double ox = (tw - cw) / 2, oy = (th - ch) / 2;
    if (options.gravity == Gravity::North) oy = 0;
    if (options.gravity == Gravity::South) oy = th - ch;
    if (options.gravity == Gravity::West) ox = 0;
    if (options.gravity == Gravity::East) ox = tw - cw;
    const double W = picture.width, H = picture.height;
    switch (options.rotate) {
      case 90: p.sx0 = oy, p.sy0 = H - ox - cw; break;
      case 180: p.sx0 = W - ox - cw, p.sy0 = H - oy - ch; break;
      case 270: p.sx0 = W - oy - ch, p.sy0 = ox; break;
      default: p.sx0 = ox, p.sy0 = oy; break;
    }
  }
  p.placed = detail::Rect{(width - pw) / 2, (height - ph) / 2, pw, ph};
  return p;
}

// The window of `picture` resampled onto its place on a view of width x height filled with
// `margin`.
Grey fit_at(const Grey& picture, const Placement& p, const Options& options, int width, int height,
            float margin) {
  Grey view;
  view.width = width;
  view.height = height;
  view.value.assign(static_cast<std::size_t>(width) * height, margin);
  if (picture.width <= 0 || picture.height <= 0) return view;
  // Resample in the picture's own orientation, then turn the small result.
  const bool quarter = options.rotate == 90 || options.rotate == 270;
  const int pw = p.placed.width, ph = p.placed.height;
  const Grey shown = turn(resample(picture, p.sx0, p.sy0, p.sw, p.sh, quarter ? ph : pw,
                                   quarter ? pw : ph, options.scale == Scale::Sharp),
                          options.rotate);
  for (int y = 0; y < ph; y++) {
    std::copy_n(&shown.value[static_cast<std::size_t>(y) * pw], pw,
                &view.value[static_cast<std::size_t>(y + p.placed.y) * width + p.placed.x]);
  }
  return view;
}

// fit, also telling where the picture was placed on the view.
Grey fit_placed(const Grey& picture, const Options& options, int width, int height,
                detail::Rect& placed) {
  if (picture.width <= 0 || picture.height <= 0)
    return fit_at(picture, {}, options, width, height, 1);
  const Placement p = place(picture, options, width, height);
  placed = p.placed;
  return fit_at(picture, p, options, width, height, 1.0f);
}

// How many times fitting the picture onto a view of width x height shrinks it, along the side
// it shrinks most; below 1 where it is enlarged.
double shrink_of(const Grey& picture, const Options& options, int width, int height) {
  if (picture.width <= 0 || picture.height <= 0) return 1;
  const Placement p = place(picture, options, width, height);
  const bool quarter = options.rotate == 90 || options.rotate == 270;
  return std::max((quarter ? p.sh : p.sw) / p.placed.width,
                  (quarter ? p.sw : p.sh) / p.placed.height);
}

std::string percent(double share) {
  return std::to_string(static_cast<int>(std::lround(share * 100))) + " %";
}

std::string features_text(const detail::Features& f) {
  return percent(f.flat) + " of it flat, " + percent(f.few) + " in 4 grey ranges" +
         (detail::two_levelled(f) ? ", " + percent(f.two) + " on 2 levels" : "");
}

// Dither::Auto on a fitted view: two-level at the drawn pixels, split where their levels
// part best; error diffusion over the rest.
void auto_dither(const Grey& in, detail::Rect placed, bool drawn_whole, double shrink, View& out,
                 std::string* why) {
  double drawn_share = 1;
  // A picture drawn as a whole is two-level as a whole: shrunk, its finest lines and modules
  // blend into greys that a tile on its own would take for a photograph's.
  std::vector<uint8_t> drawn = drawn_whole ? std::vector<uint8_t>(in.value.size(), 1)
                                           : detail::drawn_mask(in, placed, drawn_share);
  // A picture almost wholly of one kind is taken as wholly that kind: a few tiles of the other
  // are then the measure's error, not a region.
  if (drawn_share >= 0.9) std::fill(drawn.begin(), drawn.end(), 1);
  if (drawn_share <= 0.1) std::fill(drawn.begin(), drawn.end(), 0);
  const bool any_drawn = std::find(drawn.begin(), drawn.end(), 1) != drawn.end();
  const bool any_photo = std::find(drawn.begin(), drawn.end(), 0) != drawn.end();
  const detail::Split split =
      any_drawn ? detail::two_level_split(in, drawn, shrink) : detail::Split{};
  if (any_photo) {
    diffuse(in, out, false);
    refine(in, out);
  }
  for (std::size_t i = 0; i < in.value.size(); i++) {
    if (drawn[i]) out.white[i] = detail::two_level_white(in, i, split);
  }
  if (any_drawn) detail::outline_light_tones(in, drawn, placed, split, out);
  if (!why) return;
  const std::string level =
      "two-level, white from sRGB level " + std::to_string(split.flat) +
      (split.by_coverage ? ", edges from " + percent(split.coverage) + " of ink" : "");
  if (!any_photo)
    *why = level + " (drawn: line art, text or a screen)";
  else if (!any_drawn)
    *why = "refined error diffusion (a photograph)";
  else
    *why = level + " where drawn (" + percent(drawn_share) +
           " of the picture), refined error diffusion elsewhere";
}

}  // namespace

Grey fit(const Grey& picture, const Options& options, int width, int height) {
  detail::Rect placed;
  return fit_placed(picture, options, width, height, placed);
}

namespace {

View dither_placed(const Grey& in, const Options& options, detail::Rect placed, bool drawn_whole,
                   double shrink, std::string* why) {
  View out;
  out.width = in.width;
  out.height = in.height;
  out.white.assign(in.value.size(), 1);
  switch (options.dither) {
    case Dither::FloydSteinberg: diffuse_best(in, out); break;
    case Dither::Atkinson: diffuse(in, out, true); break;
    case Dither::Ordered:
      for (int y = 0; y < in.height; y++) {
        for (int x = 0; x < in.width; x++) {
          const std::size_t i = static_cast<std::size_t>(y) * in.width + x;
          out.white[i] = in.value[i] > (kBayer[y % 8][x % 8] + 1) / 65.0f;
        }
      }
      break;
    case Dither::Threshold: {
      // A little below the level's own value, so that a pixel of exactly that level passes
      // despite rounding in the resampling.
      const float t = threshold_linear(options.threshold) - 1e-6f;
      for (std::size_t i = 0; i < in.value.size(); i++) out.white[i] = in.value[i] >= t;
      break;
    }
    case Dither::Auto: auto_dither(in, placed, drawn_whole, shrink, out, why); break;
    case Dither::Refined:
      diffuse(in, out, false);
      refine(in, out);
      break;
  }
  if (options.invert) {
    for (uint8_t& pixel : out.white) pixel = !pixel;
  }
  return out;
}

}  // namespace

View dither(const Grey& in, const Options& options) {
  return dither_placed(in, options, detail::Rect{0, 0, in.width, in.height}, false, 1, nullptr);
}

namespace {

bool tone_asked(const Options& o) {
  return o.auto_levels || o.brightness != 0 || o.contrast != 0 || o.gamma != 1 || o.sharpen != 0;
}

double to_srgb(double v) {
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}
double from_srgb(double s) { return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4); }

// The tone options on the picture's place on the view.
void apply_tone(Grey& view, detail::Rect placed, const Options& o) {
  auto at = [&](int x, int y) -> float& {
    return view.value[static_cast<std::size_t>(y) * view.width + x];
  };
  const int x0 = placed.x, y0 = placed.y, x1 = placed.x + placed.width,
            y1 = placed.y + placed.height;
  double low = 0, high = 1;
  if (o.auto_levels) {
    std::vector<float> levels;
    for (int y = y0; y < y1; y++) {
      for (int x = x0; x < x1; x++) levels.push_back(static_cast<float>(to_srgb(at(x, y))));
    }
    if (!levels.empty()) {
      const std::size_t a = levels.size() / 200, b = levels.size() - 1 - levels.size() / 200;
      std::nth_element(levels.begin(), levels.begin() + a, levels.end());
      low = levels[a];
      std::nth_element(levels.begin(), levels.begin() + b, levels.end());
      high = levels[b];
      if (high - low < 1.0 / 255) low = 0, high = 1;  // one level: nothing to stretch
    }
  }
  const double k =
      o.contrast >= 0 ? 100.0 / std::max(1, 100 - o.contrast) : (100.0 + o.contrast) / 100.0;
  for (int y = y0; y < y1; y++) {
    for (int x = x0; x < x1; x++) {
      double s = (to_srgb(at(x, y)) - low) / (high - low);
      s += o.brightness / 100.0;
      s = (s - 0.5) * k + 0.5;
      s = std::min(1.0, std::max(0.0, s));
      s = std::pow(s, 1 / o.gamma);
      at(x, y) = static_cast<float>(from_srgb(s));
    }
  }
  if (o.sharpen > 0 && placed.width > 2 && placed.height > 2) {
    // Unsharp masking with a 3 x 3 binomial blur (sigma about 0.7 pixels): the panel's own
    // pixels are the detail worth lifting.
    const Grey before = view;
    auto b = [&](int x, int y) {
      x = std::max(x0, std::min(x1 - 1, x)), y = std::max(y0, std::min(y1 - 1, y));
      return before.value[static_cast<std::size_t>(y) * view.width + x];
    };
    for (int y = y0; y < y1; y++) {
      for (int x = x0; x < x1; x++) {
        const float blur =
            (4 * b(x, y) + 2 * (b(x - 1, y) + b(x + 1, y) + b(x, y - 1) + b(x, y + 1)) +
             b(x - 1, y - 1) + b(x + 1, y - 1) + b(x - 1, y + 1) + b(x + 1, y + 1)) /
            16;
        const float v = b(x, y) + static_cast<float>(o.sharpen) * (b(x, y) - blur);
        at(x, y) = std::min(1.0f, std::max(0.0f, v));
      }
    }
  }
}

}  // namespace

namespace {

// What turning a picture upright by its EXIF orientation did, for -v.
std::string upright_text(int orientation) {
  static const char* const kTurns[] = {
      "mirrored left to right",      "a half turn",
      "mirrored top to bottom",      "mirrored across its diagonal",
      "a quarter turn clockwise",    "mirrored across its other diagonal",
      "a quarter turn anticlockwise"};
  if (orientation < 2 || orientation > 8) return "";
  return "turned upright by its EXIF orientation " + std::to_string(orientation) + " (" +
         kTurns[orientation - 2] + ")";
}

// finish, and with `opacity` its fit onto the view as `shown`.
View finish_with(const Grey& decoded, const Options& options, const Grey* opacity, Grey* shown,
                 Report* report) {
  Options chosen = options;
  // Measured on the whole picture, at most about 512 samples a side.
  const int step = std::max(1, std::max(decoded.width, decoded.height) / 512);
  const detail::Features f =
      detail::measure(decoded, detail::Rect{0, 0, decoded.width, decoded.height}, step);
  const int width = view_width(options), height = view_height(options);
  const double shrink = shrink_of(decoded, options, width, height);
  const bool drawn = detail::looks_drawn(f) || (detail::two_levelled(f) && shrink <= 1 + 1e-9);
  if (options.scale == Scale::Auto) {
    chosen.scale = drawn ? Scale::Sharp : Scale::Smooth;
    if (report) {
      report->scale = std::string(scale_name(chosen.scale)) + " (" +
                      (chosen.scale == Scale::Sharp ? "drawn: " : "a photograph: ") +
                      features_text(f) + ")";
    }
  } else if (report) {
    report->scale = scale_name(options.scale);
  }
  detail::Rect placed;
  Grey view;
  if (!opacity) {
    view = fit_placed(decoded, chosen, width, height, placed);
  } else if (decoded.width > 0 && decoded.height > 0 && opacity->width == decoded.width &&
             opacity->height == decoded.height && opacity->value.size() == decoded.value.size()) {
    const Placement p = place(decoded, chosen, width, height);
    placed = p.placed;
    view = fit_at(decoded, p, chosen, width, height, 1);
    *shown = fit_at(*opacity, p, chosen, width, height, 0);
  } else {
    // No opacity of the picture's own size to go by: all of the view is shown.
    view = fit_placed(decoded, chosen, width, height, placed);
    *shown = fit_at(Grey{}, {}, chosen, width, height, 1);
  }
  if (tone_asked(options)) apply_tone(view, placed, options);
  if (report) report->upright = upright_text(decoded.orientation);
  std::string why;
  View out = dither_placed(view, chosen, placed, drawn, shrink, report ? &why : nullptr);
  if (report) report->dither = options.dither == Dither::Auto ? why : dither_name(options.dither);
  return out;
}

}  // namespace

View finish(const Grey& decoded, const Options& options, Report* report) {
  return finish_with(decoded, options, nullptr, nullptr, report);
}

View finish(const Grey& decoded, const Options& options, const Grey& opacity, Grey& shown) {
  return finish_with(decoded, options, &opacity, &shown, nullptr);
}

bool render(const uint8_t* data, std::size_t size, const Options& options, View& out,
            std::string& error, Report* report) {
  Grey decoded;
  if (!decode(data, size, options, decoded, error)) return false;
  out = finish(decoded, options, report);
  return true;
}

// Landscape is the drawing library's canvas turned 90 degrees (as the demo's test page is
// drawn), portrait its canvas unturned; both keep the canvas's default mirror. Drawn on a
// canvas of its own over the caller's frame, so no other canvas is disturbed.
void to_frame(const View& view, uint8_t* frame) {
  const bool portrait = view.width == kLandscapeHeight;
  CanvasDesc record =
      epd29::canvas_record(frame, kLandscapeHeight, kLandscapeWidth, portrait ? 0 : 90);
  epd29::CanvasView canvas(record);
  canvas.clear(COLOR_WHITE);
  for (int y = 0; y < view.height; y++) {
    for (int x = 0; x < view.width; x++) {
      if (!view.white[static_cast<std::size_t>(y) * view.width + x]) {
        canvas.set_pixel(static_cast<uint16_t>(x), static_cast<uint16_t>(y), COLOR_BLACK);
      }
    }
  }
}

View from_frame(const uint8_t* frame, bool portrait) {
  View view;
  view.width = portrait ? kLandscapeHeight : kLandscapeWidth;
  view.height = portrait ? kLandscapeWidth : kLandscapeHeight;
  view.white.resize(static_cast<std::size_t>(view.width) * view.height);
  for (int y = 0; y < view.height; y++) {
    for (int x = 0; x < view.width; x++) {
      // The inverse of to_frame's canvas: landscape (x, y) is buffer pixel (y, x), portrait
      // (x, y) is buffer pixel (127 - x, y).
      const int bx = portrait ? kLandscapeHeight - 1 - x : y;
      const int by = portrait ? y : x;
      const uint8_t byte = frame[by * (kLandscapeHeight / 8) + bx / 8];
      view.white[static_cast<std::size_t>(y) * view.width + x] = (byte >> (7 - bx % 8)) & 1;
    }
  }
  return view;
}

namespace {

// One PNG of 8-bit grey rows, `row(y, bytes)` filling each row's bytes.
template <typename Row>
std::vector<uint8_t> encode_grey_rows(int width, int height, int depth, Row row) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, &info);
    return out;
  }
  std::vector<uint8_t> bytes((width * depth + 7) / 8);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    out.clear();
    return out;
  }
  png_set_write_fn(png, &out, png_to_vector, nullptr);
  png_set_IHDR(png, info, width, height, depth, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; y++) {
    row(y, bytes.data());
    png_write_row(png, bytes.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

std::vector<uint8_t> encode_png(const View& view) {
  return encode_grey_rows(view.width, view.height, 1, [&](int y, uint8_t* bytes) {
    std::fill(bytes, bytes + (view.width + 7) / 8, 0);
    for (int x = 0; x < view.width; x++) {
      if (view.white[static_cast<std::size_t>(y) * view.width + x]) bytes[x / 8] |= 0x80 >> (x % 8);
    }
  });
}

std::vector<uint8_t> encode_png(const Grey& grey) {
  return encode_grey_rows(grey.width, grey.height, 8, [&](int y, uint8_t* bytes) {
    for (int x = 0; x < grey.width; x++) {
      const double v =
          std::min(1.0f, std::max(0.0f, grey.value[static_cast<std::size_t>(y) * grey.width + x]));
      const double s = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
      bytes[x] = static_cast<uint8_t>(std::lround(s * 255));
    }
  });
}

namespace {

bool write_directly(const std::vector<uint8_t>& bytes, const std::string& path,
                    std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  const bool written = epd29::util::write_all(fd, bytes.data(), bytes.size());
  const int saved = errno;
  if (::close(fd) != 0 || !written) {
    error = std::strerror(written ? errno : saved);
    return false;
  }
  return true;
}

}  // namespace

bool write_png(const View& view, const std::string& path, std::string& error) {
  const std::vector<uint8_t> bytes = encode_png(view);
  if (bytes.empty()) {
    error = "cannot encode the PNG";
    return false;
  }
  if (path == "-") {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
        std::fflush(stdout) != 0) {
      error = std::strerror(errno);
      return false;
    }
    return true;
  }
  return write_file(bytes, path, error);
}

bool write_file(const std::vector<uint8_t>& bytes, const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      error = std::strerror(EISDIR);
      return false;
    }
    // A device or a pipe cannot be replaced by renaming; it is written as it is.
    return write_directly(bytes, path, error);
  }
  // A link is written through (also one whose file does not exist yet), so that the picture
  // lands where it points, not in its place.
  namespace fs = std::filesystem;
  fs::path link = path;
  std::error_code ec;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(link, ec)); hops++) {
    const fs::path next = fs::read_symlink(link, ec);
    if (ec) break;
    link = next.is_absolute() ? next : link.parent_path() / next;
  }
  // A picture is not a secret: it gets the usual mode, not a temporary file's private one.
  epd29::util::ReplaceOptions replace;
  replace.mode = 0666;
  replace.less_umask = true;
  return epd29::util::replace_file(link.string(), bytes.data(), bytes.size(), replace, error);
}

}  // namespace picture
