// The outside programs some tests run (ImageMagick's convert, qrencode, zbarimg, tesseract,
// Mosquitto, Chromium), each checked to be what its name says before a test relies on it: a
// program of the same name that is something else (a stand-in convert that only shows PNGs)
// makes the test skip with the reason, instead of failing on its output.
#ifndef EPD_TESTS_PROGRAMS_H
#define EPD_TESTS_PROGRAMS_H

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace testprograms {

// Why `program` (a name looked up on PATH, or a path) cannot be used, or "" when it can:
// missing, or not the program its name says, by what it says of itself.
inline std::string program_problem(const std::string& program) {
  struct Known {
    const char* name;
    const char* ask;   // the arguments that make it name itself
    const char* says;  // what the real one's answer holds
    const char* what;  // the program, as a reason names it
  };
  static const Known known[] = {
      {"convert", "-version", "ImageMagick", "ImageMagick's convert"},
      {"qrencode", "-V", "qrencode version", "qrencode"},
      {"zbarimg", "--help", "zbarimg", "zbarimg"},
      {"tesseract", "--version", "tesseract ", "tesseract"},
      {"mosquitto", "-h", "mosquitto version", "the Mosquitto broker"},
      {"chromium", "--version", "Chromium", "Chromium"},
      {"chromium-browser", "--version", "Chromium", "Chromium"},
  };
  const std::string base = program.substr(program.rfind('/') + 1);
  const Known* entry = nullptr;
  for (const Known& k : known) {
    if (base == k.name) entry = &k;
  }
  if (!entry) return program + ": no check known for it";
  FILE* pipe = ::popen(("'" + program + "' " + entry->ask + " 2>&1 < /dev/null").c_str(), "r");
  if (!pipe) return "cannot run " + program;
  std::string out;
  char buffer[4096];
  std::size_t n;
  while (out.size() < 65536 && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (out.find(entry->says) != std::string::npos) return "";
  // The shell's own 127: not found.
  if (status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 127)
    return std::string(entry->what) + " is not installed (" + program + ")";
  std::string first = out.substr(0, out.find('\n'));
  if (first.size() > 120) first = first.substr(0, 117) + "...";
  return program + " is not " + entry->what + " (it says: '" + first + "')";
}

}  // namespace testprograms

#endif
