// What both TIFF readers share (ours over libtiff in the codecs module, and libvips's in the
// decoders module): libtiff reading a file from memory or from a regular file as it asks, and
// what reading a TIFF in strips or rows of tiles holds, known from its directory. Internal to
// the picture library.
#ifndef EPD_PICTURE_TIFF_PARTS_H
#define EPD_PICTURE_TIFF_PARTS_H

#include <errno.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace picture {
namespace parts {

// A TIFF's bytes: all of them in memory (`fd` -1), or a regular file of `size` bytes read where
// libtiff seeks to, never held whole.
struct TiffSource {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t at = 0;
  int fd = -1;
  std::string failure;  // why the file could not be read, where it could not
};

inline tsize_t tiff_read(thandle_t h, tdata_t to, tsize_t n) {
  auto* t = static_cast<TiffSource*>(h);
  if (n <= 0) return 0;
  const uint64_t left = t->at < t->size ? t->size - t->at : 0;
  const uint64_t count = std::min<uint64_t>(left, static_cast<uint64_t>(n));
  if (t->fd < 0) {
    if (count) std::memcpy(to, t->data + t->at, count);
    t->at += count;
    return static_cast<tsize_t>(count);
  }
  uint64_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(t->fd, static_cast<uint8_t*>(to) + done, count - done,
                                static_cast<off_t>(t->at + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && t->failure.empty()) t->failure = std::strerror(errno);
    if (got <= 0) break;
    done += static_cast<uint64_t>(got);
  }
  t->at += done;
  return static_cast<tsize_t>(done);
}
inline tsize_t tiff_write(thandle_t, tdata_t, tsize_t) { return -1; }
inline toff_t tiff_seek(thandle_t h, toff_t offset, int whence) {
  auto* t = static_cast<TiffSource*>(h);
  const uint64_t base = whence == SEEK_CUR ? t->at : whence == SEEK_END ? t->size : 0;
  t->at = base + offset;
  return t->at;
}
inline int tiff_close(thandle_t) { return 0; }
inline toff_t tiff_size(thandle_t h) { return static_cast<TiffSource*>(h)->size; }
inline int tiff_map(thandle_t, tdata_t*, toff_t*) { return 0; }
inline void tiff_unmap(thandle_t, tdata_t, toff_t) {}

// What reading a TIFF in strips holds: a row of tiles or one strip, decoded (with each plane
// of a planar file), and the same again for the samples unpacked from it, `pixel_bytes` a
// pixel of `w`. A picture stored as one strip is held whole, so its cost is its whole size.
inline double tiff_held_bytes(TIFF* tiff, double w, double pixel_bytes) {
  uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  const double planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
  double packed = 0, rows = 0;
  if (TIFFIsTiled(tiff)) {
    uint32_t tile_w = 0, tile_h = 0;
    TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_w);
    TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_h);
    const double across = tile_w ? std::ceil(w / tile_w) : 1;
    packed = double(TIFFTileSize64(tiff)) * across * planes;
    rows = tile_h;
  } else {
    uint32_t per_strip = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &per_strip);
    packed = double(TIFFStripSize64(tiff)) * planes;
    rows = per_strip;
  }
  return packed + std::min(rows, 1e9) * w * pixel_bytes;
}

}  // namespace parts
}  // namespace picture

#endif
