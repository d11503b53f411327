// Embedded ICC profiles of PNG and JPEG files, applied with lcms2 to rows as they are decoded,
// so that a Display P3 or Adobe RGB photograph keeps its tones. Internal to the picture library.
#ifndef EPD_PICTURE_PROFILE_H
#define EPD_PICTURE_PROFILE_H

#include <cstddef>
#include <cstdint>

namespace picture {
namespace detail {

// From an RGB profile to sRGB, in place, for rows of RGB or RGBA samples (`channels` 3 or 4),
// 8 bits or 16 bits big-endian (`deep`). A profile that is not RGB, or that lcms2 cannot read,
// leaves it off: the samples are then taken as sRGB, as for a file without one.
class ToSrgb {
 public:
  ToSrgb() = default;
  ToSrgb(const ToSrgb&) = delete;
  ToSrgb& operator=(const ToSrgb&) = delete;
  ~ToSrgb();
  bool open(const uint8_t* icc, std::size_t size, int channels, bool deep);
  bool on() const { return transform_ != nullptr; }
  void row(uint8_t* samples, std::size_t width) const;

 private:
  void* transform_ = nullptr;
};

}  // namespace detail
}  // namespace picture

#endif
