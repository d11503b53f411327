/*
 * Finds one of the program's own loadable modules and opens it. Candidate paths are listed in
 * order of preference, then each one present is loaded and its entry symbol offered to `take`,
 * until one is accepted.
 */
#include "util/own_part.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace epd29::util {

namespace {

// The running program's own path, or "" where Linux does not say.
std::string program_path() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the count.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

std::vector<std::string> own_part_paths(const char* built, const char* from_program,
                                        const char* installed) {
  std::vector<std::string> out;
  const std::string program = program_path();
  // The closing slash stops a tree at /src/build from matching a program in /src/build2.
  const std::string build_tree = EPD_BUILD_TREE "/";
  if (!program.empty() && program.compare(0, build_tree.size(), build_tree) == 0)
    out.push_back(built);
  const std::size_t slash = program.rfind('/');
  if (slash != std::string::npos) out.push_back(program.substr(0, slash + 1) + from_program);
  out.push_back(installed);
  return out;
}

bool open_own_module(const char* built, const char* from_program, const char* installed,
                     const char* entry, const std::function<bool(void* symbol)>& take,
                     std::string& why) {
  return open_own_module(own_part_paths(built, from_program, installed), entry, take, why);
}

bool open_own_module(const std::vector<std::string>& paths, const char* entry,
                     const std::function<bool(void* symbol)>& take, std::string& why) {
  // Empty after a false return means no candidate was found; a success can still leave an earlier
  // candidate's reason here.
  why.clear();
  for (const std::string& path : paths) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* text = ::dlerror();
      why = text ? text : path + ": cannot be loaded";
      continue;
    }
    void* symbol = ::dlsym(module, entry);
    // When `take` returns false it must keep no pointer into the module, which is closed next.
    if (symbol && take(symbol)) return true;  // kept loaded for the rest of the program
    ::dlclose(module);
    why = path + " is of another build";
  }
  return false;
}

}  // namespace epd29::util
