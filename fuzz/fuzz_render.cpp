// libFuzzer target on the epd tool's decode-and-render path: the first byte chooses the
// options, the rest is the picture file. An SVG is drawn in its own process under the time
// bound, which fuzz/run sets to a few seconds (EPD_TEST_SVG_SECONDS) so that a slow drawing
// ends as a message instead of a libFuzzer timeout. Every input must end in a picture or a message,
// never in a crash, a leak or undefined behaviour, and the frame image must give back the same
// view.
//
// Where malloc is glibc's (a build without AddressSanitizer, which keeps its own), each input
// is also decoded twice, the memory malloc hands out filled with one byte and then with
// another (M_PERTURB): a picture or a message that differs was read from memory the decoder
// never wrote. fuzz/run runs both builds.
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "picture/picture.h"
#include "picture/sniff.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EPD_FUZZ_OWN_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define EPD_FUZZ_OWN_MALLOC 1
#endif

namespace {

// A lower bound than the tool's keeps each run quick; the bound's arithmetic is the same.
constexpr std::size_t kFuzzDecodeBytes = std::size_t{64} << 20;

bool decode_bounded(const uint8_t* data, std::size_t size, const picture::Options& options,
                    picture::Grey& grey, std::string& error) {
  return picture::decode(data, size, options, grey, error, kFuzzDecodeBytes);
}

#ifndef EPD_FUZZ_OWN_MALLOC
// Decodes again with freshly allocated memory filled with `fill` and aborts when the result is
// not the first one, bit for bit.
void decode_again(const uint8_t* data, std::size_t size, const picture::Options& options, bool ok,
                  const picture::Grey& first, const std::string& first_error, int fill) {
  picture::Grey grey;
  std::string error;
  mallopt(M_PERTURB, fill);
  const bool again = decode_bounded(data, size, options, grey, error);
  mallopt(M_PERTURB, 0);
  if (again != ok || error != first_error || grey.width != first.width ||
      grey.height != first.height || grey.value.size() != first.value.size() ||
      (!grey.value.empty() && std::memcmp(grey.value.data(), first.value.data(),
                                          grey.value.size() * sizeof(float)) != 0)) {
    std::abort();  // uninitialised memory reached the result
  }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint8_t choice = data[0];
  picture::Options options;
  options.portrait = choice & 1;
  options.fit = static_cast<picture::Fit>((choice >> 1) % 3);
  options.rotate = 90 * ((choice >> 3) & 3);
  options.dither = static_cast<picture::Dither>((choice >> 5) & 3);
  options.invert = choice & 0x80;
  // Floyd-Steinberg inverted stands for the default, auto, with sharp scaling.
  if (options.dither == picture::Dither::FloydSteinberg && options.invert) {
    options.dither = picture::Dither::Auto;
    options.invert = false;
  }
  options.scale = (choice >> 1) % 3 == 1 ? picture::Scale::Auto
                  : (choice & 4)         ? picture::Scale::Sharp
                                         : picture::Scale::Smooth;
  options.threshold = choice;

  picture::Grey grey;
  std::string error;
#ifdef EPD_FUZZ_OWN_MALLOC
  const bool ok = decode_bounded(data + 1, size - 1, options, grey, error);
#else
  mallopt(M_PERTURB, 0x55);
  const bool ok = decode_bounded(data + 1, size - 1, options, grey, error);
  mallopt(M_PERTURB, 0);
  decode_again(data + 1, size - 1, options, ok, grey, error, 0xAA);
#endif
  // A start the first bytes call no picture is what decode refuses as none, so that a stream
  // refused on its first bytes gets the message reading it whole would give.
  if (picture::detail::sniff(data + 1, size - 1) == picture::detail::Sniff::Not &&
      (ok || error.rfind("not a PNG, JPEG", 0) != 0)) {
    std::abort();
  }
  if (!ok) {
    if (error.empty()) std::abort();
    return 0;
  }
  if (grey.width <= 0 || grey.height <= 0 ||
      grey.value.size() != std::size_t(grey.width) * grey.height) {
    std::abort();
  }
  const picture::View view = picture::finish(grey, options);
  uint8_t frame[picture::kFrameBytes];
  picture::to_frame(view, frame);
  if (!(picture::from_frame(frame, options.portrait) == view)) std::abort();
  if (picture::encode_png(view).empty()) std::abort();
  return 0;
}

// libxml2 (under librsvg) leaves its entity values behind when it stops an SVG at an entity
// loop; the SVG is refused all the same. That leak is passed over by name, any other fails.
extern "C" const char* __lsan_default_suppressions() { return "leak:xmlParseEntityValue\n"; }
