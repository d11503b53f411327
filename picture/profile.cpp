/*
 * Builds an lcms2 transform once from a file's embedded profile, then runs each decoded row
 * through it in place; while no transform exists, rows pass unchanged.
 */
#include "picture/profile.h"

#include <lcms2.h>

namespace picture {
namespace detail {

namespace {

// lcms2 reports a broken profile through its handler; the profile is then simply not used.
void quiet(cmsContext, cmsUInt32Number, const char*) {}

bool big_endian_host() {
  const uint16_t one = 1;
  // The value 1 is stored as bytes 00 01 on a big-endian host, 01 00 on a little-endian one.
  return *reinterpret_cast<const uint8_t*>(&one) == 0;
}

}  // namespace

ToSrgb::~ToSrgb() {
  if (transform_) cmsDeleteTransform(static_cast<cmsHTRANSFORM>(transform_));
}

bool ToSrgb::open(const uint8_t* icc, std::size_t size, int channels, bool deep) {
  if (!icc || size == 0 || (channels != 3 && channels != 4)) return false;
  // The static initialiser installs the handler once, before the first profile is parsed.
  static const bool silenced = (cmsSetLogErrorHandler(quiet), true);
  (void)silenced;
  cmsHPROFILE source = cmsOpenProfileFromMem(icc, static_cast<cmsUInt32Number>(size));
  if (!source) return false;
  if (cmsGetColorSpace(source) != cmsSigRgbData) {
    cmsCloseProfile(source);
    return false;
  }
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsUInt32Number format =
      channels == 4 ? (deep ? TYPE_RGBA_16 : TYPE_RGBA_8) : (deep ? TYPE_RGB_16 : TYPE_RGB_8);
  // The files' 16-bit samples are big-endian.
  if (deep && !big_endian_host()) format |= ENDIAN16_SH(1);
  transform_ = cmsCreateTransform(source, format, srgb, format, INTENT_RELATIVE_COLORIMETRIC,
                                  channels == 4 ? cmsFLAGS_COPY_ALPHA : 0);
  // The finished transform no longer needs either profile.
  cmsCloseProfile(source);
  cmsCloseProfile(srgb);
  return transform_ != nullptr;
}

void ToSrgb::row(uint8_t* samples, std::size_t width) const {
  if (transform_) {
    // The width counts pixels, not bytes or samples.
    cmsDoTransform(static_cast<cmsHTRANSFORM>(transform_), samples, samples,
                   static_cast<cmsUInt32Number>(width));
  }
}

}  // namespace detail
}  // namespace picture
