/*
 * Remembers on disk which font file answered for a family, so that a later run can reuse the
 * answer. An answer counts only while the environment, the stamps of the paths fontconfig depends
 * on and the stamp of the font file itself are unchanged. Both find and remember go through load,
 * which reads the file once per object and sets good_ when it still holds. After a lookup of its
 * own, the caller hands the result to remember, which drops stale entries, adds the new one and
 * rewrites the whole file. Failures along the way only mean no cached answer.
 */
#include "text/family_cache.h"

#include <fontconfig/fontconfig.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <set>

#include "util/files.h"

namespace epd29 {
namespace text {
namespace detail {

namespace {

// parse compares the whole first line with this, so a file with any other header is refused
// outright. A change to the field layout needs a new header, or old files would be read by the new
// rules.
constexpr const char* kHeader = "epd29 families 1";

// What fontconfig reads from the environment to find its configuration and fonts, and to
// choose among them (the language comes from the locale).
constexpr const char* kEnvironment[] = {"FONTCONFIG_FILE",
                                        "FONTCONFIG_PATH",
                                        "FONTCONFIG_SYSROOT",
                                        "HOME",
                                        "XDG_CONFIG_HOME",
                                        "XDG_DATA_HOME",
                                        "XDG_DATA_DIRS",
                                        "FC_LANG",
                                        "LC_ALL",
                                        "LC_CTYPE",
                                        "LANG",
                                        "LANGUAGE"};

// A field as the file holds it: tab-separated on lines, so no control characters.
bool plain(const std::string& text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below 0x20
  // and make every non-ASCII UTF-8 name count as not plain.
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The environment as "NAME=VALUE" or "NAME" where unset; false where a value cannot be
// written plainly (the cache is then not used).
bool environment(std::vector<std::string>& out) {
  out.clear();
  for (const char* name : kEnvironment) {
    const char* value = std::getenv(name);
    // Unset and empty stay distinct: LANG gives "LANG" when unset and "LANG=" when empty. The
    // order is that of kEnvironment, so two lists can be compared directly.
    out.push_back(value ? std::string(name) + "=" + value : std::string(name));
    if (!plain(out.back())) return false;
  }
  return true;
}

// Keeps empty fields, the last one included, so a family line with no warning still has its ten
// fields. The result holds at least one field even for an empty line, which is why parse may look
// at fields[0] unchecked.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

template <typename Number>
bool number(const std::string& text, Number lowest, Number highest, Number& out) {
  const char* end = text.data() + text.size();
  const auto [at, fault] = std::from_chars(text.data(), end, out);
  // The whole text must be used up, so "12x" fails though from_chars reads 12. The output may
  // already be written when a range check fails; callers discard it.
  return fault == std::errc() && at == end && !text.empty() && out >= lowest && out <= highest;
}

// The stamp's fields from `fields[at..at+4]`.
bool stamp_fields(const std::vector<std::string>& fields, std::size_t at, Stamp& s) {
  if (fields[at].empty() || !plain(fields[at]) || fields[at + 1].size() != 1) return false;
  s.path = fields[at];
  s.kind = fields[at + 1][0];
  if (s.kind != 'f' && s.kind != 'd' && s.kind != '-') return false;
  return number<long long>(fields[at + 2], -(1LL << 62), 1LL << 62, s.seconds) &&
         number<long>(fields[at + 3], 0, 999999999, s.nanoseconds) &&
         number<long long>(fields[at + 4], 0, 1LL << 62, s.size);
}

// Writes the five fields in the order stamp_fields reads them; the two must change together.
std::string stamp_text(const Stamp& s) {
  return s.path + '\t' + s.kind + '\t' + std::to_string(s.seconds) + '\t' +
         std::to_string(s.nanoseconds) + '\t' + std::to_string(s.size);
}

// Every path fontconfig read to answer: its configuration files and folders, its font folders
// and the places a user's own configuration and fonts would be, were they there (so that
// making one is seen). False where there are more than the file keeps.
bool fontconfig_stamps(std::vector<Stamp>& out) {
  // The set copies each path before its list is freed, drops duplicates and sorts, so that two
  // runs over the same paths give equal vectors whatever order fontconfig lists them in.
  std::set<std::string> paths;
  for (FcStrList* list : {FcConfigGetConfigFiles(nullptr), FcConfigGetConfigDirs(nullptr),
                          FcConfigGetFontDirs(nullptr)}) {
    if (!list) continue;
    while (FcChar8* path = FcStrListNext(list)) paths.insert(reinterpret_cast<const char*>(path));
    FcStrListDone(list);
  }
  const char* home = std::getenv("HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* data = std::getenv("XDG_DATA_HOME");
  // An empty XDG variable counts as unset. With HOME=/home/u and no XDG_CONFIG_HOME this is
  // /home/u/.config; with neither, the paths below it are skipped.
  const std::string config_home = config && *config ? config
                                  : home && *home   ? std::string(home) + "/.config"
                                                    : "";
  const std::string data_home = data && *data   ? data
                                : home && *home ? std::string(home) + "/.local/share"
                                                : "";
  if (!config_home.empty()) {
    paths.insert(config_home + "/fontconfig");
    paths.insert(config_home + "/fontconfig/fonts.conf");
    paths.insert(config_home + "/fontconfig/conf.d");
  }
  if (!data_home.empty()) paths.insert(data_home + "/fonts");
  if (home && *home) {
    paths.insert(std::string(home) + "/.fonts");
    paths.insert(std::string(home) + "/.fonts.conf");
    paths.insert(std::string(home) + "/.fonts.conf.d");
  }
  // Too many paths means no cache at all rather than a shortened list, since a change to a path
  // left out would go unseen.
  if (paths.size() > kFamilyCacheStamps) return false;
  out.clear();
  for (const std::string& path : paths) {
    if (path.empty() || !plain(path)) return false;
    out.push_back(stamp_of(path));
  }
  return true;
}

// The folders above `file`, made where missing, for the user alone.
void make_folders(const std::string& file) {
  // Starts past a leading slash and stops before the last name: /a/b/c makes /a and then /a/b.
  // Results are ignored, as a folder is usually there already and a real failure shows when the
  // file is written.
  for (std::size_t slash = file.find('/', 1); slash != std::string::npos;
       slash = file.find('/', slash + 1)) {
    ::mkdir(file.substr(0, slash).c_str(), 0700);
  }
}

}  // namespace

// Follows links, so the stamp is that of the target. A path that cannot be examined keeps the
// default fields of Stamp, which lets a missing path be compared like any other and noticed once
// it appears.
Stamp stamp_of(const std::string& path) {
  Stamp s;
  s.path = path;
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return s;
  s.kind = S_ISDIR(info.st_mode) ? 'd' : 'f';
  s.seconds = static_cast<long long>(info.st_mtim.tv_sec);
  s.nanoseconds = static_cast<long>(info.st_mtim.tv_nsec);
  s.size = static_cast<long long>(info.st_size);
  return s;
}

// Reads into locals and moves them into the members only at the end, so a refused text changes
// nothing. One bad line refuses the whole text.
bool FamilyCache::parse(const std::string& text) {
  std::vector<std::string> env;
  std::vector<Stamp> stamps;
  std::vector<Entry> entries;
  std::size_t start = 0;
  bool header = false;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) return false;  // cut short
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!header) {
      if (line != kHeader) return false;
      header = true;
      continue;
    }
    const std::vector<std::string> fields = split(line);
    if (fields[0] == "env" && fields.size() == 2) {
      if (env.size() >= std::size(kEnvironment) || !plain(fields[1])) return false;
      env.push_back(fields[1]);
    } else if (fields[0] == "stamp" && fields.size() == 6) {
      Stamp s;
      if (stamps.size() >= kFamilyCacheStamps || !stamp_fields(fields, 1, s)) return false;
      stamps.push_back(s);
    } else if (fields[0] == "family" && fields.size() == 10) {
      Entry e;
      e.family = fields[1];
      e.found.file = fields[2];
      e.found.warning = fields[9];
      // The stamp must be for the very file the entry names, because find checks the stamp's path
      // but returns the file.
      if (entries.size() >= kFamilyCacheFamilies || e.family.empty() || !plain(e.family) ||
          e.found.file.empty() || e.found.file[0] != '/' || !plain(e.found.file) ||
          !plain(e.found.warning) || !number(fields[3], 0, 65535, e.found.index) ||
          !stamp_fields(fields, 4, e.font) || e.font.path != e.found.file || e.font.kind != 'f') {
        return false;
      }
      entries.push_back(std::move(e));
    } else {
      return false;
    }
  }
  if (!header) return false;
  environment_ = std::move(env);
  stamps_ = std::move(stamps);
  entries_ = std::move(entries);
  return true;
}

void FamilyCache::load() {
  if (loaded_) return;
  // Set before reading, so a missing or bad file is not tried again by this object.
  loaded_ = true;
  good_ = false;
  std::string text;
  const util::ReadResult read = util::read_regular(file_, kFamilyCacheBytes, false, text);
  // read_regular hands back one byte past the bound for a larger file, so the size check is what
  // catches it.
  if (read.kind != util::ReadResult::Kind::Ok || text.size() > kFamilyCacheBytes || !parse(text)) {
    environment_.clear();
    stamps_.clear();
    entries_.clear();
    return;
  }
  std::vector<std::string> now;
  // Without the check for no stamps, all_of would be true of an empty list and such a file would
  // never go stale. Entries of a stale file stay in memory, but good_ bars find from using them.
  good_ = environment(now) && now == environment_ && !stamps_.empty() &&
          std::all_of(stamps_.begin(), stamps_.end(),
                      [](const Stamp& s) { return stamp_of(s.path) == s; });
}

bool FamilyCache::find(const std::string& family, CachedFamily& out) {
  if (file_.empty()) return false;
  load();
  if (!good_) return false;
  for (const Entry& e : entries_) {
    if (e.family != family) continue;
    // The folder stamps do not cover a font rewritten in place, so the font file itself is checked
    // again on each lookup.
    if (!(stamp_of(e.font.path) == e.font)) return false;
    out = e.found;
    return true;
  }
  return false;
}

// Takes only what parse would take back, since one refused entry would make the whole file useless
// to the next run.
void FamilyCache::remember(const std::string& family, const CachedFamily& found) {
  if (file_.empty() || family.empty() || !plain(family) || found.file.empty() ||
      found.file[0] != '/' || !plain(found.file) || !plain(found.warning) || found.index < 0 ||
      found.index > 65535) {
    return;
  }
  std::vector<std::string> env;
  std::vector<Stamp> stamps;
  if (!environment(env) || !fontconfig_stamps(stamps)) return;
  // Must come before the members are replaced below, or there would be nothing to compare with and
  // loading later would overwrite them.
  load();
  // What the file held is kept only where fontconfig read the same as it did then.
  if (!good_ || env != environment_ || stamps != stamps_) entries_.clear();
  environment_ = std::move(env);
  stamps_ = std::move(stamps);
  // The family is taken out and added again at the end, so it appears once and counts as the
  // newest.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return e.family == family; }),
                 entries_.end());
  Entry entry{family, found, stamp_of(found.file)};
  if (entry.font.kind != 'f') return;
  entries_.push_back(std::move(entry));
  // The oldest entries are at the front and go first; with one entry over the limit, just the
  // first is dropped.
  if (entries_.size() > kFamilyCacheFamilies)
    entries_.erase(entries_.begin(), entries_.end() - kFamilyCacheFamilies);
  // The members now match the present state, so later lookups through this object can be answered
  // even if writing fails.
  good_ = true;

  std::string text = std::string(kHeader) + '\n';
  for (const std::string& e : environment_) text += "env\t" + e + '\n';
  for (const Stamp& s : stamps_) text += "stamp\t" + stamp_text(s) + '\n';
  for (const Entry& e : entries_) {
    text += "family\t" + e.family + '\t' + e.found.file + '\t' + std::to_string(e.found.index) +
            '\t' + stamp_text(e.font) + '\t' + e.found.warning + '\n';
  }
  // load would refuse a file over this size, so the one on disk is left as it is.
  if (text.size() > kFamilyCacheBytes) return;
  make_folders(file_);
  util::ReplaceOptions options;
  options.hidden = true;
  std::string error;
  // The result is dropped on purpose: without the file, a later run merely has to look the family
  // up again.
  util::replace_file(file_, text.data(), text.size(), options, error);
}

}  // namespace detail
}  // namespace text
}  // namespace epd29
