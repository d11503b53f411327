#include "picture/exif.h"

#include <libexif/exif-data.h>
#include <libexif/exif-loader.h>

#include <cstring>
#include <vector>

namespace picture {
namespace detail {

namespace {

int orientation_in(ExifData* exif) {
  if (!exif) return 1;
  int value = 1;
  ExifEntry* entry = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION);
  if (entry && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->size >= 2) {
    value = exif_get_short(entry->data, exif_data_get_byte_order(exif));
  }
  exif_data_unref(exif);
  return value >= 1 && value <= 8 ? value : 1;
}

uint32_t big_endian(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

}  // namespace

int exif_orientation(const uint8_t* data, std::size_t size, bool png) {
  if (!png) {
    // libexif's loader finds the APP1 block among a JPEG's markers itself; it stops reading
    // there, so only the file's head is looked at.
    ExifLoader* loader = exif_loader_new();
    if (!loader) return 1;
    exif_loader_write(loader, const_cast<uint8_t*>(data),
                      static_cast<unsigned>(std::min<std::size_t>(size, 1u << 20)));
    ExifData* exif = exif_loader_get_data(loader);
    exif_loader_unref(loader);
    return orientation_in(exif);
  }
  // PNG: the chunks up to the first IDAT, each length, type, data and CRC.
  std::size_t at = 8;
  while (at + 12 <= size) {
    const uint32_t length = big_endian(data + at);
    if (length > size - at - 12) return 1;
    const uint8_t* type = data + at + 4;
    if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return 1;
    if (std::memcmp(type, "eXIf", 4) == 0) {
      // libexif wants the block as a JPEG's APP1 holds it, after "Exif\0\0".
      std::vector<uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
      block.insert(block.end(), data + at + 8, data + at + 8 + length);
      return orientation_in(
          exif_data_new_from_data(block.data(), static_cast<unsigned>(block.size())));
    }
    at += 12 + static_cast<std::size_t>(length);
  }
  return 1;
}

}  // namespace detail
}  // namespace picture
