// Where a program finds a part of its own build or installation (the decoders module, the
// serve program): beside the build tree's program while it runs from the build tree, else
// relative to the program's own place (so a staged or moved installation finds its own), then
// at the installed path. Nothing is taken from the current folder or the environment.
#ifndef EPD29_UTIL_OWN_PART_H
#define EPD29_UTIL_OWN_PART_H

#include <functional>
#include <string>
#include <vector>

namespace epd29::util {

// The places to try, in order: `built` (the part's path in the build tree), `from_program`
// (relative to the running program's folder) and `installed` (absolute).
std::vector<std::string> own_part_paths(const char* built, const char* from_program,
                                        const char* installed);

// Opens the first of those places that holds a module whose symbol `entry` `take` accepts
// (given the symbol's address), and keeps it loaded for the rest of the program. False where
// none does, with `why` the reason the last one found was refused, or "" where none was found.
bool open_own_module(const char* built, const char* from_program, const char* installed,
                     const char* entry, const std::function<bool(void* symbol)>& take,
                     std::string& why);
// The same over places given in order (own_part_paths' or another process's).
bool open_own_module(const std::vector<std::string>& paths, const char* entry,
                     const std::function<bool(void* symbol)>& take, std::string& why);

// A module of the program's own by its table: its entry `entry` is a function of no arguments
// giving `const Table*`, called through exactly that type; `fits` checks the table's ABI, build
// and type sizes. The table, or nullptr with `why` as open_own_module says.
template <typename Table>
const Table* load_own_module(const std::vector<std::string>& paths, const char* entry,
                             bool (*fits)(const Table&), std::string& why) {
  using Entry = const Table* (*)();
  const Table* found = nullptr;
  open_own_module(
      paths, entry,
      [&](void* symbol) {
        const Table* table = reinterpret_cast<Entry>(symbol)();
        if (!table || !fits(*table)) return false;
        found = table;
        return true;
      },
      why);
  return found;
}
template <typename Table>
const Table* load_own_module(const char* built, const char* from_program, const char* installed,
                             const char* entry, bool (*fits)(const Table&), std::string& why) {
  return load_own_module<Table>(own_part_paths(built, from_program, installed), entry, fits, why);
}

}  // namespace epd29::util

#endif
