#include "picture/classify.h"

#include <algorithm>
#include <cmath>

namespace picture {
namespace detail {

namespace {

constexpr int kTile = 16;  // view pixels a side of a tile decided as a whole

const std::vector<uint8_t>& level_table() {
  // Fine enough near black, where sRGB levels are closest together in linear light.
  // Filled level by level between the linear values where rounding changes: 256 powers
  // instead of one for each entry, which a render would otherwise wait for.
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(1 << 16);
    std::size_t at = 0;
    for (int level = 0; level < 256; level++) {
      const double s = std::min(1.0, (level + 0.5) / 255.0);  // where the next level begins
      const double v = s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
      const std::size_t end =
          level == 255
              ? t.size()
              : std::min(t.size(), static_cast<std::size_t>(std::ceil(v * (t.size() - 1))));
      for (; at < end; at++) t[at] = static_cast<uint8_t>(level);
    }
    return t;
  }();
  return table;
}

}  // namespace

const uint8_t* srgb_levels() { return level_table().data(); }

Features measure(const Grey& picture, Rect area, int step) {
  Features f;
  step = std::max(1, step);
  long long samples = 0, flat = 0, edges = 0;
  long long bins[32] = {};
  long long counts[256] = {};
  const uint8_t* levels = srgb_levels();
  auto sample = [&](int level, int right, int below) {
    bins[level >> 3]++;
    counts[level]++;
    samples++;
    flat += right == level;
    // Both steps tested at once, without a branch that a photograph's noise mispredicts.
    edges += (std::abs(right - level) >= 96) | (std::abs(below - level) >= 96);
    f.darkest = std::min(f.darkest, level);
    f.lightest = std::max(f.lightest, level);
  };
  const int x_end = area.x + area.width, y_end = area.y + area.height;
  if (step == 1 && area.width > 0) {
    // Every pixel: each row's levels are taken once, and serve as the row below the one
    // before.
    std::vector<int> row(static_cast<std::size_t>(area.width)), next(row.size());
    auto fill = [&](std::vector<int>& into, int y) {
      const float* src = &picture.value[static_cast<std::size_t>(y) * picture.width + area.x];
      for (int i = 0; i < area.width; i++)
        into[static_cast<std::size_t>(i)] = srgb_level(levels, src[i]);
    };
    if (area.y < y_end) fill(row, area.y);
    for (int y = area.y; y < y_end; y++) {
      const bool last = y + 1 >= y_end;
      if (!last) fill(next, y + 1);
      for (int i = 0; i < area.width; i++) {
        const int level = row[static_cast<std::size_t>(i)];
        const int right = i + 1 < area.width ? row[static_cast<std::size_t>(i) + 1] : level;
        sample(level, right, last ? level : next[static_cast<std::size_t>(i)]);
      }
      std::swap(row, next);
    }
  } else {
    for (int y = area.y; y < y_end; y += step) {
      const float* row = &picture.value[static_cast<std::size_t>(y) * picture.width];
      for (int x = area.x; x < x_end; x += step) {
        const int level = srgb_level(levels, row[x]);
        const int right = x + 1 < x_end ? srgb_level(levels, row[x + 1]) : level;
        const int below =
            y + 1 < y_end
                ? srgb_level(levels,
                             picture.value[static_cast<std::size_t>(y + 1) * picture.width + x])
                : level;
        sample(level, right, below);
      }
    }
  }
  if (samples == 0) return f;
  long long first = 0, second = 0;
  for (long long n : counts) {
    if (n > first)
      second = first, first = n;
    else if (n > second)
      second = n;
  }
  f.two = double(first + second) / samples;
  std::sort(bins, bins + 32, [](long long a, long long b) { return a > b; });
  f.flat = double(flat) / samples;
  f.edges = double(edges) / samples;
  f.few = double(bins[0] + bins[1] + bins[2] + bins[3]) / samples;
  return f;
}

// Screens and drawings are mostly flat colour: a photograph's noise and gradients leave few
// neighbours on the very same level, and spread over many more grey ranges.
namespace {

bool is_plain(const Features& f) {
  return f.lightest - f.darkest <= 2 && (f.darkest >= 192 || f.lightest <= 63);
}

// Text drawn at its own size spreads its anti-aliasing over many grey ranges, yet nearly all
// the rest of it is ink and paper: two exact levels that no photograph's noise keeps.
bool drawn_with_edges(const Features& f) {
  return f.flat >= 0.6 && (f.few >= 0.85 || f.two >= 0.75) && f.edges > 0;
}

}  // namespace

bool looks_drawn(const Features& f) { return drawn_with_edges(f) || is_plain(f); }

bool two_levelled(const Features& f) { return f.two >= 0.995 && f.edges > 0; }

std::vector<uint8_t> drawn_mask(const Grey& view, Rect placed, double& drawn_share) {
  const int tw = (view.width + kTile - 1) / kTile, th = (view.height + kTile - 1) / kTile;
  // Each tile: drawn (flat, few levels, hard edges), plain (one light or dark level), or
  // photographic. Plain tiles are drawn only where they join drawn ones, directly or through
  // other plain tiles: the paper of a drawing, not a photograph's bright sky or a gradient's
  // light end.
  enum Kind : uint8_t { kPhoto, kDrawn, kPlain };
  std::vector<uint8_t> kind(static_cast<std::size_t>(tw) * th, kPlain);
  std::vector<int> queue;
  for (int ty = 0; ty < th; ty++) {
    for (int tx = 0; tx < tw; tx++) {
      const int x0 = std::max(tx * kTile, placed.x), y0 = std::max(ty * kTile, placed.y);
      const int x1 = std::min({(tx + 1) * kTile, placed.x + placed.width, view.width});
      const int y1 = std::min({(ty + 1) * kTile, placed.y + placed.height, view.height});
      if (x1 - x0 < 2 || y1 - y0 < 1) continue;  // margin: plain white
      const Features f = measure(view, Rect{x0, y0, x1 - x0, y1 - y0}, 1);
      const Kind k = drawn_with_edges(f) ? kDrawn : is_plain(f) ? kPlain : kPhoto;
      kind[static_cast<std::size_t>(ty) * tw + tx] = k;
      if (k == kDrawn) queue.push_back(ty * tw + tx);
    }
  }
  while (!queue.empty()) {
    const int t = queue.back();
    queue.pop_back();
    const int tx = t % tw, ty = t / tw;
    const int next[4][2] = {{tx - 1, ty}, {tx + 1, ty}, {tx, ty - 1}, {tx, ty + 1}};
    for (const auto& n : next) {
      if (n[0] < 0 || n[1] < 0 || n[0] >= tw || n[1] >= th) continue;
      uint8_t& k = kind[static_cast<std::size_t>(n[1]) * tw + n[0]];
      if (k == kPlain) k = kDrawn, queue.push_back(n[1] * tw + n[0]);
    }
  }
  std::vector<uint8_t> photo(kind.size());
  for (std::size_t i = 0; i < kind.size(); i++) photo[i] = kind[i] != kDrawn;
  // Closing: a tile between photographic tiles on both sides (across, down or diagonally)
  // joins them.
  auto at = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < tw && y < th && photo[static_cast<std::size_t>(y) * tw + x];
  };
  std::vector<uint8_t> closed = photo;
  for (int y = 0; y < th; y++) {
    for (int x = 0; x < tw; x++) {
      if (at(x, y)) continue;
      if ((at(x - 1, y) && at(x + 1, y)) || (at(x, y - 1) && at(x, y + 1)) ||
          (at(x - 1, y - 1) && at(x + 1, y + 1)) || (at(x + 1, y - 1) && at(x - 1, y + 1))) {
        closed[static_cast<std::size_t>(y) * tw + x] = 1;
      }
    }
  }
  std::vector<uint8_t> mask(view.value.size(), 1);
  long long inside = 0, drawn = 0;
  for (int y = 0; y < view.height; y++) {
    for (int x = 0; x < view.width; x++) {
      const bool is_photo = closed[static_cast<std::size_t>(y / kTile) * tw + x / kTile];
      mask[static_cast<std::size_t>(y) * view.width + x] = !is_photo;
      if (x >= placed.x && x < placed.x + placed.width && y >= placed.y &&
          y < placed.y + placed.height) {
        inside++;
        drawn += !is_photo;
      }
    }
  }
  drawn_share = inside ? double(drawn) / inside : 1.0;
  return mask;
}

Split two_level_split(const Grey& view, const std::vector<uint8_t>& mask, double shrink) {
  double histogram[256] = {};
  double total = 0;
  const uint8_t* levels = srgb_levels();
  for (std::size_t i = 0; i < view.value.size(); i++) {
    if (!mask[i]) continue;
    histogram[srgb_level(levels, view.value[i])]++;
    total++;
  }
  double sum = 0;
  for (int i = 0; i < 256; i++) sum += i * histogram[i];
  // Every split between the same two groups parts them equally well: the middle of that run
  // keeps a blend of the two (an edge pixel) on the side it is nearer to.
  double below = 0, below_sum = 0, best = -1;
  double dark = 0, light = 255;  // the two groups' mean levels at the best split
  int first = 128, last = 128;
  for (int t = 1; t < 256; t++) {
    below += histogram[t - 1];
    below_sum += (t - 1) * histogram[t - 1];
    const double above = total - below;
    if (below <= 0 || above <= 0) continue;
    const double m0 = below_sum / below, m1 = (sum - below_sum) / above;
    const double between = below * above * (m0 - m1) * (m0 - m1);
    if (between > best * (1 + 1e-12)) {
      best = between, first = last = t;
      dark = m0, light = m1;
    } else if (between >= best * (1 - 1e-12)) {
      last = t;
    }
  }
  // Ink and paper on either side of the middle level: what lies between them is
  // anti-aliasing, or strokes blended with paper by the shrink, cut where they hold less than
  // half of ink so that thin strokes stay whole. Only a drawing whose two levels are both light
  // (grey on white) or both dark needs a split of its own.
  Split out;
  out.flat = (first + last + 1) / 2;
  // Ink and paper: the levels past which the last 5 % of each group lie, the cores of strokes
  // and the open paper rather than their blends.
  const int split = out.flat;
  double in_dark = 0, in_light = 0;
  for (int i = 0; i < 256; i++) (i < split ? in_dark : in_light) += histogram[i];
  int ink = 0, paper = 255;
  for (double seen = 0; ink < split - 1 && (seen += histogram[ink]) < 0.05 * in_dark;) ink++;
  for (double seen = 0; paper > split && (seen += histogram[paper]) < 0.05 * in_light;) paper--;
  out.paper = paper;
  if (dark < 128 && light >= 128) {
    out.by_coverage = true;
    out.ink = ink;
    out.paper = paper;
    out.w = std::min(1.0, std::max(0.0, shrink - 1));
    out.coverage = kInkCoverage + out.w * (kShrunkInkCoverage - kInkCoverage);
    // The flat pixels' level: the first one that holds less than kInkCoverage of ink.
    out.flat = static_cast<int>(std::floor(paper - kInkCoverage * (paper - ink))) + 1;
  }
  return out;
}

namespace {

// Each sRGB level in linear light.
const double* linear_of_levels() {
  static const std::vector<double> table = [] {
    std::vector<double> t(256);
    for (int i = 0; i < 256; i++) {
      const double s = i / 255.0;
      t[i] = s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    }
    return t;
  }();
  return table.data();
}

}  // namespace

bool two_level_white(const Grey& view, std::size_t i, const Split& split) {
  const uint8_t* levels = srgb_levels();
  const int level = srgb_level(levels, view.value[i]);
  if (!split.by_coverage) return level >= split.flat;
  const int x = static_cast<int>(i % view.width), y = static_cast<int>(i / view.width);
  auto level_at = [&](int xx, int yy) {
    return srgb_level(levels, view.value[static_cast<std::size_t>(yy) * view.width + xx]);
  };
  const int x0 = std::max(0, x - 1), x1 = std::min(view.width - 1, x + 1);
  const int y0 = std::max(0, y - 1), y1 = std::min(view.height - 1, y + 1);
  bool flat = true;
  for (int yy = y0; yy <= y1 && flat; yy++) {
    for (int xx = x0; xx <= x1 && flat; xx++) flat = std::abs(level_at(xx, yy) - level) <= 2;
  }
  if (flat) return level >= split.flat;
  int lightest = level, darkest = level, inked = 0, all = 0;
  for (int yy = std::max(0, y - 2); yy <= std::min(view.height - 1, y + 2); yy++) {
    for (int xx = std::max(0, x - 2); xx <= std::min(view.width - 1, x + 2); xx++) {
      const int other = level_at(xx, yy);
      lightest = std::max(lightest, other);
      darkest = std::min(darkest, other);
      inked += other < split.flat;
      all++;
    }
  }
  const double* linear = linear_of_levels();
  // Black from `c` of ink between paper p and ink k: on levels, in linear light, or between.
  auto cut = [&](int p, int k, double c) {
    const double as_levels = linear[static_cast<int>(std::lround(p - c * (p - k)))];
    const double as_light = linear[p] - c * (linear[p] - linear[k]);
    return as_levels + split.w * (as_light - as_levels);
  };
  const double value = view.value[i];
  if (2 * inked > all) {
    // Light strokes on ink: paper's part measured as ink's is elsewhere.
    const int k = std::max(split.ink, std::min(split.paper - 1, darkest));
    return value >= cut(split.paper, k, 1 - split.coverage) - 1e-7;
  }
  const int p = std::min(split.paper, std::max(split.ink + 1, lightest));
  return value >= cut(p, split.ink, split.coverage) - 1e-7;
}

void outline_light_tones(const Grey& view, const std::vector<uint8_t>& mask, Rect placed,
                         const Split& split, View& out) {
  const int w = view.width, h = view.height;
  const uint8_t* levels = srgb_levels();
  std::vector<int> level(view.value.size());
  for (std::size_t i = 0; i < level.size(); i++) level[i] = srgb_level(levels, view.value[i]);
  auto at = [&](int x, int y) { return static_cast<std::size_t>(y) * w + x; };
  // Flat: its 3 x 3 (inside the view) on its own level, to within 2.
  std::vector<uint8_t> flat(level.size(), 1);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const int l = level[at(x, y)];
      for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1) && flat[at(x, y)]; yy++) {
        for (int xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1); xx++) {
          if (std::abs(level[at(xx, yy)] - l) > 2) {
            flat[at(x, y)] = 0;
            break;
          }
        }
      }
    }
  }
  auto inside = [&](int x, int y) {
    return x >= placed.x && y >= placed.y && x < placed.x + placed.width &&
           y < placed.y + placed.height;
  };
  const std::vector<uint8_t> white = out.white;  // as cut, so that outlines do not spread
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const std::size_t i = at(x, y);
      const int l = level[i];
      if (!mask[i] || !white[i] || flat[i] || l > split.paper - kNearWhite || !inside(x, y))
        continue;
      // On the rim of a flat region of its own level, not a blend between regions.
      bool rim = false;
      for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1) && !rim; yy++) {
        for (int xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1); xx++) {
          const std::size_t j = at(xx, yy);
          if (flat[j] && mask[j] && std::abs(level[j] - l) <= 2) {
            rim = true;
            break;
          }
        }
      }
      if (!rim) continue;
      bool lighter = false;
      for (int yy = std::max(0, y - 2); yy <= std::min(h - 1, y + 2) && !lighter; yy++) {
        for (int xx = std::max(0, x - 2); xx <= std::min(w - 1, x + 2); xx++) {
          const std::size_t j = at(xx, yy);
          if (flat[j] && mask[j] && white[j] && inside(xx, yy) && level[j] >= l + kToneStep) {
            lighter = true;
            break;
          }
        }
      }
      if (lighter) out.white[i] = 0;
    }
  }
}

}  // namespace detail
}  // namespace picture
