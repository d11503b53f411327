// A HEIC laid out as a phone saves one: a grid of HEVC tiles (512 x 512 on phones) put
// together into one picture, which libheif decodes tile by tile, several at once. No Debian tool
// writes such a file, so the tiles are encoded by libheif (x265) one by one and the file around
// them is written here.
#ifndef EPD_TESTS_HEIF_GRID_H
#define EPD_TESTS_HEIF_GRID_H

#include <libheif/heif.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace heifgrid {

inline void put(std::vector<uint8_t>& out, uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; i--) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline void put(std::vector<uint8_t>& out, const char* text) {
  out.insert(out.end(), text, text + std::strlen(text));
}

// A box around `body`; a full box when version >= 0.
inline std::vector<uint8_t> box(const char* type, const std::vector<uint8_t>& body,
                                int version = -1, uint32_t flags = 0) {
  std::vector<uint8_t> out;
  put(out, static_cast<uint32_t>(8 + (version >= 0 ? 4 : 0) + body.size()), 4);
  put(out, type);
  if (version >= 0) put(out, (static_cast<uint32_t>(version) << 24) | flags, 4);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The whole box of `type` first found in `file` at or after `from`, or nothing.
inline std::vector<uint8_t> find_box(const std::vector<uint8_t>& file, const char* type,
                                     std::size_t from = 0) {
  for (std::size_t i = from + 4; i + 4 <= file.size(); i++) {
    if (std::memcmp(&file[i], type, 4) != 0) continue;
    const std::size_t size = (std::size_t(file[i - 4]) << 24) | (std::size_t(file[i - 3]) << 16) |
                             (std::size_t(file[i - 2]) << 8) | file[i - 1];
    if (size >= 8 && i - 4 + size <= file.size())
      return std::vector<uint8_t>(file.begin() + long(i - 4), file.begin() + long(i - 4 + size));
  }
  return {};
}

struct Tile {
  std::vector<uint8_t> hvcc;    // the whole hvcC box
  std::vector<uint8_t> stream;  // the coded picture, NAL units after 4-byte lengths
};

// One tile of `rgb` (width x height, 3 bytes a pixel) at (x, y), size x size, encoded by x265.
inline Tile encode_tile(const std::vector<uint8_t>& rgb, int width, int x0, int y0, int size,
                        int quality) {
  Tile tile;
  heif_image* image = nullptr;
  if (heif_image_create(size, size, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image)
          .code != heif_error_Ok)
    return tile;
  heif_image_add_plane(image, heif_channel_interleaved, size, size, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  for (int y = 0; y < size; y++) {
    std::memcpy(plane + std::size_t(y) * std::size_t(stride),
                &rgb[(std::size_t(y0 + y) * std::size_t(width) + std::size_t(x0)) * 3],
                std::size_t(size) * 3);
  }
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  std::vector<uint8_t> file;
  if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code ==
      heif_error_Ok) {
    heif_encoder_set_lossy_quality(encoder, quality);
    heif_encoding_options* options = heif_encoding_options_alloc();
    options->macOS_compatibility_workaround = 0;
    if (heif_context_encode_image(context, image, encoder, options, nullptr).code ==
        heif_error_Ok) {
      heif_writer writer{};
      writer.writer_api_version = 1;
      writer.write = [](heif_context*, const void* data, size_t size, void* out) {
        auto* bytes = static_cast<std::vector<uint8_t>*>(out);
        bytes->insert(bytes->end(), static_cast<const uint8_t*>(data),
                      static_cast<const uint8_t*>(data) + size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
      };
      heif_context_write(context, &writer, &file);
    }
    heif_encoding_options_free(options);
    heif_encoder_release(encoder);
  }
  heif_context_free(context);
  heif_image_release(image);
  tile.hvcc = find_box(file, "hvcC");
  const std::vector<uint8_t> mdat = find_box(file, "mdat");
  if (mdat.size() > 8) tile.stream.assign(mdat.begin() + 8, mdat.end());
  return tile;
}

// `rgb` (width x height, 3 bytes a pixel) as a HEIC of columns x rows tiles of size x size,
// cropped by the grid to width x height (so the tiles may run past the picture's edge, as on a
// phone; the picture is repeated at its edge to fill them). Empty when x265 is not there.
inline std::vector<uint8_t> grid_heic(const std::vector<uint8_t>& rgb, int width, int height,
                                      int size, int quality = 60) {
  const int columns = (width + size - 1) / size, rows = (height + size - 1) / size;
  const int full_w = columns * size, full_h = rows * size;
  std::vector<uint8_t> padded(std::size_t(full_w) * std::size_t(full_h) * 3);
  for (int y = 0; y < full_h; y++) {
    for (int x = 0; x < full_w; x++) {
      const int sx = x < width ? x : width - 1, sy = y < height ? y : height - 1;
      std::memcpy(&padded[(std::size_t(y) * std::size_t(full_w) + std::size_t(x)) * 3],
                  &rgb[(std::size_t(sy) * std::size_t(width) + std::size_t(sx)) * 3], 3);
    }
  }
  std::vector<Tile> tiles;
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < columns; c++) {
      tiles.push_back(encode_tile(padded, full_w, c * size, r * size, size, quality));
      if (tiles.back().hvcc.empty() || tiles.back().stream.empty()) return {};
    }
  }
  const int count = rows * columns;
  // Item 1 is the grid, items 2.. the tiles; properties: 1 the tiles' ispe, 2 the grid's, 3.. one
  // hvcC a tile.
  std::vector<uint8_t> grid_data;
  put(grid_data, 0, 1);  // version
  put(grid_data, 0, 1);  // flags: 16-bit sizes
  put(grid_data, uint32_t(rows - 1), 1);
  put(grid_data, uint32_t(columns - 1), 1);
  put(grid_data, uint32_t(width), 2);
  put(grid_data, uint32_t(height), 2);

  std::vector<uint8_t> infos;
  put(infos, uint32_t(count + 1), 2);
  auto infe = [](int id, const char* type, uint32_t flags) {
    std::vector<uint8_t> body;
    put(body, uint32_t(id), 2);
    put(body, 0, 2);
    put(body, type);
    body.push_back(0);
    return box("infe", body, 2, flags);
  };
  infos = join({infos, infe(1, "grid", 0)});
  for (int i = 0; i < count; i++) infos = join({infos, infe(i + 2, "hvc1", 1)});

  std::vector<uint8_t> dimg;
  put(dimg, 1, 2);
  put(dimg, uint32_t(count), 2);
  for (int i = 0; i < count; i++) put(dimg, uint32_t(i + 2), 2);

  auto ispe = [](int w, int h) {
    std::vector<uint8_t> body;
    put(body, uint32_t(w), 4);
    put(body, uint32_t(h), 4);
    return box("ispe", body, 0);
  };
  std::vector<uint8_t> properties = join({ispe(size, size), ispe(width, height)});
  for (const Tile& tile : tiles) properties = join({properties, tile.hvcc});
  std::vector<uint8_t> associations;
  put(associations, uint32_t(count + 1), 4);
  put(associations, 1, 2);
  put(associations, 1, 1);
  put(associations, 2, 1);
  for (int i = 0; i < count; i++) {
    put(associations, uint32_t(i + 2), 2);
    put(associations, 2, 1);
    put(associations, 0x80 | uint32_t(i + 3), 1);
    put(associations, 1, 1);
  }

  auto meta_with = [&](uint32_t data_at) {
    std::vector<uint8_t> locations;
    put(locations, 0x44, 1);  // 4-byte offsets and lengths
    put(locations, 0x00, 1);  // no base offset
    put(locations, uint32_t(count + 1), 2);
    uint32_t at = data_at;
    auto extent = [&](int id, std::size_t length) {
      put(locations, uint32_t(id), 2);
      put(locations, 0, 2);
      put(locations, 1, 2);
      put(locations, at, 4);
      put(locations, uint32_t(length), 4);
      at += uint32_t(length);
    };
    extent(1, grid_data.size());
    for (int i = 0; i < count; i++) extent(i + 2, tiles[std::size_t(i)].stream.size());
    std::vector<uint8_t> handler(4, 0);
    put(handler, "pict");
    handler.resize(handler.size() + 13, 0);
    std::vector<uint8_t> primary;
    put(primary, 1, 2);
    return box("meta",
               join({box("hdlr", handler, 0), box("pitm", primary, 0), box("iinf", infos, 0),
                     box("iref", box("dimg", dimg), 0),
                     box("iprp", join({box("ipco", properties), box("ipma", associations, 0)})),
                     box("iloc", locations, 0)}),
               0);
  };
  std::vector<uint8_t> brands;
  put(brands, "heic");
  put(brands, 0, 4);
  put(brands, "mif1heic");
  const std::vector<uint8_t> ftyp = box("ftyp", brands);
  const std::size_t meta_size = meta_with(0).size();
  const uint32_t data_at = uint32_t(ftyp.size() + meta_size + 8);
  std::vector<uint8_t> payload = grid_data;
  for (const Tile& tile : tiles)
    payload.insert(payload.end(), tile.stream.begin(), tile.stream.end());
  return join({ftyp, meta_with(data_at), box("mdat", payload)});
}

}  // namespace heifgrid

#endif
