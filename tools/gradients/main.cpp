// Writes the synthetic grey test pictures as PNG files into a folder:
//   epd_gradients OUTDIR
#include <cstdio>
#include <fstream>
#include <string>

#include "gradients.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: epd_gradients OUTDIR\n");
    return 2;
  }
  for (const gradients::Gradient& g : gradients::all()) {
    const std::string path = std::string(argv[1]) + "/" + g.name + ".png";
    const std::vector<uint8_t> bytes = gradients::png(g);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "epd_gradients: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
