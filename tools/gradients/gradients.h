// Synthetic grey test pictures for the epd tool's tone benchmarks: smooth ramps and steps
// whose every level is known, 296 x 128 like the panel's view.
#ifndef EPD_TOOLS_GRADIENTS_H
#define EPD_TOOLS_GRADIENTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "epd/model.h"

namespace gradients {

constexpr int kWidth = epd29::kModel.view_width;
constexpr int kHeight = epd29::kModel.view_height;

struct Gradient {
  std::string name;
  std::vector<uint8_t> level;  // kWidth x kHeight sRGB grey levels, row after row
};

// In a fixed order: "linear-ramp" (light rising evenly in linear light, left to right),
// "level-ramp" (levels 0..255 rising evenly), "vertical-ramp", "radial" (white centre to black
// corners) and "steps" (eight flat bands of 1/16, 3/16, ... 15/16 in linear light).
std::vector<Gradient> all();

// The grey PNG of a gradient (8 bits, no gamma chunk: the levels are sRGB).
std::vector<uint8_t> png(const Gradient& gradient);

}  // namespace gradients

#endif
