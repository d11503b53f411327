// The epd tool's picture pipeline: tone quality of each dither method beside ImageMagick's,
// and the speed of a whole render, stage by stage.
//
// Quality: both dither the same grey 296 x 128 picture. The figure is the PSNR, in linear
// light, between the 1-bit result and the grey picture, both blurred with a Gaussian of sigma
// 1.5 pixels (what an eye at reading distance sees). ImageMagick runs, at its best in linear
// light, only where `convert` is installed:
//   convert grey.png -colorspace RGB -dither FloydSteinberg -remap pattern:gray50 out.png
//   convert grey.png -colorspace RGB -ordered-dither o8x8 out.png
// Pictures: the synthetic gradients of tools/gradients, a mostly black night sky, and
// photographs of Debian's mate-backgrounds package (GPL-2+, /usr/share/backgrounds/mate/nature)
// where it is installed, one of them also as at night.
//
// Speed: `render` of a 4000 x 3000 JPEG (the goal: under 150 ms) and of a 296 x 128 PNG (under
// 5 ms), decode included, with each stage's share. SVG: drawn in its own process (as decode
// does, under the time bound) beside librsvg in this process, and a drawing of minutes beside
// the 30 s bound. The module formats (WebP, HEIC, AVIF, TIFF) decoded in this process beside
// decoded apart (the carried program epd serve uses, and a bare fork). The JPEG is a photograph of
// the same package enlarged to 4000 x 3000 (a synthetic picture where it is missing), made at
// start.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <jpeglib.h>
#include <librsvg/rsvg.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_pictures.h"
#include "gradients.h"
#include "picture/picture.h"
#include "tests/cli_testing.h"

namespace {

namespace fs = std::filesystem;
using picture::Dither;

using benchpictures::kPhotoFolder;
using benchpictures::read_bytes;
using benchpictures::write_bytes;
const char* const kPhotos[] = {"Storm.jpg",       "Dune.jpg",     "LadyBird.jpg",
                               "Wood.jpg",        "Aqua.jpg",     "Blinds.jpg",
                               "FreshFlower.jpg", "Garden.jpg",   "GreenMeadow.jpg",
                               "RainDrops.jpg",   "TwoWings.jpg", "YellowFlower.jpg"};

// A test picture: its grey 296 x 128 PNG and that picture in linear light.
struct TonePicture {
  std::string name;
  std::vector<uint8_t> png;
  picture::Grey grey;
};

picture::Grey decode(const std::vector<uint8_t>& bytes) {
  picture::Grey grey;
  std::string error;
  if (!picture::decode(bytes.data(), bytes.size(), picture::Options{}, grey, error)) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    std::exit(1);
  }
  return grey;
}

std::vector<TonePicture> tone_pictures() {
  std::vector<TonePicture> out;
  for (const gradients::Gradient& g : gradients::all()) {
    TonePicture p{g.name, gradients::png(g), {}};
    p.grey = decode(p.png);
    out.push_back(p);
  }
  for (const char* name : kPhotos) {
    const fs::path path = fs::path(kPhotoFolder) / name;
    if (!fs::exists(path)) continue;
    // The photograph as the panel sees it (cover, scaled in linear light), stored as grey.
    picture::Options cover;
    cover.fit = picture::Fit::Cover;
    const picture::Grey view = picture::fit(decode(read_bytes(path)), cover, 296, 128);
    TonePicture p{fs::path(name).stem().string(), picture::encode_png(view), {}};
    p.grey = decode(p.png);
    out.push_back(p);
  }
  // Mostly black: the sky at night, and a photograph of the same package as at night (a
  // twelfth of its light), where diffusion has the fewest dots to place.
  TonePicture sky{"night-sky", picture::encode_png(clitest::night_sky()), {}};
  sky.grey = decode(sky.png);
  out.push_back(sky);
  const fs::path storm = fs::path(kPhotoFolder) / "Storm.jpg";
  if (fs::exists(storm)) {
    picture::Options cover;
    cover.fit = picture::Fit::Cover;
    picture::Grey night = picture::fit(decode(read_bytes(storm)), cover, 296, 128);
    for (float& v : night.value) v /= 12;
    TonePicture p{"Storm-at-night", picture::encode_png(night), {}};
    p.grey = decode(p.png);
    out.push_back(p);
  }
  return out;
}

using clitest::blur;
using clitest::psnr;

// SSIM of the two pictures blurred at sigma 1.5, in linear light (range 1), with the usual
// 11 x 11 Gaussian window of sigma 1.5 and constants (0.01)^2 and (0.03)^2.
double ssim(const picture::Grey& reference, const std::vector<float>& bits) {
  const int w = reference.width, h = reference.height;
  const std::vector<float> a = blur(reference.value, w, h), b = blur(bits, w, h);
  std::vector<float> aa(a.size()), bb(a.size()), ab(a.size());
  for (std::size_t i = 0; i < a.size(); i++)
    aa[i] = a[i] * a[i], bb[i] = b[i] * b[i], ab[i] = a[i] * b[i];
  const std::vector<float> ma = blur(a, w, h), mb = blur(b, w, h), maa = blur(aa, w, h),
                           mbb = blur(bb, w, h), mab = blur(ab, w, h);
  const double c1 = 1e-4, c2 = 9e-4;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); i++) {
    const double va = maa[i] - ma[i] * ma[i], vb = mbb[i] - mb[i] * mb[i],
                 cov = mab[i] - ma[i] * mb[i];
    sum += (2 * ma[i] * mb[i] + c1) * (2 * cov + c2) /
           ((ma[i] * ma[i] + mb[i] * mb[i] + c1) * (va + vb + c2));
  }
  return sum / a.size();
}

// The three measures of a 1-bit picture against its grey original.
struct Quality {
  double psnr = std::nan(""), psnr_fine = std::nan(""), ssim = std::nan("");
};
Quality quality(const picture::Grey& reference, const std::vector<float>& bits) {
  return Quality{psnr(reference, bits), psnr(reference, bits, 0.8), ssim(reference, bits)};
}

std::vector<float> as_light(const picture::View& view) {
  std::vector<float> out;
  for (uint8_t w : view.white) out.push_back(w ? 1.0f : 0.0f);
  return out;
}

// ImageMagick's convert, told from another program of that name by what it says it is.
bool have_convert() {
  return std::system("convert -version 2>/dev/null | grep -q ImageMagick") == 0;
}

// ImageMagick's PSNR for the picture and method, or NaN where it has no such method or is not
// installed.
Quality imagemagick_quality(const TonePicture& p, Dither method, const fs::path& folder) {
  static const bool installed = have_convert();
  // The refined diffusion and auto are held against ImageMagick's Floyd-Steinberg.
  const bool fs =
      method == Dither::FloydSteinberg || method == Dither::Refined || method == Dither::Auto;
  const char* options = fs                          ? "-dither FloydSteinberg -remap pattern:gray50"
                        : method == Dither::Ordered ? "-ordered-dither o8x8"
                                                    : nullptr;
  if (!installed || !options) return Quality{};
  const fs::path in = folder / (p.name + ".png"), out = folder / (p.name + "-im.png");
  write_bytes(in, p.png);
  const std::string command =
      "convert '" + in.string() + "' -colorspace RGB " + options + " '" + out.string() + "'";
  if (std::system(command.c_str()) != 0) return Quality{};
  const picture::Grey result = decode(read_bytes(out));
  return quality(p.grey, result.value);
}

// Auto is measured as the whole pipeline makes it: the grey picture as a file.
void BM_Tone(benchmark::State& state, const TonePicture* p, Dither method, Quality peer) {
  picture::Options options;
  options.dither = method;
  picture::View view;
  for (auto _ : state) {
    if (method == Dither::Auto) {
      std::string error;
      picture::render(p->png.data(), p->png.size(), options, view, error);
    } else {
      view = picture::dither(p->grey, options);
    }
    benchmark::DoNotOptimize(view.white.data());
  }
  const Quality ours = quality(p->grey, as_light(view));
  state.counters["PSNR_dB"] = ours.psnr;
  if (method == Dither::FloydSteinberg || method == Dither::Refined || method == Dither::Auto) {
    state.counters["PSNR08_dB"] = ours.psnr_fine;
    state.counters["SSIM"] = ours.ssim;
  }
  if (!std::isnan(peer.psnr)) {
    state.counters["IM_PSNR_dB"] = peer.psnr;
    state.counters["ours_minus_IM_dB"] = ours.psnr - peer.psnr;
    if (method != Dither::Ordered) {
      state.counters["IM_PSNR08_dB"] = peer.psnr_fine;
      state.counters["IM_SSIM"] = peer.ssim;
    }
  }
}

// Speed ---------------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// The whole of `epd render` but the file read and write: decode, then fit and dither with the
// automatic choices (finish), and the PNG.
void BM_Render(benchmark::State& state, const std::vector<uint8_t>* bytes, double goal_ms) {
  const picture::Options options;
  if (bytes->empty()) {
    state.SkipWithError("the test picture could not be made");
    return;
  }
  double decode_s = 0, dither_s = 0, png_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    picture::Grey grey;
    std::string error;
    if (!picture::decode(bytes->data(), bytes->size(), options, grey, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const auto t1 = Clock::now();
    const auto t2 = t1;
    const picture::View bits = picture::finish(grey, options);
    const auto t3 = Clock::now();
    const std::vector<uint8_t> png = picture::encode_png(bits);
    const auto t4 = Clock::now();
    benchmark::DoNotOptimize(png.data());
    decode_s += std::chrono::duration<double>(t1 - t0).count();
    dither_s += std::chrono::duration<double>(t3 - t2).count();
    png_s += std::chrono::duration<double>(t4 - t3).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["decode_ms"] = 1000 * decode_s / n;
  state.counters["fit_and_dither_ms"] = 1000 * dither_s / n;
  state.counters["png_ms"] = 1000 * png_s / n;
  state.counters["total_ms"] = 1000 * (decode_s + dither_s + png_s) / n;
  state.counters["goal_ms"] = goal_ms;
}

// SVG: drawn in a process of its own (the pipeline's decode, which bounds its time) beside
// librsvg called in this process at the same size (what the pipeline did before, unbounded),
// for a small icon (the cost of starting the drawing program) and a slow filter (the same
// drawing either way). A filter of a million octaves, about 20 minutes in librsvg, ends at
// the 30 s bound: its figure is beside that goal.
std::string turbulence_svg(int octaves) {
  return "<svg xmlns='http://www.w3.org/2000/svg' width='296' height='128'><filter id='f'>"
         "<feTurbulence baseFrequency='0.05' numOctaves='" +
         std::to_string(octaves) +
         "'/></filter><rect width='296' height='128' filter='url(#f)'/></svg>";
}

const std::string kIconSvg =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'><circle cx='12' cy='12' "
    "r='10' fill='none' stroke='black' stroke-width='2'/><path d='M7 12l3 3 7-7' fill='none' "
    "stroke='black' stroke-width='2'/></svg>";

void BM_SvgApart(benchmark::State& state, const std::string* svg, double goal_s) {
  const picture::Options options;
  for (auto _ : state) {
    picture::Grey grey;
    std::string error;
    const bool ok = picture::decode(reinterpret_cast<const uint8_t*>(svg->data()), svg->size(),
                                    options, grey, error);
    if (!ok && goal_s == 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(grey.value.data());
  }
  if (goal_s > 0) state.counters["goal_s"] = goal_s;
}

void BM_SvgInProcess(benchmark::State& state, const std::string* svg) {
  for (auto _ : state) {
    GError* failure = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg->data()),
                                                   svg->size(), &failure);
    if (!handle) {
      state.SkipWithError(failure ? failure->message : "librsvg refused it");
      return;
    }
    double w = 0, h = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h)) w = h = 24;
    const double scale = std::min(296 / w, 128 / h);
    cairo_surface_t* surface = cairo_image_surface_create(
        CAIRO_FORMAT_ARGB32, int(std::round(w * scale)), int(std::round(h * scale)));
    cairo_t* cr = cairo_create(surface);
    const RsvgRectangle viewport{0, 0, std::round(w * scale), std::round(h * scale)};
    rsvg_handle_render_document(handle, cr, &viewport, nullptr);
    cairo_destroy(cr);
    g_object_unref(handle);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
    cairo_surface_destroy(surface);
  }
}

// One decode of a module format the way `how` names: "here" (decode, with the decoders linked
// into this program and started), "program" (decode_apart's carried program, which loads the
// decoders' modules afresh each time: what epd serve does) or "fork" (a bare fork of this
// process, the child loading nothing new).
void BM_DecodeApart(benchmark::State& state, const std::vector<uint8_t>* bytes, const char* how) {
  ::setenv("EPD_TEST_DECODE_APART", how, 1);
  for (auto _ : state) {
    picture::Grey grey;
    std::string error;
    if (!picture::decode_apart(bytes->data(), bytes->size(), picture::Options{}, grey, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(grey.value.data());
  }
  ::unsetenv("EPD_TEST_DECODE_APART");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (vips_init(argv[0]) != 0) return 1;
  char folder_template[] = "/tmp/epd-bench-XXXXXX";
  const fs::path folder = ::mkdtemp(folder_template);

  static const std::vector<TonePicture> pictures = tone_pictures();
  if (!have_convert())
    std::fprintf(stderr, "bench: ImageMagick's convert is not installed: no peer figures\n");
  for (const TonePicture& p : pictures) {
    for (Dither method : {Dither::FloydSteinberg, Dither::Refined, Dither::Auto, Dither::Ordered,
                          Dither::Atkinson, Dither::Threshold}) {
      const Quality peer = imagemagick_quality(p, method, folder);
      benchmark::RegisterBenchmark(("Tone/" + p.name + "/" + picture::dither_name(method)).c_str(),
                                   BM_Tone, &p, method, peer)
          ->Unit(benchmark::kMicrosecond);
    }
  }

  std::string source;
  static const std::vector<uint8_t> jpeg = benchpictures::large_jpeg(source);
  std::fprintf(stderr, "bench: the 4000 x 3000 JPEG is %s, %zu bytes\n", source.c_str(),
               jpeg.size());
  static const std::vector<uint8_t> small_png = pictures.back().png;
  benchmark::RegisterBenchmark("Render/jpeg_4000x3000", BM_Render, &jpeg, 150.0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Render/png_296x128", BM_Render, &small_png, 5.0)
      ->Unit(benchmark::kMillisecond);
  // The goals beside today's figures: a 1920 x 1080 PNG in half the 70 ms the tool took before
  // libvips, a 24-megapixel HEIC (what a phone saves) in under a second.
  static const std::vector<uint8_t> png1080 = benchpictures::remade(jpeg, 1920, 1080, ".png");
  static const std::vector<uint8_t> heic24 = benchpictures::remade(jpeg, 6000, 4000, ".heic[Q=80]");
  benchmark::RegisterBenchmark("Render/png_1920x1080", BM_Render, &png1080, 35.0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Render/heic_6000x4000", BM_Render, &heic24, 1000.0)
      ->Unit(benchmark::kMillisecond);

  static const std::string icon = kIconSvg, slow = turbulence_svg(3000),
                           endless = turbulence_svg(1000000);
  benchmark::RegisterBenchmark("Svg/icon/apart", BM_SvgApart, &icon, 0.0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Svg/icon/in_process", BM_SvgInProcess, &icon)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Svg/turbulence_3000_octaves/apart", BM_SvgApart, &slow, 0.0)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2);
  benchmark::RegisterBenchmark("Svg/turbulence_3000_octaves/in_process", BM_SvgInProcess, &slow)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2);
  benchmark::RegisterBenchmark("Svg/turbulence_1000000_octaves/apart", BM_SvgApart, &endless,
                               picture::kMaxDecodeSeconds)
      ->Unit(benchmark::kSecond)
      ->Iterations(1);

  // The module formats at a screenshot's size, decoded in this process beside decoded apart.
  static const std::vector<std::pair<std::string, std::vector<uint8_t>>> modular = {
      {"webp", benchpictures::remade(jpeg, 1920, 1080, ".webp[Q=80]")},
      {"heic", benchpictures::remade(jpeg, 1920, 1080, ".heic[Q=60]")},
      {"avif", benchpictures::remade(jpeg, 1920, 1080, ".avif[Q=50]")},
      {"tiff", benchpictures::remade(jpeg, 1920, 1080, ".tif[compression=deflate]")},
  };
  for (const auto& [name, bytes] : modular) {
    for (const char* how : {"here", "program", "fork"}) {
      benchmark::RegisterBenchmark(("DecodeApart/" + name + "_1920x1080/" + how).c_str(),
                                   BM_DecodeApart, &bytes, how)
          ->Unit(benchmark::kMillisecond);
    }
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(folder);
  return 0;
}
