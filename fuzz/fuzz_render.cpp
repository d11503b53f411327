// libFuzzer target on the epd tool's decode-and-render path: the first byte chooses the
// options, the rest is the picture file. Every input must end in a picture or a message, never
// in a crash, a leak or undefined behaviour, and the frame image must give back the same view.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "picture/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint8_t choice = data[0];
  picture::Options options;
  options.portrait = choice & 1;
  options.fit = static_cast<picture::Fit>((choice >> 1) % 3);
  options.rotate = 90 * ((choice >> 3) & 3);
  options.dither = static_cast<picture::Dither>((choice >> 5) & 3);
  options.invert = choice & 0x80;
  options.threshold = choice;

  picture::Grey grey;
  std::string error;
  // A lower bound than the tool's keeps each run quick; the bound's arithmetic is the same.
  if (!picture::decode(data + 1, size - 1, options, grey, error, std::size_t{64} << 20)) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (grey.width <= 0 || grey.height <= 0 || grey.value.size() != std::size_t(grey.width) * grey.height) {
    std::abort();
  }
  const picture::View view = picture::dither(
      picture::fit(grey, options, picture::view_width(options), picture::view_height(options)), options);
  uint8_t frame[picture::kFrameBytes];
  picture::to_frame(view, frame);
  if (!(picture::from_frame(frame, options.portrait) == view)) std::abort();
  if (picture::encode_png(view).empty()) std::abort();
  return 0;
}
