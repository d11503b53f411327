// Writes the fuzz target's first inputs: a small picture in every format it reads, each after
// an options byte.
#include <fstream>
#include <string>

#include "tests/cli_testing.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  clitest::Pixels p = clitest::from_art({"#..#....", ".##.....", "#..#####"});
  clitest::Pixels rgba = clitest::flat(5, 3, 4, 90, 120);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } seeds[] = {
      {"grey.png", clitest::png_bytes(p)},
      {"deep.png", clitest::png_bytes(rgba, true)},
      {"photo.jpg", clitest::jpeg_bytes(clitest::flat(24, 16, 3, 140))},
      {"grey.jpg", clitest::jpeg_bytes(p)},
      {"bits.bmp", clitest::bmp_bytes(p)},
      {"bits.gif", clitest::gif_bytes(p)},
      {"grey.pgm", clitest::pnm_bytes(p)},
  };
  int option = 0;
  for (const auto& seed : seeds) {
    std::ofstream out(std::string(argv[1]) + "/" + seed.name, std::ios::binary);
    const char choice = static_cast<char>(option++ * 37);
    out.write(&choice, 1);
    out.write(reinterpret_cast<const char*>(seed.bytes.data()), static_cast<std::streamsize>(seed.bytes.size()));
  }
  return 0;
}
