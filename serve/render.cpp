#include "serve/render.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "picture/picture.h"
#include "serve/serve.h"
#include "text/text.h"

namespace epdtool::serve {

namespace {

// Distinct families one engine serves before it is started afresh.
constexpr std::size_t kFamilies = 16;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool is_generic(const std::string& family) {
  const std::string f = lower(family);
  return f == "sans-serif" || f == "sans" || f == "serif" || f == "monospace" || f == "mono";
}

// The families of the pattern for `family` after fontconfig's substitutions (its own list of
// what stands in for a name), or of its best match; empty where fontconfig cannot start.
std::vector<std::string> families_of(const std::string& family, bool match) {
  std::vector<std::string> names;
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return names;
  // Added as a value, not parsed as a pattern: a name from the network is a name only.
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  if (FcConfigSubstitute(nullptr, pattern, FcMatchPattern)) {
    FcDefaultSubstitute(pattern);
    FcPattern* found = pattern;
    FcResult result;
    if (match) found = FcFontMatch(nullptr, pattern, &result);
    FcChar8* name = nullptr;
    for (int i = 0; found && FcPatternGetString(found, FC_FAMILY, i, &name) == FcResultMatch; i++)
      names.push_back(reinterpret_cast<const char*>(name));
    if (found && found != pattern) FcPatternDestroy(found);
  }
  FcPatternDestroy(pattern);
  return names;
}

}  // namespace

Renderer::Renderer() { fresh_engine(); }

void Renderer::fresh_engine() {
  engine_ = std::make_unique<epd29::text::Engine>();
  families_.clear();
  chosen_.clear();
}

std::vector<std::string> Renderer::take_notes() {
  std::lock_guard<std::mutex> hold(text_mutex_);
  std::vector<std::string> notes;
  notes.swap(notes_);
  return notes;
}

std::string Renderer::family_for(const std::string& asked) {
  const auto known = chosen_.find(asked);
  if (known != chosen_.end()) return known->second;
  const std::vector<std::string> matched = families_of(asked, true);
  if (matched.empty()) return asked;  // fontconfig cannot start: asked again next time
  std::string chosen = asked;
  const bool installed = std::any_of(matched.begin(), matched.end(), [&](const std::string& f) {
    return lower(f) == lower(asked);
  });
  if (!installed) {
    const std::vector<std::string> sans = families_of("sans-serif", false);
    std::set<std::string> sans_names;
    for (const std::string& f : sans) sans_names.insert(lower(f));
    if (sans_names.count(lower(matched[0])) != 0) {
      notes_.push_back("font '" + asked + "' is not installed; using " + matched[0] +
                       ", fontconfig's nearest, instead");
    } else {
      chosen = "sans-serif";
      notes_.push_back("font '" + asked + "' is not installed, and fontconfig's nearest (" +
                       matched[0] + ") is no sans-serif; using the default sans-serif instead");
    }
  }
  chosen_[asked] = chosen;
  return chosen;
}

bool Renderer::image(std::string_view payload, const Look& look, std::vector<uint8_t>& frame,
                     std::string& error) {
  picture::Grey grey;
  // The module formats in a child process, so that their libraries and all they held leave
  // with it: a sign runs for days on a small Pi.
  if (!picture::decode_apart(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(),
                             look.picture, grey, error, kServeDecodeBytes)) {
    return false;
  }
  frame.resize(picture::kFrameBytes);
  picture::to_frame(picture::finish(grey, look.picture), frame.data());
  return true;
}

bool Renderer::text(std::string_view given, const Look& look, std::vector<uint8_t>& frame,
                    std::string& error) {
  const std::string payload(given);
  std::size_t where = 0;
  if (!valid_utf8(payload, where)) {
    error = "text is not valid UTF-8 (byte " + std::to_string(where) + ")";
    return false;
  }
  const bool portrait = look.picture.portrait;
  const int width = portrait ? picture::kLandscapeHeight : picture::kLandscapeWidth;
  const int height = portrait ? picture::kLandscapeWidth : picture::kLandscapeHeight;
  picture::View view;
  if (look.font != 0) {
    bool replaced = false, cut = false;
    const std::string ascii = picture::to_ascii(payload, replaced, cut);
    view = picture::draw_text(picture::layout_text(ascii, look.font, width, height), look.align,
                              look.picture.invert, portrait);
  } else {
    std::lock_guard<std::mutex> hold(text_mutex_);
    epd29::text::Style style = look.style;
    style.font = look.font_name;
    style.family_only = look.font_family_only;
    if (style.family_only && !is_generic(style.font)) style.font = family_for(style.font);
    if (std::find(families_.begin(), families_.end(), style.font) == families_.end()) {
      if (families_.size() >= kFamilies) fresh_engine();
      families_.push_back(style.font);
    }
    epd29::text::Layout layout;
    if (!engine_->layout(payload, style, width, height, layout, error)) {
      // Perhaps fontconfig found no fonts when it started (no descriptors left, say): it is
      // started again for the next text.
      FcInitReinitialize();
      fresh_engine();
      return false;
    }
    epd29::text::Mask mask(width, height);
    engine_->draw(layout, mask);
    view.width = width;
    view.height = height;
    view.white.resize(mask.ink.size());
    for (std::size_t i = 0; i < mask.ink.size(); i++) {
      view.white[i] = (mask.ink[i] != 0) == look.picture.invert;
    }
  }
  frame.resize(picture::kFrameBytes);
  picture::to_frame(view, frame.data());
  return true;
}

}  // namespace epdtool::serve
