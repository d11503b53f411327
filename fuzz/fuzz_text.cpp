// libFuzzer target on text layout: whatever comes in, layout ends, draws only inside its
// mask, keeps the glyph cache under its bound, and what it says fits does fit (text_input.h).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/text_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static epd29::text::Engine engine([](const std::string&) {});
  fuzztext::run(engine, data, size);
  return 0;
}
