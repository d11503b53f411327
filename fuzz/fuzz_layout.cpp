// libFuzzer target on layout documents as `epd serve` takes them from the network: whatever
// the document and the values, a refused document leaves the layout in place as it was, and
// an accepted one renders inside its canvas and says when it is due again (layout_input.h).
//
// Where malloc is glibc's (a build without AddressSanitizer), each input runs twice, the
// memory malloc hands out filled with one byte and then another (M_PERTURB): a refusal or a
// frame that differs was made of memory never written. fuzz/run-layout runs both builds.
#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/layout_input.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define EPD_FUZZ_OWN_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define EPD_FUZZ_OWN_MALLOC 1
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzlayout::use_zone();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static epd29::text::Engine engine([](const std::string&) {});
#ifdef EPD_FUZZ_OWN_MALLOC
  fuzzlayout::run(engine, data, size);
#else
  mallopt(M_PERTURB, 0x55);
  const fuzzlayout::Outcome first = fuzzlayout::run(engine, data, size);
  mallopt(M_PERTURB, 0xAA);
  const fuzzlayout::Outcome second = fuzzlayout::run(engine, data, size);
  mallopt(M_PERTURB, 0);
  fuzzlayout::check(first == second);
#endif
  return 0;
}
