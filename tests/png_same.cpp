// png_same A.png B.png: whether two pictures have the same size and the same pixels (read as
// grey), whatever their encoding. Exit status 0 the same, 1 different, 2 unreadable. The
// example's frame check uses it, so that a change in how PNG files are written does not
// count as a different picture.
#include <png.h>

#include <cstdio>
#include <vector>

namespace {

struct Grey {
  unsigned width = 0, height = 0;
  std::vector<unsigned char> pixels;
};

bool read(const char* path, Grey& out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) {
    std::fprintf(stderr, "png_same: %s: %s\n", path, image.message);
    return false;
  }
  image.format = PNG_FORMAT_GRAY;
  out.width = image.width;
  out.height = image.height;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::fprintf(stderr, "png_same: %s: %s\n", path, image.message);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: png_same A.png B.png\n");
    return 2;
  }
  Grey a, b;
  if (!read(argv[1], a) || !read(argv[2], b)) return 2;
  if (a.width != b.width || a.height != b.height) {
    std::fprintf(stderr, "png_same: %u x %u against %u x %u\n", a.width, a.height, b.width,
                 b.height);
    return 1;
  }
  unsigned long differing = 0;
  for (std::size_t i = 0; i < a.pixels.size(); i++) {
    if (a.pixels[i] == b.pixels[i]) continue;
    if (differing++ == 0) {
      std::fprintf(stderr, "png_same: first difference at (%zu, %zu)\n", i % a.width, i / a.width);
    }
  }
  if (differing == 0) return 0;
  std::fprintf(stderr, "png_same: %lu pixels differ\n", differing);
  return 1;
}
