// What fontconfig answered for a family name, remembered in a small file so that a later
// program naming the same family opens its font without starting fontconfig (a few
// milliseconds of a short-lived command). An answer is used only while nothing fontconfig read
// to give it has changed: its configuration files and folders, its font folders (by time stamp
// and size), the font file itself and the environment it reads. Internal to the text library.
#ifndef EPD29_TEXT_FAMILY_CACHE_H
#define EPD29_TEXT_FAMILY_CACHE_H

#include <cstddef>
#include <string>
#include <vector>

namespace epd29 {
namespace text {
namespace detail {

// Bounds on the file, so that a damaged or hostile one costs little to refuse.
constexpr std::size_t kFamilyCacheBytes = 256 * 1024;
constexpr std::size_t kFamilyCacheFamilies = 64;
constexpr std::size_t kFamilyCacheStamps = 4096;

struct CachedFamily {
  std::string file;     // the font file the family opened
  int index = 0;        // the face in it
  std::string warning;  // what the lookup warned of ("font 'X' is not installed; ..."), or ""
};

// One stat of a path fontconfig read (or would read, were it there).
struct Stamp {
  std::string path;
  char kind = '-';  // 'f' a file, 'd' a folder, '-' nothing there
  long long seconds = 0;
  long nanoseconds = 0;
  long long size = 0;
  bool operator==(const Stamp& o) const {
    return path == o.path && kind == o.kind && seconds == o.seconds &&
           nanoseconds == o.nanoseconds && size == o.size;
  }
};
Stamp stamp_of(const std::string& path);

class FamilyCache {
 public:
  explicit FamilyCache(std::string file) : file_(std::move(file)) {}

  // The answer for `family` while it is still good; false where it is not known, or the file
  // is missing, damaged or out of date.
  bool find(const std::string& family, CachedFamily& out);

  // An answer fontconfig has just given (so it is started, and says what it read): kept with
  // the others that are still good and written to the file, replacing it whole. Failing to
  // write is no fault: the answer is then asked of fontconfig again next time.
  void remember(const std::string& family, const CachedFamily& found);

 private:
  struct Entry {
    std::string family;
    CachedFamily found;
    Stamp font;
  };
  void load();
  bool parse(const std::string& text);

  std::string file_;
  bool loaded_ = false;
  bool good_ = false;  // the file read, and everything it stamps as it was
  std::vector<std::string> environment_;
  std::vector<Stamp> stamps_;
  std::vector<Entry> entries_;
};

}  // namespace detail
}  // namespace text
}  // namespace epd29

#endif
