// Leaks inside Debian's libraries that the text tests reach, kept out of LeakSanitizer's
// report by name so that any leak of ours still fails the run. Only a sanitizer build calls it.
//   libfontconfig: what fontconfig keeps from reading its configuration at FcInit, never
//     freed (its reference is held in a form LeakSanitizer does not follow).
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
