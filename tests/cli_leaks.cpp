// Leaks inside Debian's libraries that the picture tests reach, kept out of LeakSanitizer's
// report by name so that any leak of ours still fails the run. Only a sanitizer build calls it.
//   x265_malloc: libx265, the HEIC encoder the tests write their pictures with, keeps one
//     buffer of its encoder for the life of the process (its 10-bit build too).
//   xmlParseEntityValue: libxml2 (under librsvg) leaves the entity values behind when it stops
//     a billion-laughs SVG at its entity loop; the SVG is refused all the same.
//   libfontconfig: what fontconfig keeps from reading its configuration at FcInit (the text
//     commands start it), never freed.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:x265::x265_malloc\n"
         "leak:x265_10bit::x265_malloc\n"
         "leak:xmlParseEntityValue\n"
         "leak:libfontconfig.so\n";
}
