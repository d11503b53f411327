// Where a program finds a part of its own build or installation (the decoders module, the
// serve program): beside the build tree's program while it runs from the build tree, else
// relative to the program's own place (so a staged or moved installation finds its own), then
// at the installed path. Nothing is taken from the current folder or the environment.
#ifndef EPD29_UTIL_OWN_PART_H
#define EPD29_UTIL_OWN_PART_H

#include <string>
#include <vector>

namespace epd29::util {

// The places to try, in order: `built` (the part's path in the build tree), `from_program`
// (relative to the running program's folder) and `installed` (absolute).
std::vector<std::string> own_part_paths(const char* built, const char* from_program,
                                        const char* installed);

}  // namespace epd29::util

#endif
